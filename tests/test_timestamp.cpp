// Timestamp and calendar arithmetic: the worked values, the boundaries of the
// millisecond rounding, the wrap of the seconds field, and exhaustive round
// trips where they are cheap.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"

namespace {

constexpr NtpTimestamp ts(uint32_t seconds, uint32_t fraction)
{
    return static_cast<NtpTimestamp>(seconds) << 32 | fraction;
}

SYSTEMTIME calendar(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms,
                    uint16_t weekday = 0)
{
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDayOfWeek = weekday;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

NtpTimestamp to_timestamp(const SYSTEMTIME &st)
{
    NtpTimestamp t = 0xDEADBEEFDEADBEEFull;
    ntp_systemtime_to_timestamp(&st, &t);
    return t;
}

std::string show(const SYSTEMTIME &st)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u (dow %u) %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay,
                  st.wDayOfWeek, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

} // namespace

// Calendar time and timestamp, both ways. The weekday is an output only: the
// conversion to a timestamp must ignore it.
TEST(Timestamp, WorkedValuesBothWays)
{
    struct Case {
        SYSTEMTIME calendar; // with the weekday the reverse conversion gives
        NtpTimestamp stamp;
    };
    const Case cases[] = {
        {calendar(1900, 1, 1, 0, 0, 0, 0, 1), ts(0, 0)},
        {calendar(1900, 1, 1, 0, 0, 1, 1, 1), ts(1, 4294967)},
        {calendar(1968, 1, 20, 3, 14, 7, 0, 6), ts(0x7FFFFFFF, 0)},
        {calendar(1968, 1, 20, 3, 14, 8, 0, 6), ts(0x80000000, 0)},
        {calendar(2000, 2, 29, 12, 0, 0, 0, 2), ts(3160814400u, 0)},
        {calendar(2014, 1, 9, 11, 30, 56, 500, 4), ts(3598255856u, 0x80000000)},
        {calendar(2036, 2, 7, 6, 28, 15, 999, 4), ts(0xFFFFFFFF, 0xFFBE76C9)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(show(c.calendar));
        SYSTEMTIME in = c.calendar;
        in.wDayOfWeek = 6 - c.calendar.wDayOfWeek; // a wrong weekday changes nothing
        EXPECT_EQ(to_timestamp(in), c.stamp);

        SYSTEMTIME out{};
        ntp_timestamp_to_systemtime(c.stamp, &out);
        EXPECT_EQ(show(out), show(c.calendar));
    }
}

// Outside 1900-01-01 .. 2036-02-07 06:28:15 the seconds field wraps modulo
// 2^32; out-of-range fields carry through the arithmetic.
TEST(Timestamp, SecondsWrapAndFieldsCarry)
{
    struct Case {
        const char *what;
        SYSTEMTIME calendar;
        NtpTimestamp stamp;
    };
    const Case cases[] = {
        {"first second of era 1", calendar(2036, 2, 7, 6, 28, 16, 0), ts(0, 0)},
        {"one day into era 1", calendar(2036, 2, 8, 6, 28, 16, 0), ts(86400, 0)},
        {"last second before 1900", calendar(1899, 12, 31, 23, 59, 59, 0), ts(0xFFFFFFFF, 0)},
        {"one era before 1900", calendar(1763, 11, 24, 17, 31, 44, 0), ts(0, 0)},
        {"leap second 60", calendar(2014, 1, 9, 23, 59, 60, 0), to_timestamp(calendar(2014, 1, 10, 0, 0, 0, 0))},
        {"hour 24", calendar(2014, 1, 9, 24, 0, 0, 0), to_timestamp(calendar(2014, 1, 10, 0, 0, 0, 0))},
        {"day 0", calendar(2014, 3, 0, 0, 0, 0, 0), to_timestamp(calendar(2014, 2, 28, 0, 0, 0, 0))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_timestamp(c.calendar), c.stamp);
    }
}

// The fraction 0xFFDF3B64 and above rounds to 1000 ms, which is kept rather
// than carried into the seconds.
TEST(Timestamp, AllOnesReadsAsThousandMilliseconds)
{
    SYSTEMTIME out{};
    ntp_timestamp_to_systemtime(ts(0xFFFFFFFF, 0xFFFFFFFF), &out);
    EXPECT_EQ(show(out), show(calendar(2036, 2, 7, 6, 28, 15, 1000, 4)));
    // And it survives the way back: 1000 ms gives the all-ones fraction.
    EXPECT_EQ(to_timestamp(out), ts(0xFFFFFFFF, 0xFFFFFFFF));
}

TEST(Fraction, MillisecondBoundaries)
{
    struct Case {
        uint32_t fraction;
        uint16_t ms;
    };
    const Case cases[] = {
        {0, 0},           {2147483, 0},       {2147484, 1},          {4294967, 1},
        {0x80000000, 500}, {0xFFDF3B63, 999}, {0xFFDF3B64, 1000}, {0xFFFFFFFF, 1000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ntp_fraction_to_ms(c.fraction), c.ms) << std::hex << "fraction 0x" << c.fraction;
}

TEST(Fraction, SecondsAreReadAgainstTwoToTheThirtyTwoMinusOne)
{
    EXPECT_EQ(ntp_fraction_to_seconds(0), 0.0);
    EXPECT_EQ(ntp_fraction_to_seconds(0xFFFFFFFF), 1.0);
    // 2^31 / (2^32 - 1), not one half.
    EXPECT_NE(ntp_fraction_to_seconds(0x80000000), 0.5);
    EXPECT_DOUBLE_EQ(ntp_fraction_to_seconds(0x80000000), 0.5000000001164153);
}

TEST(Fraction, EveryMillisecondRoundTrips)
{
    for (uint16_t ms = 0; ms < 1000; ++ms) {
        ASSERT_EQ(ntp_ms_to_fraction(ms), ms_to_fraction_table[ms]);
        ASSERT_EQ(ntp_fraction_to_ms(ntp_ms_to_fraction(ms)), ms) << "ms " << ms;
    }
}

// The finest clock's reading: the part below the millisecond goes into the
// fraction, rounded to the nearest 2^-32 s; with none, the table's fraction
// stands, so a fixed reading gives exactly the timestamp a test expects.
TEST(Fraction, ClockReadingBelowTheMillisecond)
{
    const SYSTEMTIME base = calendar(2014, 1, 9, 11, 30, 56, 0);
    struct Case {
        uint16_t ms;
        uint32_t ns;
        uint32_t fraction;
    } cases[] = {
        {0, 0, 0},
        {500, 0, 0x80000000u},
        {999, 0, 4290672329u},
        {0, 1, 4},                  // 4.294967296 rounds down
        {0, 500000, 2147484},       // half a millisecond: 2147483.648 rounds up
        {250, 250000, 1074815566u}, // 0.25025 s = 1074815565.824
        {999, 999999, 4294967292u}, // 0.999999999 s = 4294967291.705...
    };
    for (const Case &c : cases) {
        SYSTEMTIME st = base;
        st.wMilliseconds = c.ms;
        NtpTimestamp t = 0;
        ntp_clock_to_timestamp(&st, c.ns, &t);
        EXPECT_EQ(t, ts(3598255856u, c.fraction)) << c.ms << " ms " << c.ns << " ns";
    }
    for (uint16_t ms = 0; ms < 1000; ++ms) {
        SYSTEMTIME st = base;
        st.wMilliseconds = ms;
        NtpTimestamp fine = 0, whole = 0;
        ntp_clock_to_timestamp(&st, 0, &fine);
        ntp_systemtime_to_timestamp(&st, &whole);
        ASSERT_EQ(fine, whole) << "ms " << ms;
        // Within the millisecond the fraction never falls below the
        // millisecond's own entry nor reaches the next one.
        ntp_clock_to_timestamp(&st, 999999, &fine);
        ASSERT_GT(fine, whole);
        ASSERT_LT(ntp_timestamp_fraction(fine) - ntp_timestamp_fraction(whole), 4294968u);
    }
}

// Beyond the table: the clock never reads 1000 ms or more, but a calendar
// form made by this module can. Such values give the largest fraction, which
// reads back as 1000 ms, and never a read outside the table.
TEST(Fraction, ThousandAndAboveSaturate)
{
    for (uint16_t ms : {1000, 1001, 9999, 65535}) {
        EXPECT_EQ(ntp_ms_to_fraction(ms), 0xFFFFFFFFu) << "ms " << ms;
    }
    EXPECT_EQ(ntp_fraction_to_ms(ntp_ms_to_fraction(1000)), 1000);
}

TEST(Calendar, DayNumbers)
{
    struct Case {
        uint16_t y, m, d;
        int32_t day_number;
    };
    const Case cases[] = {
        {1, 1, 1, 1721426},          {1899, 12, 31, 2415020},   {1900, 1, 1, NTP_EPOCH_DAY},
        {1900, 2, 28, 2415079},      {1900, 3, 1, 2415080},     {2000, 2, 29, 2451604},
        {2000, 3, 1, 2451605},       {2014, 1, 9, 2456667},     {9999, 12, 31, 5373484},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
        EXPECT_EQ(ntp_day_number(c.y, c.m, c.d), c.day_number);
        uint16_t y = 0, m = 0, d = 0;
        ntp_date_from_day(c.day_number, &y, &m, &d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

// Walks the Gregorian calendar day by day: consecutive dates must have
// consecutive day numbers, and the date of each number must be the date.
TEST(Calendar, EveryDateFromYear1To9999RoundTrips)
{
    int32_t expected = ntp_day_number(1, 1, 1);
    for (int y = 1; y <= 9999; ++y) {
        for (int m = 1; m <= 12; ++m) {
            for (int d = 1; d <= days_in_month(y, m); ++d) {
                const int32_t n = ntp_day_number(static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                                                 static_cast<uint16_t>(d));
                ASSERT_EQ(n, expected) << y << "-" << m << "-" << d;
                uint16_t yy = 0, mm = 0, dd = 0;
                ntp_date_from_day(n, &yy, &mm, &dd);
                ASSERT_TRUE(yy == y && mm == m && dd == d)
                    << y << "-" << m << "-" << d << " came back as " << yy << "-" << mm << "-" << dd;
                ++expected;
            }
        }
    }
    EXPECT_EQ(expected - 1, 5373484);
}

// Far beyond 32-bit intermediate values (4 * j overflows from day number
// 538592031 on) the arithmetic stays defined and keeps counting the Gregorian
// calendar; only the year is cut to 16 bits. The sanitizer build fails on any
// overflow, which also covers the negative extreme.
TEST(Calendar, FarDayNumbersStayDefined)
{
    struct Case {
        int32_t day_number;
        uint16_t y, m, d;
    };
    const Case cases[] = {
        {538592030, 1469902 % 65536, 10, 17},
        {538592031, 1469902 % 65536, 10, 18},
        {INT32_MAX, 5874898 % 65536, 6, 3},
    };
    for (const Case &c : cases) {
        uint16_t y = 0, m = 0, d = 0;
        ntp_date_from_day(c.day_number, &y, &m, &d);
        EXPECT_TRUE(y == c.y && m == c.m && d == c.d)
            << "day number " << c.day_number << " gave " << y << "-" << m << "-" << d;
    }
    uint16_t y = 0, m = 0, d = 0;
    ntp_date_from_day(INT32_MIN, &y, &m, &d);
}

// Random instants across the whole era, at whole milliseconds, come back
// unchanged through the calendar form.
TEST(Timestamp, RandomInstantsRoundTripThroughTheCalendar)
{
    const uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> seconds;
    std::uniform_int_distribution<uint16_t> ms(0, 999);
    for (int i = 0; i < 200000; ++i) {
        const NtpTimestamp t = ts(seconds(rng), ms_to_fraction_table[ms(rng)]);
        SYSTEMTIME st{};
        ntp_timestamp_to_systemtime(t, &st);
        ASSERT_EQ(to_timestamp(st), t) << show(st);
        // Day number N's weekday: the epoch was a Monday.
        const uint32_t days = ntp_timestamp_seconds(t) / 86400;
        ASSERT_EQ(st.wDayOfWeek, (1 + days) % 7) << show(st);
    }
}

TEST(Timestamp, ReadIsBigEndianAtAnyAlignment)
{
    const uint8_t bytes[] = {0xAA, 0xD6, 0x79, 0x06, 0xF0, 0x80, 0x01, 0x02, 0x03, 0xAA};
    EXPECT_EQ(ntp_read_timestamp(bytes + 1), 0xD67906F080010203ull);
    EXPECT_EQ(ntp_timestamp_seconds(0xD67906F080010203ull), 0xD67906F0u);
    EXPECT_EQ(ntp_timestamp_fraction(0xD67906F080010203ull), 0x80010203u);
}

TEST(Diff, SignedDifferenceInSeconds)
{
    struct Case {
        NtpTimestamp a, b;
        double a_minus_b;
    };
    const Case cases[] = {
        {ts(0, 0xFFFFFFFF), ts(0, 0), 1.0},
        {ts(100, 0x80000000), ts(99, 0xC0000000), 0.750000000174623},
        {ts(3598255856u, 0x80000000), ts(3598255850u, 0x80000000), 6.0},
        // No era correction: just after the wrap is far before just before it.
        {ts(1, 0), ts(0xFFFFFFFF, 0), -4294967294.0},
        {ts(0xFFFFFFFF, 0xFFFFFFFF), ts(0, 0), 4294967296.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " - " << c.b);
        EXPECT_NEAR(ntp_timestamp_diff(c.a, c.b), c.a_minus_b, 1e-15 * std::fabs(c.a_minus_b));
        // Antisymmetric to the bit: the smaller is always taken from the larger.
        EXPECT_EQ(ntp_timestamp_diff(c.b, c.a), -ntp_timestamp_diff(c.a, c.b));
    }
}

TEST(Diff, EqualTimestampsGivePositiveZero)
{
    for (NtpTimestamp t : {ts(0, 0), ts(3598255856u, 0x80000000), ts(0xFFFFFFFF, 0xFFFFFFFF)}) {
        const double d = ntp_timestamp_diff(t, t);
        EXPECT_EQ(d, 0.0);
        EXPECT_FALSE(std::signbit(d));
    }
}
