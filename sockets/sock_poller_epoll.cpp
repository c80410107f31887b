// The Linux poller: epoll, woken through an eventfd.
//
// epoll watches any descriptor number (select's bitmap ends at FD_SETSIZE,
// 1024, and a program with many files open gets sockets beyond it), has no
// limit of 64, and a socket added on the caller's thread is watched at once:
// a new record costs the waiter no wake-up. Level-triggered (see
// sock_poller.h).
#include "sockets/sock_platform.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>

#include "sockets/sock_poller.h"

struct SkPoller {
    int epoll_fd;
    int wake_fd;
    // A wake-up is in the eventfd, or on its way: no second write until the
    // waiter has drained it.
    std::atomic<bool> wake_written;
};

namespace {

// The wake-up's events carry the poller itself; records' tags never do.
uint32_t epoll_events_of(uint32_t interest)
{
    uint32_t events = 0;
    if (interest & SK_POLL_READ)
        events |= EPOLLIN;
    if (interest & SK_POLL_WRITE)
        events |= EPOLLOUT;
    return events; // EPOLLERR and EPOLLHUP are always reported
}

uint32_t readiness_of(uint32_t events)
{
    uint32_t ready = 0;
    if (events & EPOLLIN)
        ready |= SK_POLL_READ;
    if (events & EPOLLOUT)
        ready |= SK_POLL_WRITE;
    if (events & (EPOLLERR | EPOLLHUP))
        ready |= SK_POLL_ERROR;
    return ready;
}

bool control(SkPoller *poller, int op, SkSocket socket, void *tag, uint32_t interest)
{
    epoll_event ev{};
    ev.events = epoll_events_of(interest);
    ev.data.ptr = tag;
    return epoll_ctl(poller->epoll_fd, op, sk_native(socket), &ev) == 0;
}

// A batch of the kernel's events; more ready sockets are reported by the
// next wait (level-triggered), and epoll hands them out in turn.
constexpr int SK_EPOLL_BATCH = 64;

} // namespace

SkPoller *sk_poller_open()
{
    auto *poller = new (std::nothrow) SkPoller{};
    if (poller == nullptr)
        return nullptr;
    poller->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    poller->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = poller;
    if (poller->epoll_fd < 0 || poller->wake_fd < 0 ||
        epoll_ctl(poller->epoll_fd, EPOLL_CTL_ADD, poller->wake_fd, &ev) != 0) {
        sk_poller_close(poller);
        return nullptr;
    }
    return poller;
}

void sk_poller_close(SkPoller *poller)
{
    if (poller == nullptr)
        return;
    if (poller->wake_fd >= 0)
        close(poller->wake_fd);
    if (poller->epoll_fd >= 0)
        close(poller->epoll_fd);
    delete poller;
}

bool sk_poller_add(SkPoller *poller, SkSocket socket, void *tag, uint32_t interest)
{
    return control(poller, EPOLL_CTL_ADD, socket, tag, interest);
}

void sk_poller_modify(SkPoller *poller, SkSocket socket, void *tag, uint32_t interest)
{
    control(poller, EPOLL_CTL_MOD, socket, tag, interest);
}

void sk_poller_remove(SkPoller *poller, SkSocket socket)
{
    epoll_event ev{}; // kernels before 2.6.9 want one even for a removal
    epoll_ctl(poller->epoll_fd, EPOLL_CTL_DEL, sk_native(socket), &ev);
}

int sk_poller_wait(SkPoller *poller, SkPollEvent *events, int capacity, long timeout_us)
{
    // epoll waits whole milliseconds: a time-out is rounded up, never down,
    // so a retry that is due is not woken for early and then waited for again.
    int timeout_ms = -1;
    if (timeout_us >= 0)
        timeout_ms = static_cast<int>(std::min<long>((timeout_us + 999) / 1000, INT_MAX));
    epoll_event ready[SK_EPOLL_BATCH];
    const int n = epoll_wait(poller->epoll_fd, ready, std::min(capacity, SK_EPOLL_BATCH), timeout_ms);
    if (n <= 0)
        return 0; // a time-out, or a signal (EINTR)
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (ready[i].data.ptr == poller) {
            // Drained before the flag is cleared: a waker that still finds
            // the flag set has its news seen through the exchange below, one
            // that finds it clear writes again and ends the next wait.
            uint64_t value = 0;
            ssize_t ignored = read(poller->wake_fd, &value, sizeof value);
            (void)ignored;
            poller->wake_written.exchange(false, std::memory_order_acq_rel);
            continue;
        }
        events[count].tag = ready[i].data.ptr;
        events[count].ready = readiness_of(ready[i].events);
        count++;
    }
    return count;
}

void sk_poller_wake(SkPoller *poller)
{
    if (poller->wake_written.exchange(true, std::memory_order_acq_rel))
        return;
    const uint64_t one = 1;
    ssize_t ignored = write(poller->wake_fd, &one, sizeof one);
    (void)ignored;
}

bool sk_poller_changes_need_wake() { return false; }

// Closing a descriptor takes its socket out of every epoll set at once (the
// layer removes it first anyway): nothing to wait for.
void sk_poller_settle(SkPoller *) {}
