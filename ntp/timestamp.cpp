// Timestamp and calendar arithmetic: pure functions of their arguments and
// one constant table, so any thread may call them without a lock.
#include <cstdint>

#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"
#include "platform/platform.h"

// The table's rule, checked where it is easy to get wrong: the first steps,
// the exact half second and the last entry.
static_assert(ms_to_fraction_table[0] == 0);
static_assert(ms_to_fraction_table[1] == 4294967);
static_assert(ms_to_fraction_table[2] == 8589935);
static_assert(ms_to_fraction_table[500] == 0x80000000u);
static_assert(ms_to_fraction_table[999] == 4290672329u);

namespace {

// Fractions are read against 2^32 - 1, not 2^32, so the fraction 0xFFFFFFFF
// reads as exactly one second (and 1000 ms). Spelled as the divisions so the
// compiler rounds them once, to the nearest double.
constexpr double FRACTION_TO_SECONDS = 1.0 / 4294967295.0;
constexpr double FRACTION_TO_MS = 1000.0 / 4294967295.0;

// ACM Algorithm 199 counts years from 1 March, so the leap day ends its year.
constexpr int32_t JDN_MARCH_BASE = 1721119;

constexpr uint32_t SECONDS_PER_MINUTE = 60;
constexpr uint32_t MINUTES_PER_HOUR = 60;
constexpr uint32_t HOURS_PER_DAY = 24;
constexpr uint32_t MS_PER_SECOND = 1000;
constexpr uint32_t NS_PER_MS = 1000000;
constexpr uint64_t NS_PER_SECOND = 1000000000;

} // namespace

int32_t ntp_day_number(uint16_t year, uint16_t month, uint16_t day)
{
    int32_t y = year;
    int32_t m = month;
    const int32_t d = day;
    if (m > 2) {
        m -= 3;
    } else {
        m += 9;
        y -= 1;
    }
    const int32_t c = y / 100;
    const int32_t ya = y - 100 * c;
    // Inputs are 16-bit, so no term comes near the 32-bit limit.
    return (146097 * c) / 4 + (1461 * ya) / 4 + (153 * m + 2) / 5 + d + JDN_MARCH_BASE;
}

void ntp_date_from_day(int32_t day_number, uint16_t *year, uint16_t *month, uint16_t *day)
{
    // Worked in 64 bits: 4 * j overflows 32 bits for day numbers beyond about
    // 5.4e8, and that would be undefined behaviour. Where 32 bits suffice the
    // results are identical, since the divisions truncate the same way.
    int64_t j = static_cast<int64_t>(day_number) - JDN_MARCH_BASE;
    int64_t y = (4 * j - 1) / 146097;
    j = 4 * j - 1 - 146097 * y;
    int64_t d = j / 4;
    j = (4 * d + 3) / 1461;
    d = 4 * d + 3 - 1461 * j;
    d = (d + 4) / 4;
    int64_t m = (5 * d - 3) / 153;
    d = 5 * d - 3 - 153 * m;
    d = (d + 5) / 5;
    y = 100 * y + j;
    if (m < 10) {
        m += 3;
    } else {
        m -= 9;
        y += 1;
    }
    *year = static_cast<uint16_t>(y);
    *month = static_cast<uint16_t>(m);
    *day = static_cast<uint16_t>(d);
}

uint32_t ntp_ms_to_fraction(uint16_t ms)
{
    if (ms >= ms_to_fraction_table.size())
        return UINT32_MAX;
    return ms_to_fraction_table[ms];
}

uint16_t ntp_fraction_to_ms(uint32_t fraction)
{
    // At most 1000.5 before the cut, so the result fits 16 bits.
    return static_cast<uint16_t>(static_cast<double>(fraction) * FRACTION_TO_MS + 0.5);
}

double ntp_fraction_to_seconds(uint32_t fraction)
{
    return static_cast<double>(fraction) * FRACTION_TO_SECONDS;
}

void ntp_systemtime_to_timestamp(const SYSTEMTIME *st, NtpTimestamp *ts)
{
    const int32_t days = ntp_day_number(st->wYear, st->wMonth, st->wDay) - NTP_EPOCH_DAY;
    // 64 bits first, then cut: dates before 1900 and after 2036 wrap modulo
    // 2^32 like the NTP era does, instead of overflowing.
    const int64_t total =
        ((static_cast<int64_t>(days) * HOURS_PER_DAY + st->wHour) * MINUTES_PER_HOUR + st->wMinute) *
            SECONDS_PER_MINUTE +
        st->wSecond;
    const uint32_t seconds = static_cast<uint32_t>(static_cast<uint64_t>(total));
    *ts = static_cast<NtpTimestamp>(seconds) << 32 | ntp_ms_to_fraction(st->wMilliseconds);
}

void ntp_clock_to_timestamp(const SYSTEMTIME *st, uint32_t sub_ms_ns, NtpTimestamp *ts)
{
    ntp_systemtime_to_timestamp(st, ts);
    // Without a part below the millisecond the table's fraction stands, so a
    // reading that a test fixed gives exactly the timestamp it expects.
    if (sub_ms_ns == 0 || sub_ms_ns >= NS_PER_MS || st->wMilliseconds >= MS_PER_SECOND)
        return;
    // ns * 2^32 / 10^9 rounded to nearest; ns < 10^9, so the product fits.
    const uint64_t ns = static_cast<uint64_t>(st->wMilliseconds) * NS_PER_MS + sub_ms_ns;
    const auto fraction = static_cast<uint32_t>(((ns << 32) + NS_PER_SECOND / 2) / NS_PER_SECOND);
    *ts = (*ts & 0xFFFFFFFF00000000ull) | fraction;
}

NtpClockReading ntp_read_clock()
{
    NtpClockReading reading{};
    uint32_t sub_ms_ns = 0;
    plat_get_precise_system_time(&reading.time, &sub_ms_ns);
    ntp_clock_to_timestamp(&reading.time, sub_ms_ns, &reading.stamp);
    return reading;
}

NtpClockReading ntp_stamped_clock(int64_t unix_seconds, int32_t nanoseconds)
{
    NtpClockReading reading{};
    uint32_t sub_ms_ns = 0;
    plat_get_stamped_time(unix_seconds, nanoseconds, &reading.time, &sub_ms_ns);
    ntp_clock_to_timestamp(&reading.time, sub_ms_ns, &reading.stamp);
    return reading;
}

void ntp_timestamp_to_systemtime(NtpTimestamp ts, SYSTEMTIME *st)
{
    uint32_t s = ntp_timestamp_seconds(ts);
    st->wSecond = static_cast<uint16_t>(s % SECONDS_PER_MINUTE);
    s /= SECONDS_PER_MINUTE;
    st->wMinute = static_cast<uint16_t>(s % MINUTES_PER_HOUR);
    s /= MINUTES_PER_HOUR;
    st->wHour = static_cast<uint16_t>(s % HOURS_PER_DAY);
    s /= HOURS_PER_DAY;
    const int32_t n = static_cast<int32_t>(s) + NTP_EPOCH_DAY;
    // Day number 0 was a Monday; wDayOfWeek counts from Sunday.
    st->wDayOfWeek = static_cast<uint16_t>((n + 1) % 7);
    ntp_date_from_day(n, &st->wYear, &st->wMonth, &st->wDay);
    // A fraction just short of a second reads as 1000 ms; it is kept, not
    // carried, so the calendar fields never disagree with the seconds field.
    st->wMilliseconds = ntp_fraction_to_ms(ntp_timestamp_fraction(ts));
}

NtpTimestamp ntp_read_timestamp(const uint8_t bytes[8])
{
    return static_cast<NtpTimestamp>(ntp_load_be32(bytes)) << 32 | ntp_load_be32(bytes + 4);
}

extern "C" double ntp_timestamp_diff(NtpTimestamp a, NtpTimestamp b)
{
    // Subtract the smaller from the larger as unsigned 64-bit numbers, so the
    // difference never overflows, and put the sign back at the end. No era
    // correction: a pair that straddles the 2036 wrap is 2^32 s apart.
    if (a >= b) {
        const NtpTimestamp d = a - b;
        return static_cast<double>(ntp_timestamp_seconds(d)) + ntp_fraction_to_seconds(ntp_timestamp_fraction(d));
    }
    const NtpTimestamp d = b - a;
    return -(static_cast<double>(ntp_timestamp_seconds(d)) + ntp_fraction_to_seconds(ntp_timestamp_fraction(d)));
}
