/* Every public header must compile as C: the library is meant to be called
 * from C and through foreign-function interfaces. */
#include "ntp/ntp.h"
#include "platform/platform.h"
#include "platform/systemtime.h"
#include "sockets/list.h"
#include "sockets/sock.h"

int velnar_c_header_check(void)
{
    return (int)sizeof(NtpResult) + (int)sizeof(SocketRecord) + (int)sizeof(ListNode);
}
