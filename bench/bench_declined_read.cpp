// What a datagram that waits while its read is declined costs: the CPU time
// the process spends per second of wall time while its main thread sleeps
// (the data thread's, since the listen thread idles), with receiving switched
// off and with a buffer provider that gives no buffer, beside an idle record
// as the baseline; and how soon the datagram is read once its read is allowed
// again.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "sockets/sock.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ROUNDS = 3;
constexpr auto WATCHED = 1s;

char buffer[2048];
std::atomic<bool> give_buffer{true};
std::atomic<int> data_events{0};
std::atomic<Clock::rep> data_at{0};

void *provider(void *, int32_t size)
{
    return give_buffer && size <= static_cast<int32_t>(sizeof buffer) ? buffer : nullptr;
}

intptr_t handler(void *, int32_t event, intptr_t, intptr_t, intptr_t)
{
    if (event == SK_EVENT_DATA) {
        data_at = Clock::now().time_since_epoch().count();
        data_events++;
    }
    return 0;
}

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

enum class Hold { None, ReceiveOff, NoBuffer };

struct Figure {
    double cpu_ms_per_s;
    double resume_us; // -1: not measured or the datagram never came
};

Figure measure(Hold hold)
{
    SocketInit sInit{provider};
    give_buffer = true;
    data_events = 0;
    if (sock_init(&sInit) != SK_OK) {
        std::fprintf(stderr, "sock_init failed\n");
        return {-1, -1};
    }
    SocketRecord *sender = nullptr, *receiver = nullptr;
    sock_open_udp(nullptr, 0, handler, &sender);
    sock_open_udp(nullptr, 0, handler, &receiver);
    uint32_t address = 0;
    uint16_t port = 0;
    sock_get_local_address(receiver, &address, &port);

    if (hold == Hold::ReceiveOff)
        sock_enable_receive(receiver, 0);
    if (hold == Hold::NoBuffer)
        give_buffer = false;
    if (hold != Hold::None)
        sock_send_to(sender, sock_inet_addr("127.0.0.1"), port, "held", 4);
    std::this_thread::sleep_for(100ms);

    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(WATCHED);
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();

    Figure figure{cpu / wall * 1000.0, -1};
    if (hold != Hold::None) {
        const auto allowed = Clock::now();
        if (hold == Hold::ReceiveOff)
            sock_enable_receive(receiver, 1);
        else
            give_buffer = true;
        while (data_events == 0 && Clock::now() - allowed < 2s)
            std::this_thread::yield();
        if (data_events > 0)
            figure.resume_us =
                std::chrono::duration<double, std::micro>(Clock::duration(data_at.load()) - allowed.time_since_epoch())
                    .count();
    }
    sock_shutdown();
    return figure;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const std::pair<const char *, Hold> cases[] = {
        {"idle record (baseline)", Hold::None},
        {"datagram waiting, receive off", Hold::ReceiveOff},
        {"datagram waiting, no buffer", Hold::NoBuffer},
    };
    std::printf("data thread while a read is declined (median of %d rounds of %lld ms)\n", ROUNDS,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(WATCHED).count()));
    for (const auto &[name, hold] : cases) {
        std::vector<double> cpu, resume;
        for (int i = 0; i < ROUNDS; ++i) {
            const Figure f = measure(hold);
            cpu.push_back(f.cpu_ms_per_s);
            resume.push_back(f.resume_us);
        }
        std::printf("  %-32s %8.2f ms CPU per s", name, median(cpu));
        if (hold != Hold::None)
            std::printf("   read %8.0f us after it is allowed", median(resume));
        std::printf("\n");
    }
    return 0;
}
