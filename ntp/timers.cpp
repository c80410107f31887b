// The ready timer service: one thread that sleeps until the earliest armed
// timer is due and calls its handler with no lock held.
//
// Two locks. life_lock orders ntp_timers_init and ntp_timers_shutdown (the
// count of users, the thread's start and join); the timer thread never takes
// it, so a shutdown can join the thread while holding it. lock guards the
// timers themselves and is never held while a handler runs: a handler (the
// engine's ntp_timeout) goes on to on_complete, which may wait for a thread
// that is on its way into ntp_timer_stop.
#include "ntp/ntp_timers.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct Timer {
    int32_t id;
    std::chrono::steady_clock::time_point due;
    NtpTimerHandler handler;
};

struct TimerService {
    std::mutex life_lock;
    int users = 0; // ntp_timers_init calls not yet matched by a shutdown
    std::thread thread;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Timer> armed;
    // Ids go on counting across restarts, so an id kept from before a
    // shutdown never stops a timer armed after the next init.
    int32_t next_id = 1;
    int32_t firing_id = 0; // the timer whose handler runs now
    bool running = false;  // timers may be armed
    bool stop = false;     // the thread is to end
};

TimerService timers;

// Set on the timer thread: a stop from within a handler cannot wait for the
// handler, and a shutdown there would join the thread it runs on.
thread_local bool on_timer_thread = false;

void timer_thread()
{
    on_timer_thread = true;
    std::unique_lock lock(timers.lock);
    while (!timers.stop) {
        if (timers.armed.empty()) {
            timers.changed.wait(lock);
            continue;
        }
        auto next = timers.armed.begin();
        for (auto it = timers.armed.begin(); it != timers.armed.end(); ++it)
            if (it->due < next->due)
                next = it;
        // A copy: the wait reads its deadline again when it wakes, and a
        // timer armed meanwhile may have moved the vector's elements.
        const auto due = next->due;
        if (std::chrono::steady_clock::now() < due) {
            timers.changed.wait_until(lock, due);
            continue;
        }
        const Timer timer = *next;
        timers.armed.erase(next);
        timers.firing_id = timer.id;
        lock.unlock();
        timer.handler();
        lock.lock();
        timers.firing_id = 0;
        timers.changed.notify_all();
    }
}

} // namespace

extern "C" int32_t ntp_timers_init(void)
{
    if (on_timer_thread)
        return NTP_ERR_INVALID_PARAMETERS;
    std::lock_guard life(timers.life_lock);
    if (timers.users > 0) {
        ++timers.users;
        return NTP_SUCCESS;
    }
    {
        std::lock_guard lock(timers.lock);
        timers.armed.clear();
        timers.stop = false;
        timers.running = true;
    }
    try {
        timers.thread = std::thread(timer_thread);
    } catch (const std::system_error &) {
        std::lock_guard lock(timers.lock);
        timers.running = false;
        return NTP_ERR_TIMER;
    }
    timers.users = 1;
    return NTP_SUCCESS;
}

extern "C" int32_t ntp_timers_shutdown(void)
{
    if (on_timer_thread)
        return NTP_ERR_INVALID_PARAMETERS;
    std::lock_guard life(timers.life_lock);
    if (timers.users == 0)
        return NTP_ERR_NOT_INITIALISED;
    if (--timers.users > 0)
        return NTP_SUCCESS;
    {
        std::lock_guard lock(timers.lock);
        timers.running = false;
        timers.stop = true;
        timers.armed.clear();
        timers.changed.notify_all();
    }
    // A handler that is running finishes first.
    timers.thread.join();
    return NTP_SUCCESS;
}

extern "C" int32_t ntp_timer_start(int32_t seconds, NtpTimerHandler handler)
{
    if (seconds <= 0 || static_cast<int64_t>(seconds) * 1000 > UINT32_MAX || handler == nullptr)
        return 0;
    std::lock_guard lock(timers.lock);
    if (!timers.running)
        return 0;
    const int32_t id = timers.next_id;
    try {
        timers.armed.push_back({id, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), handler});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    timers.next_id = timers.next_id == INT32_MAX ? 1 : timers.next_id + 1;
    timers.changed.notify_all();
    return id;
}

extern "C" int32_t ntp_timer_stop(int32_t timer_id)
{
    // 0 is never a timer's id; it is also what firing_id holds while no
    // handler runs, so waiting for it to change would wait for the next one.
    if (timer_id == 0)
        return 0;
    std::unique_lock lock(timers.lock);
    std::erase_if(timers.armed, [timer_id](const Timer &t) { return t.id == timer_id; });
    // The lock is released while waiting, so the handler can finish.
    if (!on_timer_thread)
        timers.changed.wait(lock, [timer_id] { return timers.firing_id != timer_id; });
    return 0;
}
