/* The time in one call: asks an NTP server with ntp_query_time, which runs
 * the whole request (engine, timers, wait) and returns when it has ended.
 *   query_time SERVER [LOCALPORT [TIMEOUT]]
 * Prints the server's time and what to add to this clock to match it. */
#include <stdio.h>
#include <stdlib.h>

#include "ntp/ntp.h"

int main(int argc, char **argv)
{
    NtpResult result;
    int32_t rc;
    uint16_t local_port = 0; /* 0: any free port */
    int32_t timeout = 0;     /* 0: NTP_DEFAULT_TIMEOUT, 5 seconds */

    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s SERVER [LOCALPORT [TIMEOUT]]\n", argv[0]);
        return 2;
    }
    if (argc > 2)
        local_port = (uint16_t)atoi(argv[2]);
    if (argc > 3)
        timeout = atoi(argv[3]);

    rc = ntp_query_time(argv[1], local_port, timeout, &result);
    if (rc != NTP_SUCCESS) {
        /* An invalid reply, no reply, or a request that could not be made. */
        printf("%s: %s (code %d)\n", argv[1], ntp_error_text(rc), (int)rc);
        return 1;
    }
    printf("server time %04d-%02d-%02d %02d:%02d:%02d.%03d UTC\n", result.t3_time.wYear, result.t3_time.wMonth,
           result.t3_time.wDay, result.t3_time.wHour, result.t3_time.wMinute, result.t3_time.wSecond,
           result.t3_time.wMilliseconds);
    printf("offset %d s %d ms\n", (int)result.offset_seconds, (int)result.offset_ms);
    return 0;
}
