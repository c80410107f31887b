// The platform layer: the clock seams, the calendar conversions, error
// texts, web pages and the random source. (The settings store is tested with
// the demo's settings, in test_demo_core.)
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#endif

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/fake_clock.h"

// The calendar fields, the weekday aside.
void expect_same_calendar_time(const SYSTEMTIME &got, const SYSTEMTIME &want)
{
    EXPECT_EQ(got.wYear, want.wYear);
    EXPECT_EQ(got.wMonth, want.wMonth);
    EXPECT_EQ(got.wDay, want.wDay);
    EXPECT_EQ(got.wHour, want.wHour);
    EXPECT_EQ(got.wMinute, want.wMinute);
    EXPECT_EQ(got.wSecond, want.wSecond);
    EXPECT_EQ(got.wMilliseconds, want.wMilliseconds);
}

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

// The finest clock reads the same clock: its calendar form is what
// plat_get_system_time gives, and it carries the time below the millisecond.
// Under the seam it answers the fixed reading with nothing below it.
TEST(Clock, PreciseReadingAgreesWithTheCalendarAndObeysTheSeam)
{
    SYSTEMTIME before{}, precise{}, after{};
    uint32_t sub_ms_ns = 1000000;
    bool below_the_ms = false;
    for (int i = 0; i < 20 && !below_the_ms; ++i) {
        plat_get_system_time(&before);
        plat_get_precise_system_time(&precise, &sub_ms_ns);
        plat_get_system_time(&after);
        ASSERT_LT(sub_ms_ns, 1000000u);
        const int64_t b = plat_systemtime_to_time64(&before) * 1000 + before.wMilliseconds;
        const int64_t p = plat_systemtime_to_time64(&precise) * 1000 + precise.wMilliseconds;
        const int64_t a = plat_systemtime_to_time64(&after) * 1000 + after.wMilliseconds;
        EXPECT_LE(b, p);
        EXPECT_LE(p, a);
        below_the_ms = sub_ms_ns != 0;
    }
    EXPECT_TRUE(below_the_ms) << "twenty readings all on a whole millisecond";

    FakeClock clock;
    clock.set(FakeClock::make(2014, 1, 9, 11, 30, 56, 500));
    sub_ms_ns = 12345;
    plat_get_precise_system_time(&precise, &sub_ms_ns);
    EXPECT_EQ(precise.wYear, 2014);
    EXPECT_EQ(precise.wMilliseconds, 500);
    EXPECT_EQ(sub_ms_ns, 0u);
    EXPECT_EQ(clock.reads(), 1);
}

// A time the system stamped (a datagram's arrival) in the precise form: the
// calendar cut to the millisecond, the rest beside it. A stamp that no
// calendar time of the range holds reads the clock instead, and a test's
// fixed clock answers for every stamp, so the two are never mixed.
TEST(Clock, StampedTimeInThePreciseFormUnlessTheSeamOwnsTheClock)
{
    struct Case {
        int64_t seconds;
        int32_t nanoseconds;
        SYSTEMTIME want; // wYear 0: the clock is read instead
        uint32_t want_sub_ms_ns;
    };
    const Case cases[] = {
        {1700000000, 123456789, FakeClock::make(2023, 11, 14, 22, 13, 20, 123), 456789},
        {0, 0, FakeClock::make(1970, 1, 1, 0, 0, 0, 0), 0},
        {951782400, 999999999, FakeClock::make(2000, 2, 29, 0, 0, 0, 999), 999999},
        {PLAT_TIME64_MAX + 1, 0, {}, 0},
        {-1, 0, {}, 0},
        {1700000000, 1000000000, {}, 0},
        {1700000000, -1, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.nanoseconds) + " ns");
        SYSTEMTIME st{};
        uint32_t sub_ms_ns = 7;
        plat_get_stamped_time(c.seconds, c.nanoseconds, &st, &sub_ms_ns);
        if (c.want.wYear == 0) {
            EXPECT_GE(st.wYear, 2024) << "the clock, read now";
            EXPECT_LT(sub_ms_ns, 1000000u);
            continue;
        }
        expect_same_calendar_time(st, c.want);
        EXPECT_EQ(sub_ms_ns, c.want_sub_ms_ns);
    }

    FakeClock clock;
    clock.set(FakeClock::make(2014, 1, 9, 11, 30, 56, 500));
    SYSTEMTIME st{};
    uint32_t sub_ms_ns = 12345;
    plat_get_stamped_time(1700000000, 123456789, &st, &sub_ms_ns);
    EXPECT_EQ(st.wYear, 2014);
    EXPECT_EQ(st.wMilliseconds, 500);
    EXPECT_EQ(sub_ms_ns, 0u);
    EXPECT_EQ(clock.reads(), 1);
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

// ---------------------------------------------------------------------------
// Calendar conversions

TEST(Calendar, SecondsSince1970AndBackWithinTheRange)
{
    const struct {
        SYSTEMTIME st;
        int64_t seconds;
        uint16_t weekday;
    } cases[] = {
        {FakeClock::make(1970, 1, 1, 0, 0, 0, 0), 0, 4},
        {FakeClock::make(2000, 2, 29, 12, 0, 0, 0), 951825600, 2},
        {FakeClock::make(2038, 1, 19, 3, 14, 8, 0), 2147483648LL, 2}, // past 32-bit time_t
        {FakeClock::make(2100, 3, 1, 0, 0, 0, 0), 4107542400LL, 1},   // 2100 is no leap year
        {FakeClock::make(3000, 12, 31, 23, 59, 59, 0), PLAT_TIME64_MAX, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(plat_systemtime_to_time64(&c.st), c.seconds);
        SYSTEMTIME back{};
        ASSERT_EQ(plat_time64_to_systemtime(c.seconds, &back), 1) << c.seconds;
        expect_same_calendar_time(back, c.st); // whose milliseconds are 0
        EXPECT_EQ(back.wDayOfWeek, c.weekday);
    }
    SYSTEMTIME untouched = FakeClock::make(1999, 1, 1, 1, 1, 1, 1);
    for (int64_t outside : {int64_t{-1}, int64_t{PLAT_TIME64_MAX + 1}, int64_t{INT64_MIN}, int64_t{INT64_MAX}}) {
        EXPECT_EQ(plat_time64_to_systemtime(outside, &untouched), 0) << outside;
        EXPECT_EQ(untouched.wYear, 1999);
    }
    const SYSTEMTIME before_1970 = FakeClock::make(1969, 12, 31, 23, 59, 59, 0);
    EXPECT_EQ(plat_systemtime_to_time64(&before_1970), -1);
}

#ifndef _WIN32
// The UTC calendar is worked out without the C library (whose gmtime_r
// reads the time zone file): it agrees with gmtime_r across the range.
TEST(Calendar, UtcFormAgreesWithTheCLibrary)
{
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("seed %u\n", seed);
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int64_t> within(PLAT_TIME64_MIN, PLAT_TIME64_MAX);
    for (int i = 0; i < 20000; i++) {
        const int64_t t = i < 2 ? (i == 0 ? PLAT_TIME64_MIN : PLAT_TIME64_MAX) : within(random);
        SYSTEMTIME st{};
        ASSERT_EQ(plat_time64_to_systemtime(t, &st), 1);
        const time_t seconds = static_cast<time_t>(t);
        tm utc{};
        ASSERT_NE(gmtime_r(&seconds, &utc), nullptr);
        ASSERT_EQ(st.wYear, utc.tm_year + 1900) << t << " (seed " << seed << ")";
        ASSERT_EQ(st.wMonth, utc.tm_mon + 1) << t;
        ASSERT_EQ(st.wDay, utc.tm_mday) << t;
        ASSERT_EQ(st.wDayOfWeek, utc.tm_wday) << t;
        ASSERT_EQ(st.wHour, utc.tm_hour) << t;
        ASSERT_EQ(st.wMinute, utc.tm_min) << t;
        ASSERT_EQ(st.wSecond, utc.tm_sec) << t;
    }
}
#endif

TEST(Clock, LocalTimeAndSettingGoThroughTheirSeams)
{
    SYSTEMTIME real{};
    plat_get_local_time(&real);
    EXPECT_GE(real.wYear, 2024);
    EXPECT_LE(real.wHour, 23);
    {
        FakeClock clock;
        clock.set_local(FakeClock::make(2014, 1, 7, 9, 5, 3, 0));
        SYSTEMTIME local{};
        plat_get_local_time(&local);
        EXPECT_EQ(local.wYear, 2014);
        EXPECT_EQ(local.wSecond, 3);

        const SYSTEMTIME wanted = FakeClock::make(2020, 2, 2, 2, 2, 2, 2);
        int32_t error = -1;
        EXPECT_EQ(plat_set_system_time(&wanted, &error), 1);
        clock.refuse_with(1);
        EXPECT_EQ(plat_set_system_time(&wanted, &error), 0);
        EXPECT_EQ(error, 1);
        ASSERT_EQ(clock.sets().size(), 2u);
        EXPECT_EQ(clock.sets()[0].wYear, 2020);
        SYSTEMTIME now{};
        plat_get_system_time(&now);
        EXPECT_EQ(now.wYear, 2020) << "an accepted setting moves the fake clock";
    }
}

TEST(ErrorText, SystemTextWithoutLineEndAlwaysTerminated)
{
    char text[256];
#ifdef _WIN32
    const int32_t privilege_not_held = 1314; // ERROR_PRIVILEGE_NOT_HELD
    plat_error_text(privilege_not_held, text, sizeof text);
    EXPECT_GT(std::strlen(text), 0u);
#else
    plat_error_text(1, text, sizeof text);
    EXPECT_STREQ(text, "Operation not permitted");
#endif
    const size_t n = std::strlen(text);
    ASSERT_GT(n, 0u);
    EXPECT_NE(text[n - 1], '\n');
    EXPECT_NE(text[n - 1], '\r');
    char tiny[5];
    std::memset(tiny, 'x', sizeof tiny);
    plat_error_text(1, tiny, sizeof tiny);
    EXPECT_EQ(std::strlen(tiny), 4u);
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// Web pages, through a stand-in xdg-open that writes down its arguments

class WebPage : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/web-page-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char *path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        std::ofstream script(dir_ + "/xdg-open");
        script << "#!/bin/sh\n"
               << "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir_ << "/args.tmp\n"
               << "mv " << dir_ << "/args.tmp " << dir_ << "/args\n";
        script.close();
        chmod((dir_ + "/xdg-open").c_str(), 0755);
    }
    void TearDown() override
    {
        setenv("PATH", old_path_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string wait_for_args()
    {
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(dir_ + "/args");
            if (in) {
                std::stringstream all;
                all << in.rdbuf();
                return all.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "(xdg-open never ran)";
    }

    std::string dir_;
    std::string old_path_;
};

TEST_F(WebPage, XdgOpenGetsTheAddressAsOneArgumentAndNoChildIsLeft)
{
    setenv("PATH", ("/nonexistent:" + dir_ + ":/usr/bin:/bin").c_str(), 1);
    const std::string address = "https://www.brenmoor.example/a b;touch " + dir_ + "/pwned;$(touch " + dir_ +
                                "/pwned2)'\"";
    ASSERT_EQ(plat_open_web_page(address.c_str()), 1);
    EXPECT_EQ(wait_for_args(), dir_ + "/xdg-open\n" + address + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned2"));
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the opener is nobody's child here";
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(WebPage, WithoutXdgOpenNothingIsStarted)
{
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(plat_open_web_page("https://www.brenmoor.example/"), 0);
    // A relative folder on PATH is never searched: it would run whatever
    // xdg-open the current folder holds.
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
    setenv("PATH", ".:", 1);
    EXPECT_EQ(plat_open_web_page("https://www.brenmoor.example/"), 0);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(plat_open_web_page(nullptr), 0);
}
#endif

// ---------------------------------------------------------------------------
// The real clock setter. Run only in its own test entry, under
//   setpriv --bounding-set=-sys_time --inh-caps=-sys_time
// so that it cannot move this machine's clock; it refuses to run with the
// right to set the clock.

// CAP_SYS_TIME (bit 25) in the effective set, from /proc/self/status.
// Under Wine the file is opened by wineserver, so it tells about the Wine
// session's server, which run-test.sh starts with the same rights as the
// test. Unknown counts as held.
bool may_set_clock()
{
#ifdef _WIN32
    const char *status_path = "Z:\\proc\\self\\status";
#else
    const char *status_path = "/proc/self/status";
#endif
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return (caps >> 25 & 1) != 0;
        }
    }
    return true;
}

TEST(RealClockSetter, FailsWithThePlatformsNumberAndTextWithoutTheRight)
{
    ASSERT_FALSE(may_set_clock()) << "refusing to run: this process may set the clock; run me under "
                                     "setpriv --bounding-set=-sys_time --inh-caps=-sys_time";
    SYSTEMTIME now{};
    plat_get_system_time(&now);
    SYSTEMTIME later{};
    ASSERT_EQ(plat_time64_to_systemtime(plat_systemtime_to_time64(&now) + 3600, &later), 1);
    char text[256];

    int32_t error = 0;
    EXPECT_EQ(plat_set_system_time(&later, &error), 0);
    plat_error_text(error, text, sizeof text);
    std::printf("setting the clock an hour ahead: error %d: %s\n", error, text);
#ifdef _WIN32
    EXPECT_EQ(error, 1314); // ERROR_PRIVILEGE_NOT_HELD
#else
    EXPECT_EQ(error, EPERM);
    EXPECT_STREQ(text, "Operation not permitted");
#endif

    // A time that is none: refused as such, whatever the rights.
    SYSTEMTIME invalid = later;
    invalid.wMilliseconds = 1500;
    error = 0;
    EXPECT_EQ(plat_set_system_time(&invalid, &error), 0);
    plat_error_text(error, text, sizeof text);
    std::printf("milliseconds 1500: error %d: %s\n", error, text);
#ifdef _WIN32
    EXPECT_EQ(error, 87); // ERROR_INVALID_PARAMETER
#else
    EXPECT_EQ(error, EINVAL);
#endif
}
