// One-shot timers on a thread of their own: the engine's start_timer and
// stop_timer for a host without a timer service of its own (ntp-query).
#ifndef VELNAR_TOOLS_HOST_TIMERS_H
#define VELNAR_TOOLS_HOST_TIMERS_H

#include <cstdint>

#include "ntp/ntp.h"

// Starts and stops the timer thread; timers still armed at the stop never fire.
void start_timer_thread();
void stop_timer_thread();

// A timer that calls handler once, on the timer thread, after seconds. A
// timeout that is not positive, or whose milliseconds do not fit 32 bits, is
// refused with 0: the request then fails with "Timer allocation failed".
int32_t host_start_timer(int32_t seconds, NtpTimerHandler handler);
// Once this returns the timer does not fire; a handler of it that is running
// on the timer thread is waited out (unless this is called from there).
int32_t host_stop_timer(int32_t id);

#endif
