// Start and stop of the socket layer and its two worker threads: the data
// thread services every record of data_sockets, the listen thread accepts
// connections on the records of listen_sockets.
#include "sockets/sock_platform.h"

#include <system_error>

#include "sockets/sock_internal.h"

namespace {

// The graceful close reads at most this much of what the peer still sends,
// so a peer that keeps sending cannot hold a worker thread.
constexpr int SK_DRAIN_LIMIT = 64 * 1024;

// Set on the worker threads: sock_shutdown called from a handler would wait
// for the very thread it runs on.
thread_local bool sk_on_worker = false;

void sk_begin_cycle(SocketWorkerSignal *signal)
{
    std::lock_guard lock(signal->mutex);
    signal->pending = false;
}

// With nothing to watch a worker sleeps until a record is registered or it
// is told to stop; news that came since the cycle began is not lost, since
// it left pending set.
void sk_idle(SocketWorkerSignal *signal, const std::atomic<int32_t> &stop)
{
    std::unique_lock lock(signal->mutex);
    signal->cv.wait(lock, [&] { return signal->pending || stop.load() != 0; });
}

intptr_t sk_raise(SocketRecord *record, int32_t event, intptr_t p1 = 0, intptr_t p2 = 0, intptr_t p3 = 0)
{
    return record->handler(sk_load(record->context), event, p1, p2, p3);
}

// Fills the three sets from data_sockets and carries out close requests:
// a record asked to close has its sending side shut down in one cycle (still
// watched, so a peer that answers by ending the connection is seen) and is
// told SK_EVENT_CLOSED, closed and removed in the next. Gives the number of
// records counted and the last of them: records appended later are in no set.
void sock_build_data_sets(SkSet *ReadFDs, SkSet *WriteFDs, SkSet *ExceptFDs, int32_t *n, ListNode **last)
{
    sk_set_clear(ReadFDs);
    sk_set_clear(WriteFDs);
    sk_set_clear(ExceptFDs);
    int32_t count = 0;

    std::lock_guard lock(sock_state.data_lock);
    ListNode *node = sock_state.data_sockets.first;
    while (node != nullptr) {
        SocketRecord *R = sk_record_of(node);
        if (R->closing) {
            sk_raise(R, SK_EVENT_CLOSED);
            sk_close(R->socket);
            R->socket = 0;
            // The handler may have appended records: read next only now.
            ListNode *next = node->next;
            list_remove(&sock_state.data_sockets, node);
            sock_state.socket_count--;
            node = next;
            continue;
        }
        if (R->connecting)
            sk_set_add(WriteFDs, R->socket);
        else
            sk_set_add(ReadFDs, R->socket);
        sk_set_add(ExceptFDs, R->socket);
        if (sk_load(R->close_requested)) {
            R->closing = 1;
            shutdown(sk_native(R->socket), SK_SHUT_SEND);
        }
        count++;
        node = node->next;
    }
    *n = count;
    *last = sock_state.data_sockets.last;
}

// One read from a readable socket into the provider's buffer. Returns 1 while
// the record is to stay, 0 when the peer ended the connection (or an empty
// datagram came) or the read failed.
int32_t sock_receive(SocketRecord *R)
{
    if (sk_load(R->receive_off))
        return 1;
    void *context = sk_load(R->context);
    int32_t size = sk_load(R->size);
    void *buffer = sock_state.buffer_provider(context, size);
    if (buffer == nullptr)
        return 1;

    sockaddr_in Addr{};
    SkSockLen AddrSize = sizeof(Addr);
    auto n = recvfrom(sk_native(R->socket), static_cast<char *>(buffer), size, 0, reinterpret_cast<sockaddr *>(&Addr),
                      &AddrSize);
    int err = n < 0 ? sk_last_error() : 0;
    if (n < 0 && sk_datagram_cut(err))
        n = size;
    if (n > 0) {
        // A connection has no sender of its own: then port and address stay 0.
        intptr_t port = 0, address = 0;
        if (Addr.sin_family == AF_INET) {
            port = static_cast<intptr_t>(static_cast<uint16_t>(Addr.sin_port));
            address = static_cast<intptr_t>(static_cast<uint32_t>(Addr.sin_addr.s_addr));
        }
        R->handler(context, SK_EVENT_DATA, static_cast<intptr_t>(n), port, address);
        return 1;
    }
    if (n == 0)
        return 0;
    return sk_would_block(err) ? 1 : 0;
}

} // namespace

// Shuts the sending side, drops what the peer still sends (bounded, up to
// the first read that would block) and closes the socket. 1 when the peer's
// end of data was reached and everything succeeded.
int32_t sock_graceful_close(SkSocket socket)
{
    bool shut = shutdown(sk_native(socket), SK_SHUT_SEND) == 0;
    bool ended = false;
    if (shut) {
        char acReadBuffer[1024];
        int drained = 0;
        while (drained < SK_DRAIN_LIMIT) {
            auto n = recv(sk_native(socket), acReadBuffer, sizeof(acReadBuffer), 0);
            if (n == 0)
                ended = true;
            if (n <= 0)
                break;
            drained += static_cast<int>(n);
        }
    }
    bool closed = sk_close_checked(socket) == 0;
    return shut && ended && closed ? 1 : 0;
}

namespace {

// Ends a data record on the data thread: closes its socket under data_lock
// (so no operation of another thread can use the handle while it is closed
// and perhaps reused), tells the owner, then removes the record. Gives the
// node that followed.
ListNode *sk_end_record(ListNode *node)
{
    SocketRecord *R = sk_record_of(node);
    {
        std::lock_guard lock(sock_state.data_lock);
        sock_graceful_close(R->socket);
        R->socket = 0;
    }
    int32_t event = R->connecting ? SK_EVENT_CONNECT_FAILED : SK_EVENT_CLOSED;
    R->connecting = 0;
    sk_raise(R, event);
    std::lock_guard lock(sock_state.data_lock);
    ListNode *next = node->next;
    list_remove(&sock_state.data_sockets, node);
    sock_state.socket_count--;
    return next;
}

void sock_data_thread()
{
    sk_on_worker = true;
    sock_state.data_thread_stopped = 0;
    SkSet ReadFDs, WriteFDs, ExceptFDs;
    while (sock_state.data_thread_stop.load() == 0) {
        sk_begin_cycle(&sock_state.data_signal);
        int32_t n = 0;
        ListNode *last = nullptr;
        sock_build_data_sets(&ReadFDs, &WriteFDs, &ExceptFDs, &n, &last);
        if (n == 0) {
            sk_idle(&sock_state.data_signal, sock_state.data_thread_stop);
            continue;
        }
        sk_set_add_wake(&ReadFDs, &sock_state.data_signal.wake);
        if (sk_select(&ReadFDs, &WriteFDs, &ExceptFDs, SK_SELECT_TIMEOUT_US) <= 0)
            continue;
        if (sk_set_has(&ReadFDs, sock_state.data_signal.wake.read_end))
            sk_wake_drain(&sock_state.data_signal.wake);

        // Only this thread removes data records, so the walk holds data_lock
        // just to read the head and each next pointer. It stops at the last
        // record of the sets: a record appended since may have been given
        // the handle of one ended in this walk, and must not inherit its
        // readiness.
        ListNode *node;
        {
            std::lock_guard lock(sock_state.data_lock);
            node = sock_state.data_sockets.first;
        }
        while (node != nullptr) {
            bool final = node == last;
            SocketRecord *R = sk_record_of(node);
            int32_t keep = 1;
            if (sk_set_has(&ExceptFDs, R->socket)) {
                keep = 0;
            } else {
                if (R->connecting && sk_set_has(&WriteFDs, R->socket)) {
                    // A refused connect shows as writable on POSIX; only a
                    // socket without a pending error that has a peer is
                    // connected.
                    if (sk_pending_error(R->socket) != 0 || !sk_has_peer(R->socket)) {
                        keep = 0;
                    } else {
                        R->connecting = 0;
                        sk_raise(R, SK_EVENT_CONNECTED);
                    }
                }
                if (keep && sk_set_has(&ReadFDs, R->socket))
                    keep = sock_receive(R);
            }
            if (keep) {
                std::lock_guard lock(sock_state.data_lock);
                node = node->next;
            } else {
                node = sk_end_record(node);
            }
            if (final)
                break;
        }
    }
    sock_state.data_thread_stopped = 1;
}

// Fills the read set from listen_sockets and carries out close requests of
// listening records at once and silently. Gives the count and the last
// record of the set.
void sock_build_listen_set(SkSet *ReadFDs, int32_t *n, ListNode **last)
{
    sk_set_clear(ReadFDs);
    int32_t count = 0;
    int32_t removed = 0;
    {
        std::lock_guard lock(sock_state.listen_lock);
        ListNode *node = sock_state.listen_sockets.first;
        while (node != nullptr) {
            SocketRecord *L = sk_record_of(node);
            if (sk_load(L->close_requested)) {
                if (L->socket != 0) {
                    sk_close(L->socket);
                    L->socket = 0;
                }
                ListNode *next = node->next;
                list_remove(&sock_state.listen_sockets, node);
                removed++;
                node = next;
                continue;
            }
            sk_set_add(ReadFDs, L->socket);
            count++;
            node = node->next;
        }
        *n = count;
        *last = sock_state.listen_sockets.last;
    }
    // The count belongs to data_lock, which is never taken inside listen_lock.
    if (removed > 0) {
        std::lock_guard lock(sock_state.data_lock);
        sock_state.socket_count -= removed;
    }
}

// One accept on a readable listening socket: the owner is asked whether to
// take the connection, and a taken one becomes a record of data_sockets.
void sk_accept_one(SocketRecord *L)
{
    sockaddr_in Addr{};
    SkSocket accepted = sk_accept(L->socket, &Addr);
    if (accepted == 0)
        return;
    // POSIX does not pass non-blocking mode on to the accepted socket, and
    // the graceful close of a refused one must not wait on it either.
    sk_set_nonblocking(accepted);

    char peer[16] = "";
    inet_ntop(AF_INET, &Addr.sin_addr, peer, sizeof(peer));
    intptr_t r = sk_raise(L, SK_EVENT_ACCEPT_REQUEST, 0, ntohs(Addr.sin_port), reinterpret_cast<intptr_t>(peer));
    if (r == 0) {
        sock_graceful_close(accepted);
        return;
    }

    void *context = reinterpret_cast<void *>(r);
    SocketRecord *skp;
    {
        // Held through SK_EVENT_ACCEPTED, so the data thread neither services
        // nor ends the record before its owner has heard of it.
        std::lock_guard lock(sock_state.data_lock);
        skp = sk_register(&sock_state.data_sockets, accepted, context, L->handler);
        if (skp != nullptr) {
            sock_state.socket_count++;
            skp->handler(context, SK_EVENT_ACCEPTED, reinterpret_cast<intptr_t>(skp), 0, 0);
        }
    }
    if (skp == nullptr) {
        sock_graceful_close(accepted);
        L->handler(context, SK_EVENT_CLOSED, 0, 0, 0);
        return;
    }
    sock_signal_worker(&sock_state.data_signal);
}

void sock_listen_thread()
{
    sk_on_worker = true;
    sock_state.listen_thread_stopped = 0;
    SkSet ReadFDs;
    while (sock_state.listen_thread_stop.load() == 0) {
        sk_begin_cycle(&sock_state.listen_signal);
        int32_t n = 0;
        ListNode *last = nullptr;
        sock_build_listen_set(&ReadFDs, &n, &last);
        if (n == 0) {
            sk_idle(&sock_state.listen_signal, sock_state.listen_thread_stop);
            continue;
        }
        sk_set_add_wake(&ReadFDs, &sock_state.listen_signal.wake);
        if (sk_select(&ReadFDs, nullptr, nullptr, SK_SELECT_TIMEOUT_US) <= 0)
            continue;
        if (sk_set_has(&ReadFDs, sock_state.listen_signal.wake.read_end))
            sk_wake_drain(&sock_state.listen_signal.wake);

        // Only this thread removes listening records (sock_listen_tcp undoes
        // its own append before it releases listen_lock), so the walk holds
        // the lock just for the head and each next pointer.
        ListNode *node;
        {
            std::lock_guard lock(sock_state.listen_lock);
            node = sock_state.listen_sockets.first;
        }
        while (node != nullptr) {
            bool final = node == last;
            SocketRecord *L = sk_record_of(node);
            if (sk_set_has(&ReadFDs, L->socket))
                sk_accept_one(L);
            if (final)
                break;
            std::lock_guard lock(sock_state.listen_lock);
            node = node->next;
        }
    }
    sock_state.listen_thread_stopped = 1;
}

void sk_reset_signal(SocketWorkerSignal *signal)
{
    std::lock_guard lock(signal->mutex);
    signal->pending = false;
}

// Stops a worker that was started and waits for it to end.
void sk_stop_worker(std::thread *thread, std::atomic<int32_t> *stop, SocketWorkerSignal *signal)
{
    if (!thread->joinable())
        return;
    stop->store(1);
    sock_signal_worker(signal);
    thread->join();
}

void sk_close_registry(List *registry)
{
    for (ListNode *node = registry->first; node != nullptr; node = node->next) {
        SocketRecord *record = sk_record_of(node);
        if (record->socket != 0) {
            sk_close(record->socket);
            record->socket = 0;
        }
    }
    list_free_all(registry);
}

} // namespace

void sock_signal_worker(SocketWorkerSignal *signal)
{
    {
        std::lock_guard lock(signal->mutex);
        signal->pending = true;
    }
    signal->cv.notify_one();
    sk_wake_signal(&signal->wake);
}

extern "C" int32_t sock_init(const SocketInit *init)
{
    if (sk_running())
        return SK_ALREADY_INITIALISED;
    if (init == nullptr || init->buffer_provider == nullptr)
        return SK_INVALID_PARAMETER;

    list_init(&sock_state.data_sockets);
    list_init(&sock_state.listen_sockets);
    sock_state.socket_count = 0;
    sock_state.data_thread_stop = 0;
    sock_state.data_thread_stopped = 0;
    sock_state.listen_thread_stop = 0;
    sock_state.listen_thread_stopped = 0;
    sk_reset_signal(&sock_state.data_signal);
    sk_reset_signal(&sock_state.listen_signal);

    if (sk_startup() != 0)
        return SK_STARTUP_FAILED;
    if (!sk_wake_open(&sock_state.data_signal.wake)) {
        sk_cleanup();
        return SK_STARTUP_FAILED;
    }
    if (!sk_wake_open(&sock_state.listen_signal.wake)) {
        sk_wake_close(&sock_state.data_signal.wake);
        sk_cleanup();
        return SK_STARTUP_FAILED;
    }
    sock_state.buffer_provider = init->buffer_provider;

    // A thread that cannot be started leaves nothing running.
    try {
        sock_state.data_thread = std::thread(sock_data_thread);
        sock_state.listen_thread = std::thread(sock_listen_thread);
    } catch (const std::system_error &) {
        sk_stop_worker(&sock_state.data_thread, &sock_state.data_thread_stop, &sock_state.data_signal);
        sk_wake_close(&sock_state.listen_signal.wake);
        sk_wake_close(&sock_state.data_signal.wake);
        sk_cleanup();
        return SK_STARTUP_FAILED;
    }

    sock_state.initialised = 1;
    return SK_OK;
}

extern "C" void sock_shutdown(void)
{
    if (!sk_running() || sk_on_worker)
        return;
    sk_stop_worker(&sock_state.data_thread, &sock_state.data_thread_stop, &sock_state.data_signal);
    sk_stop_worker(&sock_state.listen_thread, &sock_state.listen_thread_stop, &sock_state.listen_signal);

    // Both threads have ended; the locks only keep out a caller that broke
    // the rule and is still inside the layer. No handler is called.
    {
        std::lock_guard lock(sock_state.data_lock);
        sk_close_registry(&sock_state.data_sockets);
        std::lock_guard listen(sock_state.listen_lock);
        sk_close_registry(&sock_state.listen_sockets);
    }
    sk_wake_close(&sock_state.listen_signal.wake);
    sk_wake_close(&sock_state.data_signal.wake);
    sk_cleanup();
    sock_state.initialised = 0;
}
