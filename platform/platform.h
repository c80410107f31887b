/* The small layer over the operating system: what the engine (and later the
 * demo) needs from Win32 or POSIX, behind one interface. */
#ifndef VELNAR_PLATFORM_H
#define VELNAR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "platform/systemtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The current UTC time, to the millisecond (GetSystemTime, clock_gettime).
 * Goes through the clock seam below when a test has installed one. */
void plat_get_system_time(SYSTEMTIME *st);

/* Test seam for clock readings: while a reader is installed every
 * plat_get_system_time call is answered by it. Passing NULL restores the real
 * clock. Returns the reader that was installed before. */
typedef void (*PlatClockReader)(SYSTEMTIME *st);
PlatClockReader plat_set_clock_reader(PlatClockReader reader);

/* Fills buf with len bytes from the system's cryptographic random source
 * (getrandom, BCryptGenRandom). Returns 1 on success, 0 on failure. */
int plat_random_bytes(void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
