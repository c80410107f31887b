// How soon a closed UDP socket's port is free again: the time from sock_close
// until a plain socket can bind the port; and whether a new request on the
// same local port made right after ntp_abort is accepted (ntp.h promises that
// it may be made at once), with how long that call takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "ntp/ntp.h"
#include "sockets/sock.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ROUNDS = 200;
constexpr auto SETTLE = 5ms;

char buffer[2048];
void *provider(void *, int32_t) { return buffer; }
intptr_t ignore(void *, int32_t, intptr_t, intptr_t, intptr_t) { return 0; }

bool can_bind(uint16_t port)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(s);
    return bound;
}

uint16_t free_port()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

struct Spread {
    double median, p90, max;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 9 / 10], values.back()};
}

void close_to_closed()
{
    SocketInit sInit{provider};
    sock_init(&sInit);
    std::vector<double> micros;
    for (int i = 0; i < ROUNDS; ++i) {
        SocketRecord *record = nullptr;
        sock_open_udp(nullptr, 0, ignore, &record);
        uint32_t address = 0;
        uint16_t port = 0;
        sock_get_local_address(record, &address, &port);
        // Open a while, as a request's socket is: the data thread waits in
        // its select again.
        std::this_thread::sleep_for(SETTLE);
        const auto start = Clock::now();
        sock_close(record);
        while (!can_bind(port) && Clock::now() - start < 1s) {
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    sock_shutdown();
    const Spread s = spread(micros);
    std::printf("sock_close until the port can be bound again (%d rounds)\n", ROUNDS);
    std::printf("  median %9.1f us   p90 %9.1f us   max %9.1f us\n", s.median, s.p90, s.max);
}

int32_t next_timer = 1;
int32_t start_timer(int32_t, NtpTimerHandler) { return next_timer++; }
int32_t stop_timer(int32_t) { return 0; }
int32_t on_complete(int32_t, int32_t, intptr_t, intptr_t) { return 0; }

void same_port_after_abort()
{
    const NtpHostCallbacks callbacks{start_timer, stop_timer, on_complete};
    if (ntp_init(&callbacks) != NTP_SUCCESS) {
        std::fprintf(stderr, "ntp_init failed\n");
        return;
    }
    // A port that is free now; nothing answers on 127.0.0.1:123.
    const uint16_t port = free_port();

    NtpRequest request{};
    std::snprintf(request.server_ip, sizeof request.server_ip, "127.0.0.1");
    request.local_port = port;
    int accepted = 0, made = 0;
    std::vector<double> micros;
    for (int i = 0; i < ROUNDS; ++i) {
        // Each round starts with the port free, whatever the last one left.
        while (!can_bind(port))
            std::this_thread::sleep_for(1ms);
        if (ntp_request_time(&request) != NTP_SUCCESS)
            continue;
        made++;
        std::this_thread::sleep_for(SETTLE);
        ntp_abort();
        const auto start = Clock::now();
        const int32_t rc = ntp_request_time(&request);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (rc == NTP_SUCCESS) {
            accepted++;
            ntp_abort();
        }
    }
    ntp_shutdown();
    std::printf("new request on the same local port right after ntp_abort (%d rounds)\n", made);
    if (micros.empty())
        return;
    const Spread s = spread(micros);
    std::printf("  accepted %d of %d   call took median %7.1f us   p90 %7.1f us   max %7.1f us\n", accepted, made,
                s.median, s.p90, s.max);
}

} // namespace

int main()
{
    close_to_closed();
    same_port_after_abort();
    return 0;
}
