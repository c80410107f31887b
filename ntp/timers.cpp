// Velnar NTP's two timer services, over one kind of timer set: the ready
// timers, served by a thread of their own, and the waiting thread's timers,
// served by the host's own thread while it waits for a report
// (ntp_wait_for_post), so that a program that makes one request and ends
// starts, wakes and joins no timer thread.
//
// Each set's lock guards its timers and is never held while a handler runs:
// a handler (the engine's ntp_timeout) goes on to on_complete, which may wait
// for a thread that is on its way into a stop. The ready timers have a
// second lock, life_lock, that orders ntp_timers_init and
// ntp_timers_shutdown (the count of users, the thread's start and join); the
// timer thread never takes it, so a shutdown can join the thread while
// holding it.
#include "ntp/ntp_timers.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TimerClock = std::chrono::steady_clock;

struct Timer {
    int32_t id;
    TimerClock::time_point due;
    NtpTimerHandler handler;
};

class TimerSet;

// The set whose handlers this thread runs now, if any: a stop from within a
// handler cannot wait for the handler, and a shutdown of the ready timers
// there would join the thread it runs on.
thread_local const TimerSet *serving = nullptr;

class TimerSet {
public:
    explicit TimerSet(bool running) : running(running) {}

    std::mutex lock;
    std::condition_variable changed;
    bool running; // timers may be armed

    // Drops every armed timer and sets whether new ones may be armed.
    void reset(bool run)
    {
        std::lock_guard held(lock);
        armed.clear();
        running = run;
        changed.notify_all();
    }

    int32_t start(int32_t seconds, NtpTimerHandler handler)
    {
        if (seconds <= 0 || static_cast<int64_t>(seconds) * 1000 > UINT32_MAX || handler == nullptr)
            return 0;
        std::lock_guard held(lock);
        if (!running)
            return 0;
        const int32_t id = next_id;
        try {
            armed.push_back({id, TimerClock::now() + std::chrono::seconds(seconds), handler});
        } catch (const std::bad_alloc &) {
            return 0;
        }
        // Ids go on counting across restarts, so an id kept from before a
        // shutdown never stops a timer armed after the next init.
        next_id = next_id == INT32_MAX ? 1 : next_id + 1;
        changed.notify_all();
        return id;
    }

    int32_t stop(int32_t id)
    {
        // 0 is never a timer's id; it is also what firing_id holds while no
        // handler runs, so waiting for it to change would wait for the next one.
        if (id == 0)
            return 0;
        std::unique_lock held(lock);
        std::erase_if(armed, [id](const Timer &t) { return t.id == id; });
        // The lock is released while waiting, so the handler can finish.
        if (serving != this)
            changed.wait(held, [this, id] { return firing_id != id; });
        return 0;
    }

    // Runs each timer that comes due, its handler with the lock released,
    // until done() holds. Called with the lock held, through held.
    template <typename Done> void serve(std::unique_lock<std::mutex> &held, Done done)
    {
        const TimerSet *outer = std::exchange(serving, this);
        while (!done()) {
            if (armed.empty()) {
                changed.wait(held);
                continue;
            }
            auto next = armed.begin();
            for (auto it = armed.begin(); it != armed.end(); ++it)
                if (it->due < next->due)
                    next = it;
            // A copy: the wait reads its deadline again when it wakes, and a
            // timer armed meanwhile may have moved the vector's elements.
            const auto due = next->due;
            if (TimerClock::now() < due) {
                changed.wait_until(held, due);
                continue;
            }
            const Timer timer = *next;
            armed.erase(next);
            firing_id = timer.id;
            held.unlock();
            timer.handler();
            held.lock();
            firing_id = 0;
            changed.notify_all();
        }
        serving = outer;
    }

private:
    std::vector<Timer> armed;
    int32_t next_id = 1;
    int32_t firing_id = 0; // the timer whose handler runs now
};

struct ReadyTimers {
    std::mutex life_lock;
    int users = 0; // ntp_timers_init calls not yet matched by a shutdown
    std::thread thread;
    TimerSet set{false};
    bool stop = false; // the thread is to end; guarded by set.lock
};

ReadyTimers ready;

void timer_thread()
{
    std::unique_lock held(ready.set.lock);
    ready.set.serve(held, [] { return ready.stop; });
}

struct WaitingTimers {
    TimerSet set{true};
    uint64_t posts = 0; // ntp_wait_post calls not yet waited for; guarded by set.lock
};

WaitingTimers waiting;

} // namespace

extern "C" int32_t ntp_timers_init(void)
{
    if (serving == &ready.set)
        return NTP_ERR_INVALID_PARAMETERS;
    std::lock_guard life(ready.life_lock);
    if (ready.users > 0) {
        ++ready.users;
        return NTP_SUCCESS;
    }
    {
        std::lock_guard held(ready.set.lock);
        ready.stop = false;
    }
    ready.set.reset(true);
    try {
        ready.thread = std::thread(timer_thread);
    } catch (const std::system_error &) {
        ready.set.reset(false);
        return NTP_ERR_TIMER;
    }
    ready.users = 1;
    return NTP_SUCCESS;
}

extern "C" int32_t ntp_timers_shutdown(void)
{
    if (serving == &ready.set)
        return NTP_ERR_INVALID_PARAMETERS;
    std::lock_guard life(ready.life_lock);
    if (ready.users == 0)
        return NTP_ERR_NOT_INITIALISED;
    if (--ready.users > 0)
        return NTP_SUCCESS;
    {
        std::lock_guard held(ready.set.lock);
        ready.stop = true;
    }
    ready.set.reset(false);
    // A handler that is running finishes first.
    ready.thread.join();
    return NTP_SUCCESS;
}

extern "C" int32_t ntp_timer_start(int32_t seconds, NtpTimerHandler handler)
{
    return ready.set.start(seconds, handler);
}

extern "C" int32_t ntp_timer_stop(int32_t timer_id) { return ready.set.stop(timer_id); }

extern "C" int32_t ntp_wait_timer_start(int32_t seconds, NtpTimerHandler handler)
{
    return waiting.set.start(seconds, handler);
}

extern "C" int32_t ntp_wait_timer_stop(int32_t timer_id) { return waiting.set.stop(timer_id); }

extern "C" void ntp_wait_post(void)
{
    std::lock_guard held(waiting.set.lock);
    ++waiting.posts;
    waiting.set.changed.notify_all();
}

extern "C" void ntp_wait_for_post(void)
{
    std::unique_lock held(waiting.set.lock);
    waiting.set.serve(held, [] { return waiting.posts > 0; });
    --waiting.posts;
}
