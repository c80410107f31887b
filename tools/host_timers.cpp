/*
 * One background thread runs one-shot timers. host_start_timer adds a timer under the shared lock
 * and wakes the thread, which sleeps until the earliest due time, takes that timer out and calls
 * its handler with the lock released. host_stop_timer removes a timer and, from any other thread,
 * waits until its handler is no longer running. Timers fire only between start_timer_thread and
 * stop_timer_thread, which joins the thread.
 */
#include "tools/host_timers.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Timer {
    int32_t id;
    std::chrono::steady_clock::time_point due;
    NtpTimerHandler handler;
};

struct TimerService {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Timer> armed;
    int32_t next_id = 1;
    int32_t firing_id = 0; // the timer whose handler runs now
    bool stop = false;
    std::thread thread;
};

TimerService timers;

void timer_thread()
{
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
        // Copied before the erase, which invalidates `next`; the handler runs unlocked so it can
        // arm or stop timers itself.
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

int32_t host_start_timer(int32_t seconds, NtpTimerHandler handler)
{
    // Zero is the failure result and never an id; for example 4294968 s gives 4294968000 ms, above
    // UINT32_MAX, and is refused.
    if (seconds <= 0 || static_cast<int64_t>(seconds) * 1000 > UINT32_MAX || handler == nullptr)
        return 0;
    std::lock_guard lock(timers.lock);
    const int32_t id = timers.next_id;
    // Wrapping to 1 keeps 0 free, which firing_id uses for "none running".
    timers.next_id = timers.next_id == INT32_MAX ? 1 : timers.next_id + 1;
    timers.armed.push_back({id, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), handler});
    timers.changed.notify_all();
    return id;
}

int32_t host_stop_timer(int32_t id)
{
    std::unique_lock lock(timers.lock);
    std::erase_if(timers.armed, [id](const Timer &t) { return t.id == id; });
    // The lock is released while waiting, so the handler can finish.
    if (std::this_thread::get_id() != timers.thread.get_id())
        timers.changed.wait(lock, [id] { return timers.firing_id != id; });
    return 0;
}

void start_timer_thread()
{
    {
        std::lock_guard lock(timers.lock);
        timers.stop = false;
        timers.armed.clear();
    }
    timers.thread = std::thread(timer_thread);
}

void stop_timer_thread()
{
    {
        std::lock_guard lock(timers.lock);
        timers.stop = true;
        timers.changed.notify_all();
    }
    timers.thread.join();
}
