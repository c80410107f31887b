// A clock that tests set by hand: while a FakeClock lives, every clock reading
// of the library returns the times queued on it (the last one repeats), every
// setting of the clock is recorded instead of reaching the system, and the
// local time is whatever the test says.
#ifndef VELNAR_TESTS_FAKE_CLOCK_H
#define VELNAR_TESTS_FAKE_CLOCK_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/platform.h"

class FakeClock {
public:
    FakeClock()
    {
        previous_instance_ = instance();
        instance() = this;
        previous_reader_ = plat_set_clock_reader(&FakeClock::read);
        previous_local_reader_ = plat_set_local_clock_reader(&FakeClock::read_local);
        previous_setter_ = plat_set_clock_setter(&FakeClock::write);
    }
    ~FakeClock()
    {
        plat_set_clock_reader(previous_reader_);
        plat_set_local_clock_reader(previous_local_reader_);
        plat_set_clock_setter(previous_setter_);
        instance() = previous_instance_; // an outer FakeClock answers again
    }
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    // Queues readings, answered in order; the last one is repeated.
    void push(const SYSTEMTIME &st) { std::lock_guard lock(mutex_); readings_.push_back(st); }
    void set(const SYSTEMTIME &st) { std::lock_guard lock(mutex_); readings_.assign(1, st); }
    int reads() const { std::lock_guard lock(mutex_); return reads_; }

    void set_local(const SYSTEMTIME &st) { std::lock_guard lock(mutex_); local_ = st; }

    // Every time handed to plat_set_system_time, accepted or not. An accepted
    // one becomes the clock's reading from then on, as a real clock would.
    std::vector<SYSTEMTIME> sets() const { std::lock_guard lock(mutex_); return sets_; }
    // From now on refuse every setting with this platform error number (0:
    // accept again).
    void refuse_with(int32_t error) { std::lock_guard lock(mutex_); refusal_ = error; }

    static SYSTEMTIME make(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms)
    {
        SYSTEMTIME st{};
        st.wYear = y; st.wMonth = mo; st.wDay = d;
        st.wHour = h; st.wMinute = mi; st.wSecond = s; st.wMilliseconds = ms;
        return st;
    }

private:
    static FakeClock *&instance() { static FakeClock *p = nullptr; return p; }
    static void read(SYSTEMTIME *st)
    {
        FakeClock *self = instance();
        std::lock_guard lock(self->mutex_);
        ++self->reads_;
        if (self->readings_.empty()) { *st = SYSTEMTIME{}; return; }
        *st = self->readings_.front();
        if (self->readings_.size() > 1) self->readings_.pop_front();
    }
    static void read_local(SYSTEMTIME *st)
    {
        FakeClock *self = instance();
        std::lock_guard lock(self->mutex_);
        *st = self->local_;
    }
    static int write(const SYSTEMTIME *st, int32_t *error)
    {
        FakeClock *self = instance();
        std::lock_guard lock(self->mutex_);
        self->sets_.push_back(*st);
        if (self->refusal_ != 0) { *error = self->refusal_; return 0; }
        self->readings_.assign(1, *st);
        return 1;
    }

    mutable std::mutex mutex_;
    std::deque<SYSTEMTIME> readings_;
    int reads_ = 0;
    SYSTEMTIME local_{};
    std::vector<SYSTEMTIME> sets_;
    int32_t refusal_ = 0;
    PlatClockReader previous_reader_ = nullptr;
    PlatClockReader previous_local_reader_ = nullptr;
    PlatClockSetter previous_setter_ = nullptr;
    FakeClock *previous_instance_ = nullptr;
};

// A monotonic clock that moves only when the test moves it: while a
// FakeMonotonicClock lives, plat_monotonic_ms answers its reading, so a test
// runs out a back-off of an hour without waiting.
class FakeMonotonicClock {
public:
    explicit FakeMonotonicClock(uint64_t start_ms = 1000000)
    {
        now() = start_ms;
        previous_ = plat_set_monotonic_reader(&FakeMonotonicClock::read);
    }
    ~FakeMonotonicClock() { plat_set_monotonic_reader(previous_); }
    FakeMonotonicClock(const FakeMonotonicClock &) = delete;
    FakeMonotonicClock &operator=(const FakeMonotonicClock &) = delete;

    void advance(uint64_t ms) { now() += ms; }
    uint64_t ms() const { return now().load(); }

private:
    static std::atomic<uint64_t> &now() { static std::atomic<uint64_t> value{0}; return value; }
    static uint64_t read() { return now().load(); }

    PlatMonotonicReader previous_ = nullptr;
};

#endif
