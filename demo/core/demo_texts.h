/* The texts the demo shows, spelled once: the status lines and the details
 * of a report, the clock, the about text. ntp-query prints the same lines. */
#ifndef VELNAR_DEMO_TEXTS_H
#define VELNAR_DEMO_TEXTS_H

#include <stddef.h>
#include <stdint.h>

#include "ntp/ntp.h"
#include "platform/systemtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every function writes at most size bytes, terminated, cutting the text if
 * it must. */

/* The status line of an engine report: NTP_COMPLETE with its result,
 * NTP_INVALID_REPLY with its code, NTP_NO_REPLY. Returns 1, or 0 with ""
 * for any other status. */
int demo_format_report_status(int32_t status, intptr_t code, const NtpResult *result, char *buf, size_t size);

/* "ERROR: Velnar NTP ERROR (...)" for a request the engine refused. */
void demo_format_refusal(int32_t code, char *buf, size_t size);

/* The four times and the offset of a completed request, each line ended by
 * line_end ("\r\n" in the dialog, "\n" on a terminal). */
void demo_format_details(const NtpResult *result, const char *line_end, char *buf, size_t size);

/* "HH:MM:SS\nDD Mon YYYY". */
void demo_format_clock(const SYSTEMTIME *local, char *buf, size_t size);

/* Four lines separated by "\n". */
const char *demo_about_text(void);

#ifdef __cplusplus
}
#endif

#endif
