/* The small layer over the operating system: what the engine and the demo
 * need from Win32 or POSIX, behind one interface. */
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

/* Milliseconds from an arbitrary start, never going back and not moved when
 * the clock is set (std::chrono::steady_clock: CLOCK_MONOTONIC,
 * QueryPerformanceCounter): for intervals, such as how long a server asked
 * not to be asked again. Goes through the seam below when a test has
 * installed one, so a test moves it forward without waiting. */
uint64_t plat_monotonic_ms(void);

/* Test seam for the monotonic clock: while a reader is installed every
 * plat_monotonic_ms call is answered by it. Passing NULL restores the real
 * clock. Returns the reader that was installed before. */
typedef uint64_t (*PlatMonotonicReader)(void);
PlatMonotonicReader plat_set_monotonic_reader(PlatMonotonicReader reader);

/* The current UTC time from the platform's finest clock (clock_gettime,
 * GetSystemTimePreciseAsFileTime), read once: the calendar form to the
 * millisecond in *st, as plat_get_system_time gives it, and the nanoseconds
 * past that millisecond (0..999999) in *sub_ms_ns. A reader installed through
 * the seam above answers here too, with *sub_ms_ns 0, so a test fixes the
 * time exactly. */
void plat_get_precise_system_time(SYSTEMTIME *st, uint32_t *sub_ms_ns);

/* The UTC time of a moment that the system stamped with its real-time clock
 * (the arrival of a datagram: seconds since 1970-01-01 00:00 UTC and
 * nanoseconds, 0..999999999), in the form plat_get_precise_system_time gives
 * it. Such a stamp is a reading of the real clock: while a test has a clock
 * reader installed (above), that reader answers here as it does there, so a
 * fixed clock is never mixed with the system's. A stamp outside
 * PLAT_TIME64_MIN..PLAT_TIME64_MAX, or a nanosecond count out of range, is
 * no time this form holds: the clock is read instead. */
void plat_get_stamped_time(int64_t unix_seconds, int32_t nanoseconds, SYSTEMTIME *st, uint32_t *sub_ms_ns);

/* Sets the UTC clock (SetSystemTime; clock_settime on CLOCK_REALTIME). Returns
 * 1 when the clock was set; 0 when not, with the platform's error number
 * (GetLastError, errno) in *error. A time that is no valid calendar time
 * (milliseconds of 1000 or more among them) is refused, as SetSystemTime
 * refuses it. Goes through the setter seam below when a test has installed
 * one. */
int plat_set_system_time(const SYSTEMTIME *st, int32_t *error);

/* Test seam for setting the clock: while a setter is installed every
 * plat_set_system_time call goes to it, so no test reaches the real clock.
 * Passing NULL restores the real setter. Returns the setter installed before. */
typedef int (*PlatClockSetter)(const SYSTEMTIME *st, int32_t *error);
PlatClockSetter plat_set_clock_setter(PlatClockSetter setter);

/* The system's text for a platform error number (FormatMessageA, strerror),
 * without the line end Windows puts after it; "" when the system has none.
 * Always terminated within size, cut if need be. */
void plat_error_text(int32_t error, char *text, size_t size);

/* The local date and time (GetLocalTime, localtime_r). Goes through its own
 * seam, so a test can show any local time. */
void plat_get_local_time(SYSTEMTIME *st);
PlatClockReader plat_set_local_clock_reader(PlatClockReader reader);

/* Seconds since 1970-01-01 00:00:00 UTC of a UTC calendar time, in 64 bits;
 * the milliseconds and the weekday are not used. */
int64_t plat_systemtime_to_time64(const SYSTEMTIME *st);

/* The UTC calendar form of a count of seconds since 1970 (_gmtime64,
 * gmtime_r), milliseconds 0. Returns 1, or 0 with *st untouched when the
 * count lies outside PLAT_TIME64_MIN..PLAT_TIME64_MAX: the range of
 * _gmtime64, kept on every platform so a shift behaves the same on each. */
#define PLAT_TIME64_MIN 0LL                /* 1970-01-01 00:00:00 */
#define PLAT_TIME64_MAX 32535215999LL      /* 3000-12-31 23:59:59 */
int plat_time64_to_systemtime(int64_t t, SYSTEMTIME *st);

/* Opens a web page in the user's browser without waiting for it: Windows'
 * explorer.exe from the Windows directory (_spawnl, _P_NOWAIT); elsewhere
 * xdg-open, started with an argument vector (no shell ever reads the
 * address), its output discarded and no child left behind. Returns 1 when
 * the program was started, 0 when not (xdg-open missing, for instance);
 * callers show nothing either way. */
int plat_open_web_page(const char *address);

/* The settings store: one binary record kept between runs.
 *   Windows  the value SETTINGS_VALUE_NAME (REG_BINARY) of the key
 *            HKEY_LOCAL_MACHINE\SETTINGS_KEY_PATH, in the 32-bit view of the
 *            registry (KEY_WOW64_32KEY), where the 32-bit program has always
 *            kept it: both builds share one record, under
 *            Software\WOW6432Node on 64-bit Windows.
 *   Linux    the file $XDG_CONFIG_HOME/velnar-demo/settings (else
 *            ~/.config/velnar-demo/settings), replaced whole through a
 *            temporary file in the same folder, flushed and renamed, so a
 *            crash leaves the old record or the new one, never a torn one. */
#define SETTINGS_KEY_PATH "Software\\Brenmoor Software\\Velnarlib Demo Application\\1.1"
#define SETTINGS_VALUE_NAME "RegData"
#define SETTINGS_FOLDER_NAME "velnar-demo"
#define SETTINGS_FILE_NAME "settings"

/* Reads the stored record into buf: at most size bytes, the rest of buf left
 * as it was (a longer record gives its first size bytes). Returns the number
 * of bytes copied, or -1 when there is no store to read (the key or file does
 * not exist or cannot be opened). A store without the record copies 0. */
int32_t plat_settings_read(void *buf, size_t size);

/* Stores size bytes of buf as the whole record, making the key or the folder
 * when it is missing. Returns 1 when stored, 0 when not. */
int plat_settings_write(const void *buf, size_t size);

/* Fills buf with len bytes from the system's cryptographic random source
 * (getrandom, BCryptGenRandom). Returns 1 on success, 0 on failure. */
int plat_random_bytes(void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
