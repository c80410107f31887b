/* The texts of the demo's own: the clock and the about text. The texts of
 * the engine's reports (status lines, details) are report/ntp_report.h's,
 * shared with ntp-query. */
#ifndef VELNAR_DEMO_TEXTS_H
#define VELNAR_DEMO_TEXTS_H

#include <stddef.h>
#include <stdint.h>

#include "platform/systemtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every function writes at most size bytes, terminated, cutting the text if
 * it must. */

/* "HH:MM:SS\nDD Mon YYYY". */
void demo_format_clock(const SYSTEMTIME *local, char *buf, size_t size);

/* Four lines separated by "\n". */
const char *demo_about_text(void);

#ifdef __cplusplus
}
#endif

#endif
