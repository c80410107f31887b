// The engine's host for the engine's tests: services that record every call
// (timers that never fire by themselves: a test runs one out by calling
// ntp_timeout, as the host's timer would), and the waits the tests share.
#ifndef VELNAR_TESTS_FAKE_HOST_H
#define VELNAR_TESTS_FAKE_HOST_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ntp/ntp.h"
#include "sockets/sock.h"

namespace fake_host {

using namespace std::chrono_literals;

// Generous: the machine may be loaded; waits end as soon as the event comes.
inline constexpr int WAIT_MS = 10000;
// How long to watch for something that must not happen.
inline constexpr auto QUIET = 300ms;

struct Reported {
    int32_t context;
    int32_t status;
    intptr_t value;
    intptr_t reserved;
    NtpResult result; // a copy, for NTP_COMPLETE
    std::string detail; // ntp_last_error_detail, read inside the report
};

// Host services that record every call. Timers never fire by themselves: a
// test runs out a timer by calling ntp_timeout, as the host's timer would.
struct FakeHost {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32_t> started_seconds;
    std::vector<int32_t> stopped_ids;
    std::vector<Reported> reports;
    std::vector<NtpTimerHandler> handlers;
    int32_t next_id = 100;
    bool refuse_timers = false;
    std::function<void()> inside_start_timer;          // runs before start_timer returns
    std::function<void(const Reported &)> inside_report; // runs inside on_complete

    void reset()
    {
        std::lock_guard guard(lock);
        started_seconds.clear();
        stopped_ids.clear();
        reports.clear();
        handlers.clear();
        refuse_timers = false;
        inside_start_timer = nullptr;
        inside_report = nullptr;
    }
    // A report of a request made inside another may already be on its way
    // on the data thread: the hook is set under the lock it is read under.
    void set_inside_report(std::function<void(const Reported &)> hook)
    {
        std::lock_guard guard(lock);
        inside_report = std::move(hook);
    }
    size_t report_count()
    {
        std::lock_guard guard(lock);
        return reports.size();
    }
    bool wait_reports(size_t n, int ms = WAIT_MS)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return reports.size() >= n; });
    }
    Reported report(size_t i)
    {
        std::lock_guard guard(lock);
        return reports.at(i);
    }
    std::vector<int32_t> stopped()
    {
        std::lock_guard guard(lock);
        return stopped_ids;
    }
    std::vector<int32_t> started()
    {
        std::lock_guard guard(lock);
        return started_seconds;
    }
    int32_t last_timer_id()
    {
        std::lock_guard guard(lock);
        return next_id - 1;
    }
};

inline FakeHost host;

inline int32_t fake_start_timer(int32_t seconds, NtpTimerHandler handler)
{
    std::function<void()> hook;
    int32_t id = 0;
    {
        std::lock_guard guard(host.lock);
        host.started_seconds.push_back(seconds);
        host.handlers.push_back(handler);
        hook = host.inside_start_timer;
        if (!host.refuse_timers)
            id = host.next_id++;
    }
    if (hook)
        hook();
    return id;
}

inline int32_t fake_stop_timer(int32_t id)
{
    std::lock_guard guard(host.lock);
    host.stopped_ids.push_back(id);
    return 0;
}

inline int32_t fake_on_complete(int32_t context, int32_t status, intptr_t value, intptr_t reserved)
{
    Reported r{context, status, value, reserved, {}, {}};
    if (status == NTP_COMPLETE)
        r.result = *reinterpret_cast<const NtpResult *>(value);
    char detail[NTP_ERROR_DETAIL_SIZE];
    ntp_last_error_detail(detail, sizeof detail);
    r.detail = detail;
    std::function<void(const Reported &)> hook;
    {
        std::lock_guard guard(host.lock);
        hook = host.inside_report;
    }
    if (hook)
        hook(r);
    std::lock_guard guard(host.lock);
    host.reports.push_back(r);
    host.changed.notify_all();
    return 0;
}

inline const NtpHostCallbacks fake_callbacks{fake_start_timer, fake_stop_timer, fake_on_complete};

inline int32_t socket_count()
{
    int32_t n = -1;
    sock_get_count(&n);
    return n;
}

inline bool wait_until(const std::function<bool()> &done, int ms = WAIT_MS)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace fake_host

#endif
