// How the texts of a report and the demo's own are put into their fixed
// buffers. Private to this project (not installed): the report module and the
// demo core share it.
#ifndef VELNAR_REPORT_TEXT_FORMAT_H
#define VELNAR_REPORT_TEXT_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "platform/systemtime.h"

// snprintf that tolerates a missing buffer and always terminates. The
// attribute keeps the compiler checking each format against its arguments.
__attribute__((format(printf, 3, 4))) inline void text_format(char *buf, size_t size, const char *fmt, ...)
{
    if (buf == nullptr || size == 0)
        return;
    std::va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, size, fmt, args);
    va_end(args);
}

// A time's fields as printf's %d takes them.
inline int text_hour(const SYSTEMTIME &st) { return st.wHour; }
inline int text_minute(const SYSTEMTIME &st) { return st.wMinute; }
inline int text_second(const SYSTEMTIME &st) { return st.wSecond; }
inline int text_ms(const SYSTEMTIME &st) { return st.wMilliseconds; }

#endif
