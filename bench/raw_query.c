/* raw_query: what a program written by hand does for one SNTP request, as a
 * whole process beside ntp-query (bench/run.sh, part "process"): one socket,
 * one request with a random transmit value, one reply that must echo it,
 * the offset printed. Plain C on POSIX sockets, no threads.
 *   raw_query SERVER-ADDRESS      exit 0 with an answer, 1 without */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define NTP_UNIX_OFFSET 2208988800ull

static uint64_t ntp_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ((uint64_t)ts.tv_sec + NTP_UNIX_OFFSET) << 32 | (((uint64_t)ts.tv_nsec << 32) / 1000000000u);
}

static uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

static double seconds_between(uint64_t a, uint64_t b)
{
    return (double)(int64_t)(a - b) / 4294967296.0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: raw_query SERVER-ADDRESS\n");
        return 2;
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(123);
    if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) {
        fprintf(stderr, "raw_query: %s is no IPv4 address\n", argv[1]);
        return 2;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 1;

    uint8_t packet[48] = {0x0B};
    uint64_t transmit = 0;
    if (getrandom(&transmit, sizeof transmit, 0) != sizeof transmit)
        transmit = 1;
    memcpy(packet + 40, &transmit, sizeof transmit);
    const uint64_t t1 = ntp_now();
    if (sendto(s, packet, sizeof packet, 0, (struct sockaddr *)&server, sizeof server) != sizeof packet)
        return 1;

    for (;;) {
        struct pollfd wanted = {s, POLLIN, 0};
        if (poll(&wanted, 1, 5000) <= 0) {
            puts("No reply from NTP server");
            return 1;
        }
        uint8_t reply[2048];
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(s, reply, sizeof reply, 0, (struct sockaddr *)&from, &len);
        const uint64_t t4 = ntp_now();
        if (n == 48 && from.sin_addr.s_addr == server.sin_addr.s_addr && from.sin_port == server.sin_port &&
            memcmp(reply + 24, &transmit, sizeof transmit) == 0) {
            const uint64_t t2 = get64(reply + 32), t3 = get64(reply + 40);
            const double offset = (seconds_between(t2, t1) + seconds_between(t3, t4)) / 2.0;
            printf("offset %+.6f s\n", offset);
            close(s);
            return 0;
        }
    }
}
