// A clock that tests set by hand: while a FakeClock lives, every clock reading
// of the library returns the times queued on it (the last one repeats).
#ifndef VELNAR_TESTS_FAKE_CLOCK_H
#define VELNAR_TESTS_FAKE_CLOCK_H

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/platform.h"

class FakeClock {
public:
    FakeClock() { previous_ = plat_set_clock_reader(&FakeClock::read); instance() = this; }
    ~FakeClock() { plat_set_clock_reader(previous_); instance() = nullptr; }
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    // Queues readings, answered in order; the last one is repeated.
    void push(const SYSTEMTIME &st) { std::lock_guard lock(mutex_); readings_.push_back(st); }
    void set(const SYSTEMTIME &st) { std::lock_guard lock(mutex_); readings_.assign(1, st); }
    int reads() const { std::lock_guard lock(mutex_); return reads_; }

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

    mutable std::mutex mutex_;
    std::deque<SYSTEMTIME> readings_;
    int reads_ = 0;
    PlatClockReader previous_ = nullptr;
};

#endif
