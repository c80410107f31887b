// The timer service of ntp-query's host (tools/host_timers.h).
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tools/host_timers.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> long_fired{0};
std::atomic<int> short_fired{0};

void on_long() { long_fired++; }
void on_short() { short_fired++; }

class HostTimers : public ::testing::Test {
protected:
    void SetUp() override
    {
        long_fired = 0;
        short_fired = 0;
        start_timer_thread();
    }
    void TearDown() override { stop_timer_thread(); }
};

TEST_F(HostTimers, TimersArmedWhileTheThreadWaitsFireInTheirOrder)
{
    // The thread waits for the one armed timer when more are armed: the list
    // of timers grows and its elements move while the wait still runs.
    // (AddressSanitizer saw the wait read the moved deadline after it woke.)
    ASSERT_NE(host_start_timer(60, on_long), 0);
    std::this_thread::sleep_for(50ms); // lets the thread begin its wait
    for (int i = 0; i < 8; ++i)
        ASSERT_NE(host_start_timer(60, on_long), 0);
    const int32_t id = host_start_timer(1, on_short);
    ASSERT_NE(id, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (short_fired == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(short_fired, 1);
    EXPECT_EQ(long_fired, 0);
    host_stop_timer(id); // fired already: nothing to do
}

} // namespace
