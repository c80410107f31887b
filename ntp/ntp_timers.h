/* Velnar NTP's timer services, made to be the engine's start_timer and
 * stop_timer for a host that has no timer service of its own. Two kinds:
 *
 * The ready timers: one-shot timers on a thread of their own, for a host
 * whose threads do not wait for the report (a daemon, a program with an
 * event loop of its own):
 *
 *     NtpHostCallbacks callbacks = {ntp_timer_start, ntp_timer_stop, on_complete};
 *
 * ntp_timers_init before ntp_init, ntp_timers_shutdown after ntp_shutdown.
 *
 * The waiting thread's timers: for a host with a thread that, after each
 * accepted ntp_request_time, waits for that request's report anyway (a
 * command-line program, ntp_query_time). A timer's handler runs on that
 * thread, inside ntp_wait_for_post, once its time has come, so no timer
 * thread is started, woken or joined; a program that makes one request and
 * ends would spend more time on that thread than on the request:
 *
 *     NtpHostCallbacks callbacks = {ntp_wait_timer_start, ntp_wait_timer_stop, on_complete};
 *     ...
 *     if (ntp_request_time(&request) == NTP_SUCCESS)
 *         ntp_wait_for_post();    // on_complete keeps what it needs, then calls ntp_wait_post()
 *
 * They need no init or shutdown. One thread at a time may wait. */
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

/* Arms a waiting thread's timer that calls handler once, after seconds, on
 * the thread then inside ntp_wait_for_post (at once when that thread next
 * waits, if none waits when the time comes). The same ids and refusals as
 * ntp_timer_start; refused only for its arguments or when out of memory.
 * Any thread. */
int32_t ntp_wait_timer_start(int32_t seconds, NtpTimerHandler handler);

/* Stops a waiting thread's timer, finally, as ntp_timer_stop does: a handler
 * of this timer that is running is waited out, unless this is called from
 * within a handler on the waiting thread. Returns 0. Any thread. */
int32_t ntp_wait_timer_stop(int32_t timer_id);

/* Tells the waiting thread that a report has come: the one ntp_wait_for_post
 * that waits for it returns. Call it from on_complete once you have kept what
 * you need (a copy of the result). A post made before the wait (a report on
 * the thread of ntp_request_time, before that call returned) is kept for it.
 * Any thread. */
void ntp_wait_post(void);

/* Waits for one ntp_wait_post, running the waiting thread's timers that come
 * due meanwhile on this thread, their handlers with no lock of the library's
 * held (the engine's ntp_timeout then calls on_complete here, which posts).
 * Call it once per report: after each request that ntp_request_time
 * accepted, which ends in exactly one report. */
void ntp_wait_for_post(void);

#ifdef __cplusplus
}
#endif

#endif
