// The clock seams and the calendar conversions shared by both back ends.
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_private.h"

namespace {

// Four function-pointer seams, each null until a test installs one; a null seam means the real
// clock or setter answers. They are atomic so one thread can swap a seam while others read it.
struct ClockSeams {
    std::atomic<PlatClockReader> reader{nullptr};
    std::atomic<PlatClockReader> local_reader{nullptr};
    std::atomic<PlatClockSetter> setter{nullptr};
    std::atomic<PlatMonotonicReader> monotonic{nullptr};
};

ClockSeams seams;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (Howard
// Hinnant's days_from_civil): exact for every year a SYSTEMTIME can hold.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as months 13 and 14 of the year before, so each leap day falls
    // last in its year.
    y -= m <= 2;
    // Floor division into 400-year eras, so negative years land in the era below rather than
    // rounding toward zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March: 1 March gives 0, and 1 February (m+9 = 11) gives
    // (1683+2)/5 = 337.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080; 4*146097 + 135080
    // = 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date of a day count from 1970-01-01 (Howard Hinnant's
// civil_from_days), the inverse of days_from_civil.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year of the era, corrected for the leap days that the 4-, 100- and 400-year cycles insert.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// The installed reader, else the real clock.
void read_clock(const std::atomic<PlatClockReader> &seam, PlatClockReader real, SYSTEMTIME *st)
{
    PlatClockReader reader = seam.load(std::memory_order_acquire);
    (reader != nullptr ? reader : real)(st);
}

} // namespace

void plat_utc_from_seconds(int64_t t, SYSTEMTIME *st)
{
    // Floor division, so t = -1 gives days -1 and second_of_day 86399.
    const int64_t days = (t >= 0 ? t : t - 86399) / 86400;
    const int64_t second_of_day = t - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    st->wYear = static_cast<uint16_t>(year);
    st->wMonth = static_cast<uint16_t>(month);
    st->wDay = static_cast<uint16_t>(day);
    // 1970-01-01 was a Thursday; wDayOfWeek counts from Sunday.
    st->wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);
    st->wHour = static_cast<uint16_t>(second_of_day / 3600);
    st->wMinute = static_cast<uint16_t>(second_of_day / 60 % 60);
    st->wSecond = static_cast<uint16_t>(second_of_day % 60);
    st->wMilliseconds = 0;
}

extern "C" void plat_get_system_time(SYSTEMTIME *st)
{
    read_clock(seams.reader, plat_read_real_clock, st);
}

extern "C" void plat_get_precise_system_time(SYSTEMTIME *st, uint32_t *sub_ms_ns)
{
    // An installed reader gives only milliseconds, so the sub-millisecond part is reported as 0.
    PlatClockReader reader = seams.reader.load(std::memory_order_acquire);
    if (reader != nullptr) {
        reader(st);
        *sub_ms_ns = 0;
        return;
    }
    plat_read_real_clock_precise(st, sub_ms_ns);
}

extern "C" void plat_get_stamped_time(int64_t unix_seconds, int32_t nanoseconds, SYSTEMTIME *st, uint32_t *sub_ms_ns)
{
    SYSTEMTIME calendar{};
    // The reader check comes first, so a test's fixed clock wins over any stamp. An invalid
    // nanosecond count or an out-of-range second count also falls back to reading the clock.
    if (seams.reader.load(std::memory_order_acquire) != nullptr || nanoseconds < 0 || nanoseconds >= 1000000000 ||
        plat_time64_to_systemtime(unix_seconds, &calendar) == 0) {
        plat_get_precise_system_time(st, sub_ms_ns);
        return;
    }
    // 123456789 ns gives wMilliseconds 123 and *sub_ms_ns 456789.
    calendar.wMilliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
    *st = calendar;
    *sub_ms_ns = static_cast<uint32_t>(nanoseconds % 1000000);
}

extern "C" PlatClockReader plat_set_clock_reader(PlatClockReader reader)
{
    // The previous reader comes back so a test can reinstall it afterwards.
    return seams.reader.exchange(reader, std::memory_order_acq_rel);
}

extern "C" uint64_t plat_monotonic_ms(void)
{
    PlatMonotonicReader reader = seams.monotonic.load(std::memory_order_acquire);
    if (reader != nullptr)
        return reader();
    using namespace std::chrono;
    // steady_clock never goes backwards and ignores clock setting.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

extern "C" PlatMonotonicReader plat_set_monotonic_reader(PlatMonotonicReader reader)
{
    return seams.monotonic.exchange(reader, std::memory_order_acq_rel);
}

extern "C" void plat_get_local_time(SYSTEMTIME *st)
{
    read_clock(seams.local_reader, plat_read_real_local_clock, st);
}

extern "C" PlatClockReader plat_set_local_clock_reader(PlatClockReader reader)
{
    return seams.local_reader.exchange(reader, std::memory_order_acq_rel);
}

extern "C" int plat_set_system_time(const SYSTEMTIME *st, int32_t *error)
{
    int32_t ignored = 0;
    // A null error pointer is allowed; the error number then lands in a local and is dropped.
    if (error == nullptr)
        error = &ignored;
    PlatClockSetter setter = seams.setter.load(std::memory_order_acquire);
    if (setter != nullptr)
        return setter(st, error);
    return plat_set_real_clock(st, error);
}

extern "C" PlatClockSetter plat_set_clock_setter(PlatClockSetter setter)
{
    return seams.setter.exchange(setter, std::memory_order_acq_rel);
}

extern "C" int64_t plat_systemtime_to_time64(const SYSTEMTIME *st)
{
    const int64_t days = days_from_civil(st->wYear, st->wMonth, st->wDay);
    // 1970-01-02 01:00:05 gives (1*24+1)*3600 + 5 = 90005.
    return ((days * 24 + st->wHour) * 60 + st->wMinute) * 60 + st->wSecond;
}

extern "C" int plat_time64_to_systemtime(int64_t t, SYSTEMTIME *st)
{
    // The range is checked before plat_gmtime64. The result goes into a local first, so *st stays
    // untouched on any failure.
    if (t < PLAT_TIME64_MIN || t > PLAT_TIME64_MAX)
        return 0;
    SYSTEMTIME converted{};
    if (!plat_gmtime64(t, &converted))
        return 0;
    *st = converted;
    return 1;
}

extern "C" void plat_error_text(int32_t error, char *text, size_t size)
{
    if (text == nullptr || size == 0)
        return;
    // Starts empty, so a system with no text yields "".
    text[0] = '\0';
    plat_system_error_text(error, text, size);
    // Forces termination even if the back end filled the whole buffer.
    text[size - 1] = '\0';
    // FormatMessage ends its texts with "\r\n"; a status line wants none.
    size_t n = std::strlen(text);
    // Trailing spaces go as well as CR and LF.
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        text[--n] = '\0';
}
