// POSIX back end of the platform layer.
#include <sys/random.h>
#include <time.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/platform_private.h"

void plat_read_real_clock(SYSTEMTIME *st)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    gmtime_r(&ts.tv_sec, &utc);
    st->wYear = static_cast<uint16_t>(utc.tm_year + 1900);
    st->wMonth = static_cast<uint16_t>(utc.tm_mon + 1);
    st->wDayOfWeek = static_cast<uint16_t>(utc.tm_wday);
    st->wDay = static_cast<uint16_t>(utc.tm_mday);
    st->wHour = static_cast<uint16_t>(utc.tm_hour);
    st->wMinute = static_cast<uint16_t>(utc.tm_min);
    // A leap second (tm_sec 60) never appears: the kernel clock repeats 59.
    st->wSecond = static_cast<uint16_t>(utc.tm_sec);
    st->wMilliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

extern "C" int plat_random_bytes(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 1;
}
