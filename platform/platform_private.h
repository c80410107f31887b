// What each operating system's back end supplies to the shared part.
#ifndef VELNAR_PLATFORM_PRIVATE_H
#define VELNAR_PLATFORM_PRIVATE_H

#include <cstddef>
#include <cstdint>

#include "platform/systemtime.h"

void plat_read_real_clock(SYSTEMTIME *st);
void plat_read_real_clock_precise(SYSTEMTIME *st, uint32_t *sub_ms_ns);
void plat_read_real_local_clock(SYSTEMTIME *st);
int plat_set_real_clock(const SYSTEMTIME *st, int32_t *error);
// t lies within PLAT_TIME64_MIN..PLAT_TIME64_MAX. Returns 1, or 0 if the
// runtime still has no calendar form for it.
int plat_gmtime64(int64_t t, SYSTEMTIME *st);
// The UTC calendar form of seconds since 1970 by arithmetic alone, weekday
// and all, milliseconds 0; t lies within PLAT_TIME64_MIN..PLAT_TIME64_MAX.
// (glibc's gmtime_r reads /etc/localtime at its first call, under the time
// zone lock, although UTC needs no zone.)
void plat_utc_from_seconds(int64_t t, SYSTEMTIME *st);
// The system's own text, as it gives it (line end and all).
void plat_system_error_text(int32_t error, char *text, size_t size);

#endif
