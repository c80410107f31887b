// ntp_query_time: the engine's whole host in one blocking call. The waiting
// thread's timers time the request on the caller's thread, which waits
// anyway, so no timer thread is started for it; the report arrives on the
// socket layer's data thread, or on the caller's thread (from the timer,
// or before ntp_request_time returns), and is posted (a copy of the result)
// to the waiting caller, so no library thread ever waits for it.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"
#include "ntp/ntp_timers.h"

namespace {

struct QueryState {
    // Held for the whole call: one query at a time, so a second caller is
    // refused instead of sharing the engine and this mailbox.
    std::mutex call_lock;

    std::mutex lock;
    int32_t context = 0; // the running query's; a report with another is not its own
    bool done = false;
    int32_t code = NTP_SUCCESS;
    NtpResult result{};

    // The kisses of every call so far (under call_lock): each call's engine
    // starts with them and hands them on, so a server that sent DENY or RSTR
    // is never asked again by this process and one that sent RATE not before
    // its back-off has passed (RFC 5905 section 7.4), however often the
    // caller calls.
    NtpKissTable kisses{};
};

QueryState query;

int32_t on_query_complete(int32_t context, int32_t status, intptr_t value, intptr_t)
{
    std::lock_guard lock(query.lock);
    if (context != query.context || query.done)
        return 0;
    switch (status) {
    case NTP_COMPLETE:
        query.code = NTP_SUCCESS;
        query.result = *reinterpret_cast<const NtpResult *>(value);
        break;
    case NTP_INVALID_REPLY:
    case NTP_REQUEST_FAILED: // an NTS request's; this call makes plain ones
        query.code = static_cast<int32_t>(value);
        break;
    default:
        query.code = NTP_ERR_NO_REPLY;
        break;
    }
    query.done = true;
    ntp_wait_post();
    return 0;
}

// Runs the request on an engine started for it; returns its outcome.
int32_t run_request(const NtpRequest &request, NtpResult *result)
{
    const NtpHostCallbacks callbacks{ntp_wait_timer_start, ntp_wait_timer_stop, on_query_complete};
    int32_t rc = ntp_init(&callbacks);
    if (rc != NTP_SUCCESS)
        return rc;
    ntp_kisses_restore(query.kisses);
    rc = ntp_request_time(&request);
    if (rc == NTP_SUCCESS) {
        // Exactly one report follows an accepted request: the reply's or,
        // at the latest, the timeout's, which this wait runs.
        ntp_wait_for_post();
        std::lock_guard lock(query.lock);
        rc = query.code;
        if (rc == NTP_SUCCESS)
            *result = query.result;
    }
    ntp_kisses_save(&query.kisses);
    ntp_shutdown();
    return rc;
}

} // namespace

extern "C" int32_t ntp_query_time(const char *server, uint16_t local_port, int32_t timeout_seconds,
                                  NtpResult *result)
{
    NtpRequest request{};
    if (server == nullptr || result == nullptr || std::strlen(server) >= sizeof request.server_name)
        return NTP_ERR_INVALID_PARAMETERS;
    std::memcpy(request.server_name, server, std::strlen(server) + 1);
    request.local_port = local_port;
    request.timeout = timeout_seconds;

    std::unique_lock call(query.call_lock, std::try_to_lock);
    if (!call.owns_lock())
        return NTP_ERR_ALREADY_INITIALISED;
    {
        std::lock_guard lock(query.lock);
        query.context = query.context == INT32_MAX ? 1 : query.context + 1;
        query.done = false;
        request.context = query.context;
    }
    return run_request(request, result);
}
