/* The calendar record every UTC time of the library travels in. */
#ifndef VELNAR_PLATFORM_SYSTEMTIME_H
#define VELNAR_PLATFORM_SYSTEMTIME_H

#ifdef _WIN32
/* Windows' own record; windef.h + minwinbase.h define it without dragging in
 * winsock.h, so callers may still include winsock2.h after this header. */
#include <windef.h>
#include <minwinbase.h>
#else
#include <stdint.h>

/* Field for field the Win32 record: eight unsigned 16-bit values. */
typedef struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek; /* 0 = Sunday .. 6 = Saturday */
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} SYSTEMTIME;
#endif

#endif
