// The end-to-end figures, each measured side by side with a plain client or
// a plain loop in the same run, on loopback inside the benchmark's private
// network namespace:
//   latency   ntp_request_time -> on_complete against chronyd on 127.0.0.1,
//             beside a raw client doing the same work (fresh socket, bind,
//             send, blocking receive) and a bare round trip on one socket;
//             with everything on one core, and with the threads free to run
//             on either core
//   nts CA    the same for an NTS request with cookies in hand and for one
//             that runs key establishment first (chronyd as NTS server on
//             127.0.0.1:4460, its test CA in the file CA), beside a plain
//             request of the engine
//   waiting   how often the library's threads wake while a request waits
//             for a server that never answers
//   accuracy  the offset reported against a server whose clock runs a known
//             (random) offset from ours, beside a raw client's on the same
//             run; also with a host whose start_timer takes 2 ms, and with a
//             CPU-burning process on every core
//   descriptors  requests against chronyd from a process that holds 5,000
//             descriptors (select's bitmap ends at 1024)
//   drain     50,000 queued 64-byte datagrams read through the socket layer,
//             beside a raw recvfrom loop
//   allocs    heap allocations per request, per record opened, per datagram
//   rss CMD   peak resident memory of a whole process (for ntp-query and
//             ntpdig), the median of several runs
// Each figure ends in one line "FIGURE name: ... ratio R (goal ...): met".
// bench/run.sh starts chronyd and runs them; the goals live here, never in
// the tests.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ntp/ntp.h"
#include "sockets/sock.h"

// Every heap allocation of the process is counted: the engine must make
// none, the socket layer only when it opens a record.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
static std::atomic<uint64_t> allocations{0};
extern "C" void *malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t NTP_UNIX_OFFSET = 2208988800ull; // seconds from 1900 to 1970

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? NAN : sum / static_cast<double>(values.size());
}

const char *verdict(bool met) { return met ? "met" : "NOT met"; }

// The real UTC clock as an NTP timestamp, to the nanosecond's fraction.
uint64_t ntp_now(int64_t shift_ns = 0)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t ns = static_cast<int64_t>(ts.tv_nsec) + shift_ns % 1000000000;
    int64_t sec = static_cast<int64_t>(ts.tv_sec) + shift_ns / 1000000000 + ns / 1000000000;
    int64_t rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        sec -= 1;
    }
    const uint64_t fraction = (static_cast<uint64_t>(rest) << 32) / 1000000000u;
    return (static_cast<uint64_t>(sec) + NTP_UNIX_OFFSET) << 32 | fraction;
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
}

// The offset ((T2 - T1) + (T3 - T4)) / 2 in seconds, and its split into whole
// seconds and milliseconds as the engine reports it, read back as seconds.
double offset_of(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4)
{
    return (ntp_timestamp_diff(t2, t1) + ntp_timestamp_diff(t3, t4)) / 2.0;
}

double split_to_ms(double offset)
{
    double whole = 0;
    const double frac = std::modf(offset, &whole);
    return whole + std::round(frac * 1000.0) / 1000.0;
}

// ---------------------------------------------------------------------------
// A raw client: what an application would write by hand for one request.

struct RawExchange {
    bool answered = false;
    uint64_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;
};

RawExchange raw_request(const char *server)
{
    RawExchange x;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return x;
    sockaddr_in local = ipv4("0.0.0.0", 0);
    timeval limit{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
        uint8_t packet[48] = {0x0B};
        uint64_t transmit = 0;
        if (getrandom(&transmit, sizeof transmit, 0) != sizeof transmit)
            transmit = 1;
        put64(packet + 40, transmit);
        sockaddr_in to = ipv4(server, 123);
        x.t1 = ntp_now();
        sendto(s, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        uint8_t reply[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(s, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                break;
            const uint64_t t4 = ntp_now();
            if (n == 48 && from.sin_addr.s_addr == to.sin_addr.s_addr && from.sin_port == htons(123) &&
                get64(reply + 24) == transmit) {
                x.answered = true;
                x.t4 = t4;
                x.t2 = get64(reply + 32);
                x.t3 = get64(reply + 40);
                break;
            }
        }
    }
    close(s);
    return x;
}

// ---------------------------------------------------------------------------
// The engine's host: timers that never fire (or start slowly), a report
// that records when on_complete was entered and what it carried.

struct Host {
    std::mutex lock;
    std::condition_variable done;
    bool reported = false;
    Clock::time_point at;
    int32_t status = -1;
    NtpResult result{};
    std::atomic<int> start_timer_sleep_us{0};
    int32_t next_timer = 1;
};

Host host;

int32_t host_start_timer(int32_t, NtpTimerHandler)
{
    if (int us = host.start_timer_sleep_us.load(); us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    return host.next_timer++;
}

int32_t host_stop_timer(int32_t) { return 0; }

int32_t host_on_complete(int32_t, int32_t status, intptr_t value, intptr_t)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard guard(host.lock);
    host.at = now;
    host.status = status;
    if (status == NTP_COMPLETE)
        host.result = *reinterpret_cast<const NtpResult *>(value);
    host.reported = true;
    host.done.notify_one();
    return 0;
}

const NtpHostCallbacks callbacks{host_start_timer, host_stop_timer, host_on_complete};

struct EngineExchange {
    bool answered = false;
    double us = 0;
    double call_us = 0; // within ntp_request_time
    NtpResult result{};
};

EngineExchange engine_request(const NtpRequest &request)
{
    EngineExchange x;
    {
        std::lock_guard guard(host.lock);
        host.reported = false;
    }
    const Clock::time_point start = Clock::now();
    if (ntp_request_time(&request) != NTP_SUCCESS)
        return x;
    x.call_us = micros(Clock::now() - start);
    std::unique_lock guard(host.lock);
    if (!host.done.wait_for(guard, 1s, [] { return host.reported; })) {
        guard.unlock();
        ntp_abort();
        return x;
    }
    x.answered = host.status == NTP_COMPLETE;
    x.us = micros(host.at - start);
    x.result = host.result;
    return x;
}

EngineExchange engine_request(const char *server)
{
    NtpRequest request{};
    std::snprintf(request.server_ip, sizeof request.server_ip, "%s", server);
    return engine_request(request);
}

bool start_engine()
{
    if (ntp_init(&callbacks) != NTP_SUCCESS) {
        std::fprintf(stderr, "ntp_init failed\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

// Lets the threads of this process and chronyd finish what an exchange left
// them before the next exchange is timed. On one core this thread must give
// the core up for that; on two it keeps its core busy, as a program running
// would, while the other core finishes (waking an idle core of a virtual
// machine costs tens of microseconds, which would fall to whichever thread
// the scheduler puts there).
void let_threads_finish(bool pinned)
{
    const auto pause = std::chrono::microseconds(300);
    if (pinned) {
        std::this_thread::sleep_for(pause);
        return;
    }
    const Clock::time_point until = Clock::now() + pause;
    while (Clock::now() < until) {
    }
}

// pinned: the caller has put this process and chronyd on one core. Both
// clients are then measured without the wake-up of a thread on the other
// core, which on a two-core virtual machine costs tens of microseconds and
// falls to one client or the other as the scheduler places the threads.
int latency(int rounds, bool pinned)
{
    if (!start_engine())
        return 1;
    const int bare = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server = ipv4("127.0.0.1", 123);
    connect(bare, reinterpret_cast<sockaddr *>(&server), sizeof server);
    timeval limit{1, 0};
    setsockopt(bare, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::vector<double> engine_us, call_us, raw_us, bare_us;
    int lost = 0;
    const int warmup = rounds / 20;
    for (int i = 0; i < warmup + rounds; i++) {
        const EngineExchange e = engine_request("127.0.0.1");
        // The engine's data thread still closes the request's socket (and
        // makes the next one's) after on_complete: work left over from one
        // client would otherwise be charged to the next client's exchange.
        let_threads_finish(pinned);

        const Clock::time_point raw_start = Clock::now();
        const RawExchange r = raw_request("127.0.0.1");
        const double raw = micros(Clock::now() - raw_start);
        let_threads_finish(pinned);

        uint8_t packet[48] = {0x0B}, reply[2048];
        const Clock::time_point bare_start = Clock::now();
        send(bare, packet, sizeof packet, 0);
        const bool bare_answered = recv(bare, reply, sizeof reply, 0) > 0;
        const double round_trip = micros(Clock::now() - bare_start);
        let_threads_finish(pinned);

        if (!e.answered || !r.answered || !bare_answered) {
            lost++;
            continue;
        }
        if (i < warmup)
            continue;
        engine_us.push_back(e.us);
        call_us.push_back(e.call_us);
        raw_us.push_back(raw);
        bare_us.push_back(round_trip);
    }
    close(bare);
    ntp_shutdown();
    if (engine_us.empty()) {
        std::printf("FIGURE latency: no answers from chronyd on 127.0.0.1\n");
        return 1;
    }
    const double e50 = percentile(engine_us, 0.5), e90 = percentile(engine_us, 0.9);
    const double r50 = percentile(raw_us, 0.5), r90 = percentile(raw_us, 0.9);
    const double b50 = percentile(bare_us, 0.5), b90 = percentile(bare_us, 0.9);
    std::printf("request -> on_complete against chronyd, %s, %zu rounds interleaved (%d lost)\n",
                pinned ? "all on one core" : "threads where the scheduler puts them", engine_us.size(), lost);
    std::printf("  engine      median %7.1f us   p90 %7.1f us\n", e50, e90);
    std::printf("  of which ntp_request_time   %7.1f us   p90 %7.1f us\n", percentile(call_us, 0.5),
                percentile(call_us, 0.9));
    std::printf("  raw client  median %7.1f us   p90 %7.1f us\n", r50, r90);
    std::printf("  round trip  median %7.1f us   p90 %7.1f us\n", b50, b90);
    const double q50 = e50 / r50, q90 = e90 / r90;
    // One core: no wake-up crosses cores, so what is left is the engine's
    // own work. Both cores: each client's reply wakes a thread, which this
    // machine may have to fetch from the other core (25-40 us).
    if (pinned)
        std::printf("FIGURE latency on one core: engine/raw client median %.1f/%.1f us = %.2f (goal <= 1.05), "
                    "p90 %.1f/%.1f us = %.2f (goal <= 1.20): %s\n",
                    e50, r50, q50, e90, r90, q90, verdict(q50 <= 1.05 && q90 <= 1.2));
    else
        std::printf("FIGURE latency on both cores: engine/raw client median %.1f/%.1f us = %.2f (goal <= 1.20), "
                    "p90 %.1f/%.1f us = %.2f (goal <= 1.30): %s\n",
                    e50, r50, q50, e90, r90, q90, verdict(q50 <= 1.2 && q90 <= 1.3));
    return 0;
}

// pinned: as for latency. Each round makes a request with key establishment
// (on a fresh engine, started outside the time measured: ntp_shutdown forgets
// the cookies), then plain requests and NTS requests on the cookies it
// brought, in turns, so that both kinds meet the same machine state.
constexpr int PAIRS_PER_KEY_ESTABLISHMENT = 4;

int nts(int rounds, const char *ca_file, bool pinned)
{
    NtpRequest authenticated{};
    std::snprintf(authenticated.server_name, sizeof authenticated.server_name, "%s", "localhost");
    std::snprintf(authenticated.server_ip, sizeof authenticated.server_ip, "%s", "127.0.0.1");
    std::snprintf(authenticated.ca_file, sizeof authenticated.ca_file, "%s", ca_file);
    authenticated.nts = 1;
    if (!start_engine())
        return 1;
    std::vector<double> plain_us, cookie_us, ke_us;
    uint64_t cookie_allocations = 0;
    int lost = 0, failed = 0;
    const int warmup = rounds / 20;
    for (int i = 0; i < warmup + rounds; i++) {
        ntp_shutdown();
        if (!start_engine())
            return 1;
        const EngineExchange ke = engine_request(authenticated);
        let_threads_finish(pinned);
        if (!ke.answered || ke.result.authenticated != 1) {
            ke.answered ? failed++ : lost++;
            continue;
        }
        if (i >= warmup)
            ke_us.push_back(ke.us);
        // Pairs in turns, so that neither kind always comes first.
        for (int pair = 0; pair < PAIRS_PER_KEY_ESTABLISHMENT; pair++) {
            EngineExchange plain, cookie;
            uint64_t cookie_allocs = 0;
            for (int turn = 0; turn < 2; turn++) {
                if ((turn + pair) % 2 == 0) {
                    plain = engine_request("127.0.0.1");
                } else {
                    const uint64_t before = allocations.load();
                    cookie = engine_request(authenticated);
                    cookie_allocs = allocations.load() - before;
                }
                let_threads_finish(pinned);
            }
            if (!plain.answered || !cookie.answered) {
                lost++;
                continue;
            }
            if (cookie.result.authenticated != 1) {
                failed++;
                continue;
            }
            if (i < warmup)
                continue;
            plain_us.push_back(plain.us);
            cookie_us.push_back(cookie.us);
            cookie_allocations += cookie_allocs;
        }
    }
    ntp_shutdown();
    if (plain_us.empty()) {
        std::printf("FIGURE nts: no authenticated answers from chronyd on 127.0.0.1 (CA %s)\n", ca_file);
        return 1;
    }
    const double p50 = percentile(plain_us, 0.5), p90 = percentile(plain_us, 0.9);
    const double c50 = percentile(cookie_us, 0.5), c90 = percentile(cookie_us, 0.9);
    const double k50 = percentile(ke_us, 0.5), k90 = percentile(ke_us, 0.9);
    std::printf("request -> on_complete against chronyd as NTS server, %s, %zu key establishments, each followed "
                "by %d plain and NTS requests in turns (%d lost, %d unauthenticated)\n",
                pinned ? "all on one core" : "threads where the scheduler puts them", ke_us.size(),
                PAIRS_PER_KEY_ESTABLISHMENT, lost, failed);
    std::printf("  plain request              median %8.1f us   p90 %8.1f us\n", p50, p90);
    std::printf("  NTS, cookies in hand       median %8.1f us   p90 %8.1f us   %.1f allocations a request\n", c50,
                c90, static_cast<double>(cookie_allocations) / static_cast<double>(cookie_us.size()));
    std::printf("  NTS, key establishment     median %8.1f us   p90 %8.1f us\n", k50, k90);
    const char *where = pinned ? "" : " on both cores";
    std::printf("FIGURE nts%s: NTS request with cookies / plain request, median %.1f/%.1f us = %.2f, p90 %.1f/%.1f us = "
                "%.2f (goal <= 1.30): %s\n",
                where, c50, p50, c50 / p50, c90, p90, c90 / p90,
                pinned ? verdict(c50 / p50 <= 1.3) : "no goal on both cores");
    std::printf("FIGURE nts key establishment%s: request with key establishment / plain request, median %.0f/%.1f us = "
                "%.0f (no goal)\n",
                where, k50, p50, k50 / p50);
    return 0;
}

// Voluntary and involuntary context switches of every thread but the caller.
uint64_t other_threads_switches()
{
    uint64_t total = 0;
    const pid_t self = static_cast<pid_t>(gettid());
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == self)
            continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/status";
        FILE *f = std::fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long n = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                total += n;
        }
        std::fclose(f);
    }
    closedir(dir);
    return total;
}

int count_threads()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            n++;
    closedir(dir);
    return n;
}

int waiting()
{
    // A server that takes the request and never answers.
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = ipv4("127.0.0.2", 123);
    if (bind(silent, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        std::printf("FIGURE waiting: cannot bind 127.0.0.2:123\n");
        return 1;
    }
    if (!start_engine())
        return 1;
    const int threads = count_threads() - 1;
    NtpRequest request{};
    std::snprintf(request.server_ip, sizeof request.server_ip, "127.0.0.2");
    request.timeout = 60;
    ntp_request_time(&request);
    std::this_thread::sleep_for(100ms);
    const uint64_t before = other_threads_switches();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(2s);
    const uint64_t wakes = other_threads_switches() - before;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ntp_abort();
    ntp_shutdown();
    close(silent);
    std::printf("library threads after ntp_init: %d (the data thread; the listen thread starts with the first "
                "listening record)\n",
                threads);
    std::printf("FIGURE waiting: library threads woke %.1f times a second while a request waited for its reply "
                "(goal 0): %s\n",
                static_cast<double>(wakes) / seconds, verdict(wakes == 0));
    return 0;
}

// A timestamp of the real clock shifted by shift_ns.
uint64_t ntp_of(const timespec &ts, int64_t shift_ns)
{
    const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + shift_ns;
    const int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
    const uint64_t rest = static_cast<uint64_t>(ns - sec * 1000000000);
    return (static_cast<uint64_t>(sec) + NTP_UNIX_OFFSET) << 32 | (rest << 32) / 1000000000u;
}

// A server whose clock runs `shift_ns` ahead of ours, on 127.0.0.3:123. T2 is
// the kernel's stamp of the request's arrival, as chronyd takes it, so the
// server's own scheduling does not count in either client's error; T3 is the
// finest clock just before the reply goes.
struct OffsetServer {
    int s = -1;
    std::atomic<int64_t> shift_ns{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    bool start()
    {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = ipv4("127.0.0.3", 123);
        timeval limit{0, 100000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            return false;
        thread = std::thread([this] { serve(); });
        return true;
    }
    void serve()
    {
        uint8_t request[2048];
        while (!stop) {
            sockaddr_in from{};
            iovec part{request, sizeof request};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(s, &message, 0);
            const socklen_t len = message.msg_namelen;
            if (n < 48)
                continue;
            const int64_t shift = shift_ns.load();
            uint64_t t2 = ntp_now(shift);
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec arrival{};
                    std::memcpy(&arrival, CMSG_DATA(c), sizeof arrival);
                    t2 = ntp_of(arrival, shift);
                }
            }
            uint8_t reply[48] = {};
            reply[0] = 0x24; // leap 0, version 4, server
            reply[1] = 2;    // stratum
            std::memcpy(reply + 24, request + 40, 8);
            put64(reply + 32, t2);
            put64(reply + 40, ntp_now(shift));
            sendto(s, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }
    ~OffsetServer()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (s >= 0)
            close(s);
    }
};

struct Errors {
    std::vector<double> full; // offset from T1..T4 minus the true offset, ms
    std::vector<double> reported; // the seconds/milliseconds split minus the true offset, ms
};

// CPU-burning processes, one per core, while the object lives: every wake-up
// of a client then waits for its turn on a core. A child spins and calls
// nothing, so it may be forked from a process with threads.
struct Burners {
    std::vector<pid_t> pids;
    explicit Burners(int count)
    {
        for (int i = 0; i < count; i++) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile uint64_t spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~Burners()
    {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
};

double abs_percentile(std::vector<double> values, double p)
{
    for (double &x : values)
        x = std::fabs(x);
    return percentile(values, p);
}

int accuracy(int rounds)
{
    OffsetServer server;
    if (!server.start()) {
        std::printf("FIGURE accuracy: cannot bind 127.0.0.3:123\n");
        return 1;
    }
    if (!start_engine())
        return 1;
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937_64 random(seed);
    // Offsets up to a second either way, to the nanosecond, so the rounding
    // of the millisecond split averages out and truncation would show.
    std::uniform_int_distribution<int64_t> offsets(-1000000000, 1000000000);

    Errors engine, slow, raw, engine_loaded, raw_loaded;
    int lost = 0;
    auto record = [](Errors *errors, const NtpResult &result, double truth) {
        const double offset = offset_of(result.t1, result.t2, result.t3, result.t4);
        errors->full.push_back((offset - truth) * 1e3);
        const double split = result.offset_seconds + result.offset_ms / 1000.0;
        errors->reported.push_back((split - truth) * 1e3);
    };
    auto record_raw = [](Errors *errors, const RawExchange &r, double truth) {
        const double offset = offset_of(r.t1, r.t2, r.t3, r.t4);
        errors->full.push_back((offset - truth) * 1e3);
        errors->reported.push_back((split_to_ms(offset) - truth) * 1e3);
    };
    for (int i = 0; i < rounds; i++) {
        const int64_t shift = offsets(random);
        const double truth = static_cast<double>(shift) / 1e9;
        server.shift_ns = shift;

        host.start_timer_sleep_us = 0;
        const EngineExchange e = engine_request("127.0.0.3");
        host.start_timer_sleep_us = 2000;
        const EngineExchange s = engine_request("127.0.0.3");
        host.start_timer_sleep_us = 0;
        const RawExchange r = raw_request("127.0.0.3");
        if (!e.answered || !s.answered || !r.answered) {
            lost++;
            continue;
        }
        record(&engine, e.result, truth);
        record(&slow, s.result, truth);
        record_raw(&raw, r, truth);
    }

    // The same beside a CPU burner on every core, more rounds for the tail.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    int lost_loaded = 0;
    {
        Burners burners(cores);
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 3 * rounds; i++) {
            const int64_t shift = offsets(random);
            const double truth = static_cast<double>(shift) / 1e9;
            server.shift_ns = shift;
            const EngineExchange e = engine_request("127.0.0.3");
            const RawExchange r = raw_request("127.0.0.3");
            if (!e.answered || !r.answered) {
                lost_loaded++;
                continue;
            }
            record(&engine_loaded, e.result, truth);
            record_raw(&raw_loaded, r, truth);
        }
    }
    ntp_shutdown();
    if (engine.full.empty() || engine_loaded.full.empty()) {
        std::printf("FIGURE accuracy: no answers\n");
        return 1;
    }
    std::printf("offset against a server %s a random known offset (seed %u), %zu rounds (%d lost), and %zu beside %d "
                "CPU-burning processes (%d lost); error in ms\n",
                "with", seed, engine.full.size(), lost, engine_loaded.full.size(), cores, lost_loaded);
    std::printf("                           bias (T1..T4)  bias (s+ms)  |error| p50 (s+ms)  |error| p99 (T1..T4)\n");
    for (auto [name, errors] : {std::pair{"engine", &engine}, std::pair{"engine, 2 ms start_timer", &slow},
                                std::pair{"raw client", &raw}, std::pair{"engine, CPU burners", &engine_loaded},
                                std::pair{"raw client, CPU burners", &raw_loaded}})
        std::printf("  %-24s %12.4f %12.4f %12.4f %20.4f\n", name, mean(errors->full), mean(errors->reported),
                    abs_percentile(errors->reported, 0.5), abs_percentile(errors->full, 0.99));
    // The raw client reads T4 once its thread has woken from the receive, so
    // its bias carries that wake-up; the engine's T4 is the kernel's stamp of
    // the arrival. The goal is to be no further from the truth than the raw
    // client by more than 0.02 ms; nearer is better, not a miss.
    const double engine_bias = mean(engine.full), raw_bias = mean(raw.full);
    const double worse = std::fabs(engine_bias) - std::fabs(raw_bias);
    const double slow_gap = mean(slow.full) - engine_bias;
    const double p50 = abs_percentile(engine.reported, 0.5);
    std::printf("FIGURE accuracy: bias engine %+.4f ms, raw client %+.4f ms, |engine| - |raw| %+.4f ms (goal <= 0.02), "
                "2 ms start_timer moves it %+.4f ms (goal within 0.05), |error| p50 %.3f ms (goal <= 0.5): %s\n",
                engine_bias, raw_bias, worse, slow_gap, p50,
                verdict(worse <= 0.02 && std::fabs(slow_gap) <= 0.05 && p50 <= 0.5));
    const double e99 = abs_percentile(engine_loaded.full, 0.99), r99 = abs_percentile(raw_loaded.full, 0.99);
    std::printf("FIGURE accuracy beside CPU burners: |error| (T1..T4) p99 engine/raw client %.4f/%.4f ms = %.2f "
                "(goal <= 1.00): %s\n",
                e99, r99, e99 / r99, verdict(e99 <= r99));
    return 0;
}

// ---------------------------------------------------------------------------
// A busy program: thousands of descriptors open, so the library's sockets lie
// far beyond select's bitmap (FD_SETSIZE, 1024).

int descriptors(int requests, int held)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(held) + 256;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> fds;
    for (int i = 0; i < held; i++) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    if (!start_engine())
        return 1;
    // A layer that cannot watch such a socket answers nothing: after twenty
    // unanswered requests in a row (a second each) the rest count as lost.
    int completed = 0, unanswered_in_a_row = 0;
    for (int i = 0; i < requests && unanswered_in_a_row < 20; i++) {
        const bool answered = engine_request("127.0.0.1").answered;
        completed += answered ? 1 : 0;
        unanswered_in_a_row = answered ? 0 : unanswered_in_a_row + 1;
    }
    ntp_shutdown();
    for (int fd : fds)
        close(fd);
    std::printf("FIGURE descriptors: %d/%d requests completed by a process holding %zu descriptors (goal all): %s\n",
                completed, requests, fds.size(), verdict(completed == requests && fds.size() == static_cast<size_t>(held)));
    return 0;
}

// ---------------------------------------------------------------------------
// Draining queued datagrams.

constexpr int DRAIN_COUNT = 50000;
constexpr int DRAIN_SIZE = 64;
constexpr int DRAIN_BUFFER = 64 << 20;

char drain_buffer[2048];
std::atomic<int> drained{0};
std::mutex drain_lock;
std::condition_variable drain_done;

void *drain_provider(void *, int32_t) { return drain_buffer; }

intptr_t drain_handler(void *, int32_t event, intptr_t, intptr_t, intptr_t)
{
    if (event == SK_EVENT_DATA && drained.fetch_add(1, std::memory_order_relaxed) + 1 == DRAIN_COUNT) {
        std::lock_guard guard(drain_lock);
        drain_done.notify_one();
    }
    return 0;
}

// The descriptor of the socket bound to port (the layer does not give it out).
int socket_on_port(uint16_t port)
{
    for (int fd = 3; fd < 1024; fd++) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 && ntohs(addr.sin_port) == port)
            return fd;
    }
    return -1;
}

// Room for every datagram of a round (root may pass the system's limit).
void make_room(int fd)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &DRAIN_BUFFER, sizeof DRAIN_BUFFER) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &DRAIN_BUFFER, sizeof DRAIN_BUFFER);
}

int queue_datagrams(uint16_t port)
{
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = ipv4("127.0.0.1", port);
    char payload[DRAIN_SIZE] = {1};
    int sent = 0;
    for (int i = 0; i < DRAIN_COUNT; i++)
        if (sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == DRAIN_SIZE)
            sent++;
    close(sender);
    return sent;
}

uint16_t port_of(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

struct DrainRound {
    double per_second = 0;
    int read = 0;
    uint64_t allocations = 0;
};

DrainRound drain_layer()
{
    DrainRound round;
    SocketRecord *record = nullptr;
    if (sock_open_udp(nullptr, 0, drain_handler, &record) != SK_OK)
        return round;
    uint32_t address = 0;
    uint16_t port = 0;
    sock_get_local_address(record, &address, &port);
    make_room(socket_on_port(port));
    sock_enable_receive(record, 0);
    queue_datagrams(port);
    drained = 0;
    const uint64_t before = allocations.load();
    const Clock::time_point start = Clock::now();
    sock_enable_receive(record, 1);
    {
        std::unique_lock guard(drain_lock);
        drain_done.wait_for(guard, 10s, [] { return drained.load() >= DRAIN_COUNT; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    round.allocations = allocations.load() - before;
    round.read = drained.load();
    round.per_second = round.read / seconds;
    sock_close(record);
    return round;
}

DrainRound drain_raw()
{
    DrainRound round;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local = ipv4("0.0.0.0", 0);
    bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
    make_room(s);
    queue_datagrams(port_of(s));
    // Read on a thread of its own, as the layer reads on its data thread,
    // not on the thread that queued the datagrams.
    double seconds = 0;
    std::thread reader([&] {
        const Clock::time_point start = Clock::now();
        while (round.read < DRAIN_COUNT) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(s, drain_buffer, sizeof drain_buffer, 0, reinterpret_cast<sockaddr *>(&from), &len) <= 0)
                break;
            round.read++;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    reader.join();
    round.per_second = round.read / seconds;
    close(s);
    return round;
}

int drain(int rounds)
{
    SocketInit init{drain_provider};
    if (sock_init(&init) != SK_OK) {
        std::fprintf(stderr, "sock_init failed\n");
        return 1;
    }
    std::vector<double> layer, raw;
    int short_rounds = 0;
    uint64_t layer_allocations = 0;
    for (int i = 0; i < rounds; i++) {
        const DrainRound l = drain_layer();
        const DrainRound r = drain_raw();
        if (l.read < DRAIN_COUNT || r.read < DRAIN_COUNT)
            short_rounds++;
        layer.push_back(l.per_second);
        raw.push_back(r.per_second);
        layer_allocations += l.allocations;
    }
    sock_shutdown();
    const double l50 = percentile(layer, 0.5), r50 = percentile(raw, 0.5);
    std::printf("draining %d queued %d-byte datagrams, %d rounds interleaved (%d short), median rates\n",
                DRAIN_COUNT, DRAIN_SIZE, rounds, short_rounds);
    std::printf("  socket layer  %9.0f datagrams/s   (%" PRIu64 " allocations while reading)\n", l50,
                layer_allocations);
    std::printf("  raw recvfrom  %9.0f datagrams/s\n", r50);
    std::printf("  rounds (layer/raw, thousands a second):");
    for (size_t i = 0; i < layer.size(); i++)
        std::printf(" %.0f/%.0f", layer[i] / 1e3, raw[i] / 1e3);
    std::printf("\n");
    const double q = l50 / r50;
    std::printf("FIGURE drain: socket layer/raw recvfrom %.0f/%.0f datagrams/s = %.2f (goal >= 0.80): %s\n", l50,
                r50, q, verdict(q >= 0.8 && short_rounds == 0));
    return 0;
}

// ---------------------------------------------------------------------------

intptr_t ignore_event(void *, int32_t, intptr_t, intptr_t, intptr_t) { return 0; }

int allocs(int rounds)
{
    if (!start_engine())
        return 1;
    engine_request("127.0.0.1"); // one-time allocations (the resolver's, say)
    // The socket layer makes a request's record as the one before it
    // closes: let the data thread make the first one's before counting, so
    // that the count holds one record per request.
    std::this_thread::sleep_for(20ms);
    int answered = 0;
    const uint64_t before_requests = allocations.load();
    for (int i = 0; i < rounds; i++)
        answered += engine_request("127.0.0.1").answered ? 1 : 0;
    // Let the data thread carry out the last close.
    std::this_thread::sleep_for(20ms);
    const uint64_t per_requests = allocations.load() - before_requests;

    const uint64_t before_opens = allocations.load();
    for (int i = 0; i < rounds; i++) {
        SocketRecord *record = nullptr;
        sock_open_udp(nullptr, 0, ignore_event, &record);
        sock_close(record);
    }
    std::this_thread::sleep_for(20ms);
    const uint64_t per_opens = allocations.load() - before_opens;
    ntp_shutdown();

    const double request = static_cast<double>(per_requests) / rounds;
    const double open = static_cast<double>(per_opens) / rounds;
    std::printf("heap allocations over %d requests (%d answered) and %d opens of a record\n", rounds, answered,
                rounds);
    std::printf("FIGURE allocations: %.2f per plain request, of which %.2f open its socket's record, so %.2f by the "
                "engine (goal 0; the socket layer only when it opens a record): %s\n",
                request, open, request - open, verdict(request - open < 0.01));
    return 0;
}

// Whole processes, each started as hyperfine -N starts one (no shell) with
// its output to /dev/null, in turns, so that a machine whose speed drifts
// (a shared virtual machine) moves each command alike: the median wall time
// of each command in ms, on one line, in the order given. The commands are
// separated by "--".
int wall(int runs, char **argv)
{
    std::vector<std::vector<char *>> commands(1);
    for (; *argv != nullptr; argv++) {
        if (std::string(*argv) == "--") {
            commands.emplace_back();
            continue;
        }
        commands.back().push_back(*argv);
    }
    std::vector<std::vector<double>> ms(commands.size());
    for (auto &command : commands)
        command.push_back(nullptr);
    for (int i = 0; i < runs; i++) {
        for (size_t c = 0; c < commands.size(); c++) {
            const Clock::time_point start = Clock::now();
            const pid_t child = fork();
            if (child == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                execv(commands[c][0], commands[c].data());
                _exit(127);
            }
            int status = 0;
            waitpid(child, &status, 0);
            ms[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    for (size_t c = 0; c < commands.size(); c++)
        std::printf("%s%.3f", c == 0 ? "" : " ", percentile(ms[c], 0.5));
    std::printf("\n");
    return 0;
}

// Peak resident memory of a whole process, median of runs, in KiB.
int rss(int runs, char **argv)
{
    std::vector<double> kib;
    int failed = 0;
    for (int i = 0; i < runs; i++) {
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed++;
        kib.push_back(static_cast<double>(usage.ru_maxrss));
    }
    std::printf("%.0f %d\n", percentile(kib, 0.5), failed);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "latency")
        return latency(argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 && std::string(argv[3]) == "pinned");
    if (what == "nts" && argc > 3)
        return nts(std::atoi(argv[2]), argv[3], argc > 4 && std::string(argv[4]) == "pinned");
    if (what == "waiting")
        return waiting();
    if (what == "accuracy")
        return accuracy(argc > 2 ? std::atoi(argv[2]) : 400);
    if (what == "descriptors")
        return descriptors(argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atoi(argv[3]) : 5000);
    if (what == "drain")
        return drain(argc > 2 ? std::atoi(argv[2]) : 5);
    if (what == "allocs")
        return allocs(argc > 2 ? std::atoi(argv[2]) : 200);
    if (what == "rss" && argc > 3)
        return rss(std::atoi(argv[2]), argv + 3);
    if (what == "wall" && argc > 3)
        return wall(std::atoi(argv[2]), argv + 3);
    std::fprintf(stderr,
                 "usage: bench_figures latency [ROUNDS [pinned]] | nts ROUNDS CA_FILE [pinned] | waiting |\n"
                 "                     accuracy [ROUNDS] | descriptors [REQUESTS [HELD]] | drain [ROUNDS] |\n"
                 "                     allocs [ROUNDS] | rss RUNS COMMAND [ARG...] |\n"
                 "                     wall RUNS COMMAND [ARG...] [-- COMMAND...]...\n");
    return 2;
}
