// The platform layer: the clock seam and the random source.
#include <algorithm>
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/fake_clock.h"

TEST(Clock, RealClockIsUtcCalendarTime)
{
    SYSTEMTIME st{};
    plat_get_system_time(&st);
    EXPECT_GE(st.wYear, 2024);
    EXPECT_TRUE(st.wMonth >= 1 && st.wMonth <= 12);
    EXPECT_TRUE(st.wDay >= 1 && st.wDay <= 31);
    EXPECT_LE(st.wDayOfWeek, 6);
    EXPECT_LE(st.wHour, 23);
    EXPECT_LE(st.wMinute, 59);
    EXPECT_LE(st.wSecond, 59);
    EXPECT_LE(st.wMilliseconds, 999);
}

TEST(Clock, SeamAnswersReadingsInOrderAndRestoresRealClock)
{
    {
        FakeClock clock;
        clock.push(FakeClock::make(2014, 1, 9, 11, 30, 56, 500));
        clock.push(FakeClock::make(1999, 12, 31, 23, 59, 59, 999));
        SYSTEMTIME a{}, b{}, c{};
        plat_get_system_time(&a);
        plat_get_system_time(&b);
        plat_get_system_time(&c);
        EXPECT_EQ(a.wYear, 2014);
        EXPECT_EQ(a.wMilliseconds, 500);
        EXPECT_EQ(b.wYear, 1999);
        EXPECT_EQ(c.wYear, 1999) << "the last reading repeats";
        EXPECT_EQ(clock.reads(), 3);
    }
    SYSTEMTIME real{};
    plat_get_system_time(&real);
    EXPECT_GE(real.wYear, 2024);
}

TEST(Random, FillsEveryByteAndDiffersBetweenCalls)
{
    std::array<uint8_t, 64> a{}, b{};
    ASSERT_EQ(plat_random_bytes(a.data(), a.size()), 1);
    ASSERT_EQ(plat_random_bytes(b.data(), b.size()), 1);
    EXPECT_NE(a, b);
    // 64 zero bytes from a working source has probability 2^-512.
    EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](uint8_t x) { return x != 0; }));
    EXPECT_EQ(plat_random_bytes(a.data(), 0), 1);
}
