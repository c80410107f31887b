/* Velnar NTP's ready timer service: one-shot timers on a thread of their own,
 * made to be the engine's start_timer and stop_timer for a host that has no
 * timer service of its own (a command-line program, a daemon):
 *
 *     NtpHostCallbacks callbacks = {ntp_timer_start, ntp_timer_stop, on_complete};
 *
 * ntp_timers_init before ntp_init, ntp_timers_shutdown after ntp_shutdown. */
#ifndef VELNAR_NTP_TIMERS_H
#define VELNAR_NTP_TIMERS_H

#include <stdint.h>

#include "ntp/ntp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the timer thread. Calls nest: the thread runs from the first
 * successful ntp_timers_init to the ntp_timers_shutdown that matches it, so a
 * library call that uses the service (ntp_query_time) and the program that
 * calls it can each start and stop it. NTP_SUCCESS, NTP_ERR_TIMER when no
 * thread could be started, or NTP_ERR_INVALID_PARAMETERS when called from a
 * timer handler. */
int32_t ntp_timers_init(void);

/* Ends one ntp_timers_init. The last one stops the thread: timers still armed
 * never fire, and a handler that is running is waited out. NTP_SUCCESS,
 * NTP_ERR_NOT_INITIALISED when the service is not running, or
 * NTP_ERR_INVALID_PARAMETERS when called from a timer handler (the thread
 * would wait for itself), which changes nothing. */
int32_t ntp_timers_shutdown(void);

/* Arms a timer that calls handler once, on the timer thread, after seconds.
 * Returns a non-zero id, or 0 when the service is not running, handler is
 * null, or seconds is not positive or its milliseconds do not fit 32 bits
 * (more than 4294967): the engine then refuses the request with
 * NTP_ERR_TIMER, "Timer allocation failed". Any thread. */
int32_t ntp_timer_start(int32_t seconds, NtpTimerHandler handler);

/* Stops a timer; a stop is final. Once this returns the handler does not run,
 * and a handler of this timer that is running is waited out, unless this is
 * called from the timer thread itself (from within a handler), where the
 * handler that runs is the caller. An id that has fired, was stopped or was
 * never given is ignored. Returns 0. Any thread. */
int32_t ntp_timer_stop(int32_t timer_id);

#ifdef __cplusplus
}
#endif

#endif
