// async_query SERVER: the asynchronous engine with the library's ready timers.
// The request runs on the library's threads, and its one report arrives in
// on_complete, which posts a copy to main and returns, never waiting there for
// main. The report module words the outcome as ntp-query does.
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "ntp/ntp.h"
#include "ntp/ntp_timers.h"
#include "report/ntp_report.h"

static std::mutex lock;
static std::condition_variable posted;
static int32_t status = -1; // the report's status, once it has come
static intptr_t value = 0;  // NTP_INVALID_REPLY: the failed check's code
static NtpResult result{};

// On a library thread, or inside ntp_request_time; the result is lent for the call only.
static int32_t on_complete(int32_t, int32_t s, intptr_t v, intptr_t)
{
    std::lock_guard guard(lock);
    if (s == NTP_COMPLETE)
        result = *reinterpret_cast<const NtpResult *>(v);
    status = s, value = v;
    posted.notify_one();
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return std::fprintf(stderr, "usage: %s SERVER\n", argv[0]), 2;
    NtpRequest request{};
    std::snprintf(request.server_name, sizeof request.server_name, "%s", argv[1]);
    request.timeout = 2;
    const NtpHostCallbacks callbacks{ntp_timer_start, ntp_timer_stop, on_complete};
    NtpKissInfo kiss{}; // a Kiss-o'-Death that ended the request or stopped it
    int32_t rc = ntp_timers_init();
    if (rc == NTP_SUCCESS && (rc = ntp_init(&callbacks)) == NTP_SUCCESS) {
        if ((rc = ntp_request_time(&request)) == NTP_SUCCESS) {
            std::unique_lock wait(lock);
            posted.wait(wait, [] { return status >= 0; });
        }
        ntp_last_kiss(&kiss);
        ntp_shutdown();
    }
    ntp_timers_shutdown();
    char text[NTP_REPORT_STATUS_SIZE];
    if (rc != NTP_SUCCESS) // not sent, and no report follows
        ntp_report_refusal(rc, &kiss, text, sizeof text);
    else
        ntp_report_status(status, value, &result, &kiss, text, sizeof text);
    std::printf("%s: %s\n", argv[1], text);
    if (status != NTP_COMPLETE) // refused, an invalid reply or no reply
        return 1;
    std::printf("offset %d s %d ms\n", int(result.offset_seconds), int(result.offset_ms));
    return 0;
}
