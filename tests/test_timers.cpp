// The timer services (ntp/ntp_timers.h): the ready timers on their own
// thread, and the waiting thread's timers.
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "ntp/ntp_timers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> long_fired{0};
std::atomic<int> short_fired{0};
std::atomic<bool> handler_running{false};
std::atomic<bool> handler_done{false};
std::atomic<int32_t> own_id{0};
std::atomic<int32_t> shutdown_from_handler{-1};

void on_long() { long_fired++; }
void on_short() { short_fired++; }

// A handler that takes its time, so a stop can meet it running.
void on_slow()
{
    handler_running = true;
    std::this_thread::sleep_for(300ms);
    handler_done = true;
}

// Stops its own timer and tries to end the service from the timer thread.
void on_self_stop()
{
    ntp_timer_stop(own_id);
    shutdown_from_handler = ntp_timers_shutdown();
    short_fired++;
}

template <typename Predicate> bool wait_until(Predicate done, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return done();
}

void reset_handlers()
{
    long_fired = 0;
    short_fired = 0;
    handler_running = false;
    handler_done = false;
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_handlers();
        ASSERT_EQ(ntp_timers_init(), NTP_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(ntp_timers_shutdown(), NTP_SUCCESS); }
};

TEST_F(Timers, TimersArmedWhileTheThreadWaitsFireInTheirOrder)
{
    // The thread waits for the one armed timer when more are armed: the list
    // of timers grows and its elements move while the wait still runs.
    // (AddressSanitizer saw the wait read the moved deadline after it woke.)
    ASSERT_NE(ntp_timer_start(60, on_long), 0);
    std::this_thread::sleep_for(50ms); // lets the thread begin its wait
    for (int i = 0; i < 8; ++i)
        ASSERT_NE(ntp_timer_start(60, on_long), 0);
    const int32_t id = ntp_timer_start(1, on_short);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(wait_until([] { return short_fired == 1; }));
    EXPECT_EQ(long_fired, 0);
    ntp_timer_stop(id); // fired already: nothing to do
}

TEST_F(Timers, BothServicesRefuseWhatTheyCannotTime)
{
    // Not positive, or milliseconds beyond 32 bits: the engine then fails the
    // request with "Timer allocation failed" instead of waiting for ever.
    struct Service {
        const char *name;
        int32_t (*start)(int32_t, NtpTimerHandler);
        int32_t (*stop)(int32_t);
    };
    for (const Service &service : {Service{"ready", ntp_timer_start, ntp_timer_stop},
                                   Service{"waiting", ntp_wait_timer_start, ntp_wait_timer_stop}}) {
        for (const int32_t seconds : {0, -1, INT32_MIN, 4294968, INT32_MAX})
            EXPECT_EQ(service.start(seconds, on_long), 0) << service.name << " " << seconds;
        EXPECT_EQ(service.start(1, nullptr), 0) << service.name;
        const int32_t longest = service.start(4294967, on_long);
        EXPECT_NE(longest, 0) << service.name;
        service.stop(longest);
    }
}

TEST_F(Timers, AStopIsFinal)
{
    // Stopped before it is due: it never fires.
    const int32_t stopped = ntp_timer_start(1, on_short);
    ASSERT_NE(stopped, 0);
    ntp_timer_stop(stopped);
    // Stopped while its handler runs: the stop returns once the handler has.
    const int32_t slow = ntp_timer_start(1, on_slow);
    ASSERT_NE(slow, 0);
    ASSERT_TRUE(wait_until([] { return handler_running.load(); }));
    ntp_timer_stop(slow);
    EXPECT_TRUE(handler_done);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(short_fired, 0);
    // 0 is no timer's id: its stop returns at once.
    EXPECT_EQ(ntp_timer_stop(0), 0);
}

TEST_F(Timers, AHandlerMayStopItsOwnTimerButNotTheService)
{
    shutdown_from_handler = -1;
    own_id = ntp_timer_start(1, on_self_stop);
    ASSERT_NE(own_id, 0);
    ASSERT_TRUE(wait_until([] { return short_fired == 1; })) << "the handler's own stop did not wait for itself";
    EXPECT_EQ(shutdown_from_handler, NTP_ERR_INVALID_PARAMETERS);
    EXPECT_NE(ntp_timer_start(1, on_long), 0) << "the service still runs";
}

TEST(TimerService, StartsAndStopsNested)
{
    short_fired = 0;
    EXPECT_EQ(ntp_timers_shutdown(), NTP_ERR_NOT_INITIALISED);
    EXPECT_EQ(ntp_timer_start(1, on_short), 0) << "not running: no timer";

    // A library call that uses the service inside a program that uses it too.
    ASSERT_EQ(ntp_timers_init(), NTP_SUCCESS);
    ASSERT_EQ(ntp_timers_init(), NTP_SUCCESS);
    ASSERT_NE(ntp_timer_start(1, on_short), 0);
    EXPECT_EQ(ntp_timers_shutdown(), NTP_SUCCESS);
    EXPECT_TRUE(wait_until([] { return short_fired == 1; })) << "the first user's timers go on";

    // The last shutdown drops what is still armed; a new start begins empty.
    const int32_t dropped = ntp_timer_start(1, on_short);
    ASSERT_NE(dropped, 0);
    EXPECT_EQ(ntp_timers_shutdown(), NTP_SUCCESS);
    EXPECT_EQ(ntp_timer_start(1, on_short), 0);
    ASSERT_EQ(ntp_timers_init(), NTP_SUCCESS);
    const int32_t after = ntp_timer_start(1, on_long);
    EXPECT_NE(after, dropped) << "an id kept from before the restart names no new timer";
    ntp_timer_stop(after);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(short_fired, 1);
    EXPECT_EQ(ntp_timers_shutdown(), NTP_SUCCESS);
}

// The waiting thread's timers: handlers run on the thread inside
// ntp_wait_for_post, and only there.
std::atomic<std::thread::id> handler_thread{};
std::atomic<int32_t> waiting_own_id{0};

void on_due_post()
{
    handler_thread = std::this_thread::get_id();
    short_fired++;
    ntp_wait_post();
}

void on_slow_post()
{
    handler_running = true;
    std::this_thread::sleep_for(300ms);
    handler_done = true;
    ntp_wait_post();
}

void on_self_stop_post()
{
    ntp_wait_timer_stop(waiting_own_id); // its own handler: must not wait for itself
    short_fired++;
    ntp_wait_post();
}

class WaitingTimers : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_handlers();
        handler_thread = std::thread::id{};
    }
};

TEST_F(WaitingTimers, PostsAreCountedAndKeptForTheWait)
{
    // A report that came before the wait (on the thread of ntp_request_time)
    // is not lost: the wait returns at once, once per post.
    ntp_wait_post();
    ntp_wait_post();
    ntp_wait_for_post();
    ntp_wait_for_post();
    // A post from another thread ends a wait under way.
    std::thread poster([] {
        std::this_thread::sleep_for(100ms);
        ntp_wait_post();
    });
    ntp_wait_for_post();
    poster.join();
}

TEST_F(WaitingTimers, ATimerFiresOnTheWaitingThreadOnlyWhileItWaits)
{
    const int32_t id = ntp_wait_timer_start(1, on_due_post);
    ASSERT_NE(id, 0);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(short_fired, 0) << "no thread waited: nothing may run the handler";
    const auto before = Clock::now();
    ntp_wait_for_post(); // due already: runs it at once, and its post ends the wait
    EXPECT_LT(Clock::now() - before, 500ms);
    EXPECT_EQ(short_fired, 1);
    EXPECT_EQ(handler_thread.load(), std::this_thread::get_id());
    ntp_wait_timer_stop(id); // fired already: nothing to do

    // Armed while the thread waits: the wait wakes for it.
    std::thread arm([] {
        std::this_thread::sleep_for(100ms);
        ntp_wait_timer_start(1, on_due_post);
    });
    ntp_wait_for_post();
    arm.join();
    EXPECT_EQ(short_fired, 2);
}

TEST_F(WaitingTimers, AStopIsFinal)
{
    // Stopped before it is due: it never fires, however long the thread waits.
    const int32_t stopped = ntp_wait_timer_start(1, on_due_post);
    ASSERT_NE(stopped, 0);
    EXPECT_EQ(ntp_wait_timer_stop(stopped), 0);
    std::thread late([] {
        std::this_thread::sleep_for(1300ms);
        ntp_wait_post();
    });
    ntp_wait_for_post();
    late.join();
    EXPECT_EQ(short_fired, 0);

    // Stopped from another thread (the data thread, say) while its handler
    // runs on the waiting thread: the stop returns once the handler has.
    const int32_t slow = ntp_wait_timer_start(1, on_slow_post);
    ASSERT_NE(slow, 0);
    std::atomic<bool> stop_returned_after_handler{false};
    std::thread stopper([&] {
        if (!wait_until([] { return handler_running.load(); }))
            return;
        ntp_wait_timer_stop(slow);
        stop_returned_after_handler = handler_done.load();
    });
    ntp_wait_for_post();
    stopper.join();
    EXPECT_TRUE(stop_returned_after_handler);

    // Stopped from within its own handler: returns at once.
    waiting_own_id = ntp_wait_timer_start(1, on_self_stop_post);
    ASSERT_NE(waiting_own_id, 0);
    ntp_wait_for_post();
    EXPECT_EQ(short_fired, 1);
}

} // namespace
