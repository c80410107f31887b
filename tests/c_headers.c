/* Every public header must compile as C: the library is meant to be called
 * from C and through foreign-function interfaces. */
#include "demo/core/demo_core.h"
#include "demo/core/demo_ids.h"
#include "demo/core/demo_settings.h"
#include "demo/core/demo_texts.h"
#include "ntp/ntp.h"
#include "ntp/ntp_timers.h"
#include "ntp/ntp_version.h"
#include "platform/platform.h"
#include "platform/systemtime.h"
#include "report/ntp_report.h"
#include "sockets/list.h"
#include "sockets/sock.h"

int velnar_c_header_check(void)
{
    return (int)sizeof(NtpResult) + (int)sizeof(NtpKissInfo) + (int)sizeof(SocketRecord) + (int)sizeof(ListNode) +
           (int)sizeof(DemoFront) + (int)sizeof(DemoSettings) + IDC_STATUS + VELNAR_VERSION_MAJOR;
}
