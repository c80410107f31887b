// The socket layer's shared state and the helpers its sources share.
// Include sockets/sock_platform.h before this header.
#ifndef VELNAR_SOCK_INTERNAL_H
#define VELNAR_SOCK_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "sockets/list.h"
#include "sockets/sock.h"
#include "sockets/sock_platform.h"

// A record's receive size when it is made, and what size 0 asks for.
constexpr int32_t SK_DEFAULT_SIZE = 2048;
// How long the data thread waits for the peer's end of a connection it shut
// down before it closes it anyway, and how long a worker whose wake-up cannot
// be watched waits in select before it looks at its registry again. Otherwise
// a worker waits in select until a socket or its wake-up is ready.
constexpr long SK_SELECT_TIMEOUT_US = 20000;
// What sk_select takes for "no time-out".
constexpr long SK_SELECT_FOREVER = -1;
// The most reads from one ready record in one cycle: what waits is read at
// once, yet a record that is never empty cannot starve the others.
constexpr int SK_READ_BURST = 64;
// How long a record whose read the buffer provider declined is left out of
// the read set. The provider gives no sign when it would give a buffer again,
// so the data thread asks about once a millisecond, rather than in every turn
// of a select that the waiting datagram ends at once.
constexpr long SK_DECLINED_RETRY_US = 1000;

// How a worker is told that its registry has news or that it must stop: a
// condition variable while it idles with nothing to watch, its wake-up while
// it waits in select.
struct SocketWorkerSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending;
    SkWake wake;
    // A byte is in the wake-up, or on its way: no second one is written
    // until the worker has drained it.
    bool wake_written;
    // Whether the worker waits in select now, and how many of its selects
    // have ended: a socket closed by another thread stays open in the system
    // (its port bound) until a select that watches it has ended.
    bool selecting;
    uint64_t selects_ended;
    std::condition_variable select_ended;
};

struct SocketLayerState {
    // listen_lock may be taken while data_lock is held, never the reverse.
    std::recursive_mutex listen_lock;
    std::recursive_mutex data_lock;
    List listen_sockets; // guarded by listen_lock
    List data_sockets;   // guarded by data_lock
    BufferProvider buffer_provider;
    int32_t socket_count; // guarded by data_lock
    std::thread data_thread;
    std::thread listen_thread;
    std::atomic<int32_t> data_thread_stop;
    std::atomic<int32_t> data_thread_stopped;
    std::atomic<int32_t> listen_thread_stop;
    std::atomic<int32_t> listen_thread_stopped;
    SocketWorkerSignal data_signal;
    // Grows with every change that the data thread's sets depend on: a record
    // registered, asked to close, switched to read or not, connected or
    // removed. While it stands still the data thread reuses its sets instead
    // of building them again under data_lock.
    std::atomic<uint64_t> data_version;
    // A record opened by sock_open_udp_for_request waits for the next send
    // to be made known to the data thread.
    std::atomic<int32_t> wake_on_send;
    SocketWorkerSignal listen_signal;
    std::atomic<int32_t> initialised;

    // A process that ends without sock_shutdown: the workers are stopped
    // before their std::thread objects go (which would otherwise terminate).
    ~SocketLayerState();
};

extern SocketLayerState sock_state;

// Record fields that callers write without a lock (close_requested,
// receive_off, size, context) are plain fields of the C record; every access
// goes through these.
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

inline void sk_data_changed() { sock_state.data_version.fetch_add(1, std::memory_order_acq_rel); }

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

// Appends a copy of the zeroed template to a registry (its lock held) and
// fills what every record has. Null when there is no memory.
inline SocketRecord *sk_register(List *registry, SkSocket socket, void *context, SocketEventHandler handler)
{
    SocketRecord sk{};
    sk.socket = socket;
    ListNode *node = list_append_copy(registry, &sk, sizeof(sk));
    if (node == nullptr)
        return nullptr;
    SocketRecord *record = sk_record_of(node);
    record->node = node;
    record->context = context;
    record->handler = handler;
    record->size = SK_DEFAULT_SIZE;
    sk_data_changed();
    return record;
}

// Starts the listen thread unless it runs; false if it cannot be started.
// Called with listen_lock held, so two first listeners start one thread.
bool sk_start_listen_thread();

// Tells a worker that its registry has news: a new record, a close request,
// a read allowed again (or that it must stop).
void sock_signal_worker(SocketWorkerSignal *signal);

// Closes the socket of every UDP record that was asked to close and still
// holds port (host order), so a bind to the port can be tried again.
void sock_free_closing_port(uint16_t port);

int32_t sock_graceful_close(SkSocket socket);

#endif
