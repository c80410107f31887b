// How a worker thread of the socket layer waits for its sockets: this small
// interface, with one implementation per platform, chosen by the build
// (sockets/CMakeLists.txt):
//   sock_poller_epoll.cpp   Linux. Any descriptor number, no limit on the
//                           sockets watched; a socket added, changed or
//                           removed from any thread is watched that way at
//                           once, without waking the waiter.
//   sock_poller_select.cpp  Windows (and other POSIX systems). The first 64
//                           sockets in the order they were added are watched
//                           (Winsock's set size; on POSIX also only
//                           descriptors below FD_SETSIZE); the sets are built
//                           before each wait, so the waiter must be woken for
//                           an addition or change to take effect.
// The worker loops (sock_data_thread.cpp, sock_listen_thread.cpp) are written
// once over it. One thread waits on a poller; any thread may add, change,
// remove and wake.
//
// Level-triggered: a socket that is still ready is reported again by the next
// wait. A worker may therefore stop reading a record at its burst bound, or
// leave a read that its owner declined, without keeping lists of what is
// still ready: nothing is lost, and what it does not want reported (a
// declined read) it takes out of the socket's interest.
//
// Sockets are named in events by the tag given when they were added. A tag
// is reported only by a wait that began while its socket was watched; the
// layer frees a record only on the waiting thread, between waits or while it
// handles that record's own event, so a tag in a batch never names freed
// memory.
#ifndef VELNAR_SOCK_POLLER_H
#define VELNAR_SOCK_POLLER_H

#include <cstdint>

#include "sockets/sock.h"

// Interest (what to watch for) and readiness (what a wait found).
enum : uint32_t {
    SK_POLL_READ = 1,  // data, a datagram, a connection to accept, or the peer's end
    SK_POLL_WRITE = 2, // room to send; for a connecting socket, the connect's outcome
    // Readiness only, always watched: an exception condition (select) or an
    // error or hang-up (epoll). On a datagram socket it is an ICMP message
    // about an earlier datagram, which anyone can forge.
    SK_POLL_ERROR = 4,
};

struct SkPollEvent {
    void *tag;
    uint32_t ready;
};

struct SkPoller;

// Null when the system refuses one (no descriptors or memory left).
SkPoller *sk_poller_open();
// Every socket still added is forgotten, not closed. No thread may be waiting.
void sk_poller_close(SkPoller *poller);

// Watches socket for interest (0: errors only). False when the system
// refuses (no memory, the epoll limit of watches reached).
bool sk_poller_add(SkPoller *poller, SkSocket socket, void *tag, uint32_t interest);
void sk_poller_modify(SkPoller *poller, SkSocket socket, void *tag, uint32_t interest);
// Before the socket is closed: a watch that outlived its descriptor (epoll
// watches the open file, which a forked child may still hold) would report
// a tag that names nothing.
void sk_poller_remove(SkPoller *poller, SkSocket socket);

// Waits up to timeout_us (negative: until something happens) for any watched
// socket, or for a wake-up. Fills at most capacity events and gives their
// number: 0 on time-out, on a wake-up, or when the wait was interrupted.
int sk_poller_wait(SkPoller *poller, SkPollEvent *events, int capacity, long timeout_us);

// Ends the waiter's current wait, or its next one if it is not waiting now.
// However often it is called before the waiter gets to it, it wakes once.
void sk_poller_wake(SkPoller *poller);

// Whether an addition or a change of interest reaches a waiter only once it
// is woken (select builds its sets before it waits; epoll watches at once).
bool sk_poller_changes_need_wake();

// After a socket of this poller was removed and closed on another thread:
// returns once no wait still holds the socket, so its port is free. A select
// that watches a descriptor keeps its socket open in the system until it
// ends; an epoll wait holds nothing.
void sk_poller_settle(SkPoller *poller);

#endif
