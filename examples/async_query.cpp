// The asynchronous engine with the library's ready timers: the request runs
// on the library's threads, and its one report arrives in on_complete, which
// posts a copy to main and returns; it never waits there for main.
//   async_query SERVER
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "ntp/ntp.h"
#include "ntp/ntp_timers.h"

namespace {

std::mutex lock;
std::condition_variable posted;
bool done = false;
int32_t outcome = NTP_SUCCESS; // NTP_SUCCESS, the invalid reply's code, or NTP_ERR_NO_REPLY
NtpResult result{};

// On the socket layer's data thread, on the timer thread, or inside
// ntp_request_time; the result it points to is lent for the call only.
int32_t on_complete(int32_t, int32_t status, intptr_t value, intptr_t)
{
    std::lock_guard guard(lock);
    if (status == NTP_COMPLETE)
        result = *reinterpret_cast<const NtpResult *>(value);
    outcome = status == NTP_COMPLETE ? NTP_SUCCESS : status == NTP_INVALID_REPLY ? int32_t(value) : NTP_ERR_NO_REPLY;
    done = true;
    posted.notify_one();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return std::fprintf(stderr, "usage: %s SERVER\n", argv[0]), 2;
    NtpRequest request{};
    std::snprintf(request.server_name, sizeof request.server_name, "%s", argv[1]);
    request.timeout = 2;
    const NtpHostCallbacks callbacks{ntp_timer_start, ntp_timer_stop, on_complete};
    int32_t rc = ntp_timers_init();
    if (rc == NTP_SUCCESS && (rc = ntp_init(&callbacks)) == NTP_SUCCESS) {
        if ((rc = ntp_request_time(&request)) == NTP_SUCCESS) {
            std::unique_lock wait(lock);
            posted.wait(wait, [] { return done; });
            rc = outcome;
        }
        ntp_shutdown();
    }
    ntp_timers_shutdown();
    if (rc != NTP_SUCCESS)
        return std::printf("%s: %s (code %d)\n", argv[1], ntp_error_text(rc), int(rc)), 1;
    std::printf("offset %d s %d ms\n", int(result.offset_seconds), int(result.offset_ms));
    return 0;
}
