// The select poller: Windows, where a Winsock set is a counted array of
// handles (any handle value fits; Winsock's 64 is the limit), and other
// POSIX systems without epoll, where a set is a bitmap indexed by descriptor
// that ends at FD_SETSIZE.
//
// The poller keeps what it was given in the order it was given, and builds
// its sets from the first 64 before every wait: a socket beyond the 64th
// (or, on POSIX, at or above FD_SETSIZE) is kept but not watched while 64
// earlier ones remain. The wake-up comes on top of the 64.
#include "sockets/sock_platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "sockets/sock_poller.h"

namespace {

// The most sockets one select watches, whatever the platform's set could hold.
constexpr int SK_SET_LIMIT = 64;
// How long a wait may last when the wake-up does not fit the set (a POSIX
// descriptor beyond FD_SETSIZE): news is then looked for this often.
constexpr long SK_UNWOKEN_WAIT_US = 20000;

// A socket set with its own count, so both platforms watch at most
// SK_SET_LIMIT sockets.
struct SkSet {
    int highest; // POSIX: highest descriptor in the set, -1 when empty
    fd_set fds;  // last, so a write past it meets AddressSanitizer's red zone
};

void sk_set_clear(SkSet *set)
{
    FD_ZERO(&set->fds);
    set->highest = -1;
}

// Whether a socket can go into a set at all: a POSIX descriptor at or
// above FD_SETSIZE lies beyond the bitmap.
bool sk_set_fits(SkSocket s)
{
#ifdef _WIN32
    return s != 0;
#else
    return s != 0 && s < FD_SETSIZE;
#endif
}

bool sk_set_has(const SkSet *set, SkSocket s)
{
    return sk_set_fits(s) && FD_ISSET(sk_native(s), const_cast<fd_set *>(&set->fds)) != 0;
}

void sk_set_put(SkSet *set, SkSocket s)
{
    FD_SET(sk_native(s), &set->fds);
#ifndef _WIN32
    if (sk_native(s) > set->highest)
        set->highest = sk_native(s);
#endif
}

// Waits up to timeout_us (below a second; negative: without a time-out) for
// any socket of the sets. Returns the number of ready sockets, 0 on
// time-out, negative on failure.
int sk_select(SkSet *read, SkSet *write, SkSet *except, long timeout_us)
{
    timeval selTimeout{};
    selTimeout.tv_sec = 0;
    selTimeout.tv_usec = timeout_us;
    timeval *limit = timeout_us < 0 ? nullptr : &selTimeout;
#ifdef _WIN32
    // Winsock refuses a select with no socket at all instead of waiting.
    if (read->fds.fd_count == 0 && write->fds.fd_count == 0 && except->fds.fd_count == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(timeout_us < 0 ? 1000 : timeout_us));
        return 0;
    }
    return select(0, &read->fds, &write->fds, &except->fds, limit);
#else
    int highest = -1;
    for (const SkSet *set : {read, write, except})
        if (set->highest > highest)
            highest = set->highest;
    return select(highest + 1, &read->fds, &write->fds, &except->fds, limit);
#endif
}

// The wake-up: one end sits in the read set, a byte written to the other
// ends the select at once. POSIX: a pipe. Windows: select takes only
// sockets, so a loopback UDP socket that sends to itself.
struct SkWake {
    SkSocket read_end;
    SkSocket write_end;
};

#ifdef _WIN32

bool sk_wake_open(SkWake *wake)
{
    wake->read_end = wake->write_end = 0;
    SkSocket s = sk_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == 0)
        return false;
    sockaddr_in addr = sk_ipv4(htonl(INADDR_LOOPBACK), 0);
    SkSockLen len = sizeof(addr);
    if (bind(sk_native(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(sk_native(s), reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        connect(sk_native(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        sk_close(s);
        return false;
    }
    wake->read_end = wake->write_end = s;
    return true;
}

void sk_wake_close(SkWake *wake)
{
    if (wake->read_end != 0)
        sk_close(wake->read_end);
    wake->read_end = wake->write_end = 0;
}

void sk_wake_signal(SkWake *wake)
{
    char byte = 1;
    send(sk_native(wake->write_end), &byte, 1, 0);
}

void sk_wake_drain(SkWake *wake)
{
    char bytes[64];
    recv(sk_native(wake->read_end), bytes, sizeof(bytes), 0);
}

#else

bool sk_wake_open(SkWake *wake)
{
    wake->read_end = wake->write_end = 0;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    wake->read_end = sk_adopt(fds[0]);
    wake->write_end = sk_adopt(fds[1]);
    if (wake->read_end == 0 || wake->write_end == 0) {
        if (wake->read_end != 0)
            close(sk_native(wake->read_end));
        if (wake->write_end != 0)
            close(sk_native(wake->write_end));
        wake->read_end = wake->write_end = 0;
        return false;
    }
    for (SkSocket end : {wake->read_end, wake->write_end}) {
        fcntl(sk_native(end), F_SETFD, FD_CLOEXEC);
        sk_set_nonblocking(end);
    }
    return true;
}

void sk_wake_close(SkWake *wake)
{
    if (wake->read_end != 0)
        close(sk_native(wake->read_end));
    if (wake->write_end != 0)
        close(sk_native(wake->write_end));
    wake->read_end = wake->write_end = 0;
}

// A full pipe already makes the read end ready, so a write that would block
// is simply dropped.
void sk_wake_signal(SkWake *wake)
{
    char byte = 1;
    ssize_t ignored = write(sk_native(wake->write_end), &byte, 1);
    (void)ignored;
}

void sk_wake_drain(SkWake *wake)
{
    char bytes[64];
    ssize_t ignored = read(sk_native(wake->read_end), bytes, sizeof(bytes));
    (void)ignored;
}

#endif

struct SkWatch {
    SkSocket socket;
    void *tag;
    uint32_t interest;
};

} // namespace

struct SkPoller {
    std::mutex lock;
    std::vector<SkWatch> watches; // in the order added; guarded by lock
    SkWake wake;
    // A byte is in the wake-up, or on its way: no second one is written
    // until the waiter has drained it.
    std::atomic<bool> wake_written;
    // Whether the waiter is in select now, and how many of its selects have
    // ended (sk_poller_settle); guarded by lock.
    bool selecting;
    uint64_t selects_ended;
    std::condition_variable select_ended;
};

SkPoller *sk_poller_open()
{
    auto *poller = new (std::nothrow) SkPoller{};
    if (poller == nullptr)
        return nullptr;
    if (!sk_wake_open(&poller->wake)) {
        delete poller;
        return nullptr;
    }
    return poller;
}

void sk_poller_close(SkPoller *poller)
{
    if (poller == nullptr)
        return;
    sk_wake_close(&poller->wake);
    delete poller;
}

bool sk_poller_add(SkPoller *poller, SkSocket socket, void *tag, uint32_t interest)
{
    std::lock_guard lock(poller->lock);
    try {
        poller->watches.push_back(SkWatch{socket, tag, interest});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void sk_poller_modify(SkPoller *poller, SkSocket socket, void *tag, uint32_t interest)
{
    std::lock_guard lock(poller->lock);
    for (SkWatch &w : poller->watches) {
        if (w.socket == socket) {
            w.tag = tag;
            w.interest = interest;
            return;
        }
    }
}

void sk_poller_remove(SkPoller *poller, SkSocket socket)
{
    std::lock_guard lock(poller->lock);
    for (auto it = poller->watches.begin(); it != poller->watches.end(); ++it) {
        if (it->socket == socket) {
            poller->watches.erase(it);
            return;
        }
    }
}

int sk_poller_wait(SkPoller *poller, SkPollEvent *events, int capacity, long timeout_us)
{
    SkSet ReadFDs, WriteFDs, ExceptFDs;
    sk_set_clear(&ReadFDs);
    sk_set_clear(&WriteFDs);
    sk_set_clear(&ExceptFDs);
    // What went into the sets, so readiness is reported with the tag the
    // socket had then; a socket removed (and perhaps its handle reused)
    // during the select is not reported.
    SkWatch watched[SK_SET_LIMIT];
    int n = 0;
    {
        std::lock_guard lock(poller->lock);
        for (const SkWatch &w : poller->watches) {
            if (n == SK_SET_LIMIT)
                break;
            if (!sk_set_fits(w.socket))
                continue;
            if (w.interest & SK_POLL_READ)
                sk_set_put(&ReadFDs, w.socket);
            if (w.interest & SK_POLL_WRITE)
                sk_set_put(&WriteFDs, w.socket);
            sk_set_put(&ExceptFDs, w.socket);
            watched[n++] = w;
        }
        if (sk_set_fits(poller->wake.read_end))
            sk_set_put(&ReadFDs, poller->wake.read_end);
        else if (timeout_us < 0 || timeout_us > SK_UNWOKEN_WAIT_US)
            timeout_us = SK_UNWOKEN_WAIT_US;
        poller->selecting = true;
    }
    const int ready = sk_select(&ReadFDs, &WriteFDs, &ExceptFDs, timeout_us);
    {
        std::lock_guard lock(poller->lock);
        poller->selecting = false;
        poller->selects_ended++;
    }
    poller->select_ended.notify_all();
    if (ready <= 0)
        return 0;

    if (sk_set_has(&ReadFDs, poller->wake.read_end)) {
        // Drained before the flag is cleared (as in the epoll poller).
        sk_wake_drain(&poller->wake);
        poller->wake_written.exchange(false, std::memory_order_acq_rel);
    }
    int count = 0;
    std::lock_guard lock(poller->lock);
    for (int i = 0; i < n && count < capacity; i++) {
        uint32_t flags = 0;
        if (sk_set_has(&ReadFDs, watched[i].socket))
            flags |= SK_POLL_READ;
        if (sk_set_has(&WriteFDs, watched[i].socket))
            flags |= SK_POLL_WRITE;
        if (sk_set_has(&ExceptFDs, watched[i].socket))
            flags |= SK_POLL_ERROR;
        if (flags == 0)
            continue;
        bool still_watched = false;
        for (const SkWatch &w : poller->watches)
            still_watched = still_watched || (w.socket == watched[i].socket && w.tag == watched[i].tag);
        if (!still_watched)
            continue;
        events[count].tag = watched[i].tag;
        events[count].ready = flags;
        count++;
    }
    return count;
}

void sk_poller_wake(SkPoller *poller)
{
    if (!poller->wake_written.exchange(true, std::memory_order_acq_rel))
        sk_wake_signal(&poller->wake);
}

bool sk_poller_changes_need_wake() { return true; }

void sk_poller_settle(SkPoller *poller)
{
    std::unique_lock lock(poller->lock);
    if (!poller->selecting)
        return; // no select under way (or this is the waiter itself)
    const uint64_t seen = poller->selects_ended;
    lock.unlock();
    sk_poller_wake(poller);
    lock.lock();
    poller->select_ended.wait_for(lock, std::chrono::seconds(1),
                                  [&] { return poller->selects_ended != seen; });
}
