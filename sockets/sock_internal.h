// The socket layer's shared state and the helpers its sources share.
// Include sockets/sock_platform.h before this header.
#ifndef VELNAR_SOCK_INTERNAL_H
#define VELNAR_SOCK_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "sockets/list.h"
#include "sockets/sock.h"
#include "sockets/sock_platform.h"
#include "sockets/sock_poller.h"

// A record's receive size when it is made, and what size 0 asks for.
constexpr int32_t SK_DEFAULT_SIZE = 2048;
// How long the data thread waits for the peer's end of a connection it shut
// down before it closes it anyway.
constexpr long SK_SHUTDOWN_WAIT_US = 20000;
// What a worker's wait takes for "no time-out".
constexpr long SK_WAIT_FOREVER = -1;
// The most reads from one ready record in one cycle: what waits is read at
// once, yet a record that is never empty cannot starve the others.
constexpr int SK_READ_BURST = 64;
// How long a record whose read the buffer provider declined is left out of
// its poller's read interest. The provider gives no sign when it would give
// a buffer again, so the data thread asks about once a millisecond, rather
// than in every turn of a wait that the waiting datagram ends at once.
constexpr long SK_DECLINED_RETRY_US = 1000;

// What the layer keeps of a record beside the caller's SocketRecord, in the
// same registry node. The record comes first, so the pointer callers hold is
// the entry's. Guarded by the registry's lock, but for `datagram`, which is
// set before the record is registered and never changes.
struct SkEntry {
    SocketRecord record;
    bool datagram;     // a UDP record: only its owner ends it
    bool watched;      // its socket is in its worker's poller
    bool declined;     // the provider gave no buffer: not read until the retry
    bool for_request;  // opened for a request: its close has the next one's socket made
    bool made_ahead;   // a socket made ahead, not yet anyone's record (ahead_sockets)
    int af;            // a UDP record's address family
    uint32_t interest; // what the poller watches it for
};

inline SkEntry *sk_entry_of(SocketRecord *record) { return reinterpret_cast<SkEntry *>(record); }

// A worker thread and how other threads reach it.
struct SkWorker {
    SkPoller *poller; // null while the worker has not been started
    std::thread thread;
    std::atomic<int32_t> stop;
    std::atomic<int32_t> stopped;
    // Grows with every change that only a walk of the worker's registry
    // finds: a close request, a socket closed by another thread. The worker
    // walks its registry when it has grown, not in every cycle.
    std::atomic<uint64_t> news;
};

struct SocketLayerState {
    // listen_lock may be taken while data_lock is held, never the reverse.
    std::recursive_mutex listen_lock;
    std::recursive_mutex data_lock;
    List listen_sockets; // guarded by listen_lock
    List data_sockets;   // guarded by data_lock
    // Sockets made ahead for the next request records (see sk_make_socket_ahead):
    // unbound, set up and watched, tagged with an entry that is no one's
    // record until an open takes it. Guarded by data_lock; only the data
    // thread adds or frees one, so a tag it has been given stays valid.
    List ahead_sockets;
    BufferProvider buffer_provider;
    int32_t socket_count; // guarded by data_lock
    SkWorker data;        // services data_sockets
    SkWorker listen;      // services listen_sockets; started with the first listening record
    // Where a poller watches a socket only once its waiter is woken: a
    // record opened by sock_open_udp_for_request waits for the next send to
    // wake the data thread.
    std::atomic<int32_t> wake_on_send;
    std::atomic<int32_t> initialised;

    // A process that ends without sock_shutdown: the workers are stopped
    // before their std::thread objects go (which would otherwise terminate).
    ~SocketLayerState();
};

extern SocketLayerState sock_state;

// The worker whose thread runs the code, or null on any other thread.
extern thread_local SkWorker *sk_current_worker;

// The datagram whose SK_EVENT_DATA is being raised on this thread, or null
// outside that event (sock_get_receive_time).
extern thread_local const SkDatagram *sk_current_datagram;

// Record fields that callers write without a lock (close_requested,
// receive_off, size, context, and socket, which sock_free_closing_port
// clears) are plain fields of the C record; every access goes through these.
template <typename T>
inline T sk_load(T &field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

template <typename T>
inline void sk_store(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

inline SocketRecord *sk_record_of(ListNode *node) { return reinterpret_cast<SocketRecord *>(node->data); }

inline bool sk_running() { return sock_state.initialised.load(std::memory_order_acquire) != 0; }

// Whether record is one of list's records; the caller holds the list's lock.
// Only addresses are compared: a stale record is never read.
inline bool sk_in_registry(const List &list, const SocketRecord *record)
{
    for (ListNode *node = list.first; node != nullptr; node = node->next)
        if (sk_record_of(node) == record)
            return true;
    return false;
}

// Runs op(record) with the registry lock held, if record is still registered
// (data records, then listening records), so a record that has had its final
// event is never touched and its socket cannot be closed and reused while op
// runs. Otherwise SK_INVALID_PARAMETER.
template <typename Op>
int32_t sk_with_record(SocketRecord *record, Op op)
{
    std::lock_guard data(sock_state.data_lock);
    if (sk_in_registry(sock_state.data_sockets, record))
        return op(record);
    std::lock_guard listen(sock_state.listen_lock);
    if (sk_in_registry(sock_state.listen_sockets, record))
        return op(record);
    return SK_INVALID_PARAMETER;
}

// The system's form of an address and the layer's (sock_address.cpp, the
// only code that reads an SkAddress's bytes). sk_to_sockaddr: false for an
// address of no family. sk_from_sockaddr: false for a family other than
// AF_INET and AF_INET6; an IPv4-mapped IPv6 address becomes the IPv4 one.
bool sk_to_sockaddr(const SkAddress &address, sockaddr_storage *out, SkSockLen *length);
bool sk_from_sockaddr(const sockaddr_storage &from, SkAddress *out);
// getaddrinfo's addresses of name of the family af (AF_INET, AF_INET6,
// AF_UNSPEC for both) in its order, one entry each; null when it finds none.
// The caller frees the list with freeaddrinfo.
addrinfo *sk_getaddrinfo(const char *name, int af);
// The IPv4 address value (network order, as the IPv4 functions take it) and
// port (host order) as an SkAddress.
SkAddress sk_ipv4_address(uint32_t address, uint16_t port);
// AF_INET or AF_INET6 for SK_FAMILY_IPV4 or SK_FAMILY_IPV6; -1 for any other.
int sk_af_of(int32_t family);

// Appends an entry for socket to a registry (its lock held) and fills what
// every record has. Null when there is no memory.
SkEntry *sk_register(List *registry, SkSocket socket, void *context, SocketEventHandler handler, bool datagram);

// What a record's socket is watched for: the outcome of its connect, else
// its data unless its reads are switched off or declined. Errors are always
// watched.
uint32_t sk_interest_of(SkEntry *entry);

// Puts a registered record's socket into its worker's poller with the
// interest it has now; the registry's lock is held. False when the system
// refuses.
bool sk_watch(SkWorker *worker, SkEntry *entry);
// Brings the poller in line with the record's state after a change (its
// connect completed, its reads switched or declined); the registry's lock is
// held.
void sk_rewatch(SkWorker *worker, SkEntry *entry);
// Takes the record's socket out of its poller; before it is closed. The
// registry's lock is held.
void sk_unwatch(SkWorker *worker, SkEntry *entry);

// Tells a worker of news that only a walk of its registry finds (a close
// request) or that it must stop. A worker told from its own thread (a
// handler) is not woken: it walks before it waits again.
void sk_tell_worker(SkWorker *worker);
// Wakes a worker whose poller sees an added or changed socket only once
// woken; on a poller that watches at once, does nothing.
void sk_wake_for_change(SkWorker *worker);

// Starts the listen thread (and its poller) unless it runs; false if it
// cannot be started. Called with listen_lock held, so two first listeners
// start one thread.
bool sk_start_listen_thread();

// The worker loops (sock_data_thread.cpp, sock_listen_thread.cpp).
void sock_data_thread();
void sock_listen_thread();

// After a request record of family af has closed, on the data thread: makes
// the socket of the next request record ahead, so that the next request does
// not wait for it (the system calls that make, set up and watch a socket are
// most of what an open costs). Only where the poller watches a socket at once
// (epoll): a select set would give it one of its 64 places.
void sk_make_socket_ahead(int af);

// Closes the socket of every UDP record that was asked to close and still
// holds port (host order), so a bind to the port can be tried again.
void sock_free_closing_port(uint16_t port);

int32_t sock_graceful_close(SkSocket socket);

#endif
