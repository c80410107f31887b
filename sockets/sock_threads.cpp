// Start and stop of the socket layer and its two worker threads: the data
// thread services every record of data_sockets, the listen thread accepts
// connections on the records of listen_sockets.
#include "sockets/sock_platform.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <tuple>

#include "sockets/sock_internal.h"

namespace {

// The graceful close reads at most this much of what the peer still sends,
// so a peer that keeps sending cannot hold a worker thread.
constexpr int SK_DRAIN_LIMIT = 64 * 1024;

using SkClock = std::chrono::steady_clock;

// Which of the layer's threads runs the code: sock_shutdown called from a
// handler would wait for the very thread it runs on, and a handler on the data
// thread has no select of that thread to wait out.
enum class SkWorker { None, Data, Listen };
thread_local SkWorker sk_worker = SkWorker::None;

// Starts a worker's cycle; false once the worker is told to stop. The stop
// flag is read after pending is cleared: a stop that came just before the
// clear would otherwise be lost with it, and the worker would then wait in a
// select without a time-out that nothing ever wakes.
bool sk_begin_cycle(SocketWorkerSignal *signal, const std::atomic<int32_t> &stop)
{
    {
        std::lock_guard lock(signal->mutex);
        signal->pending = false;
    }
    return stop.load() == 0;
}

// With nothing to watch a worker sleeps until a record is registered or it
// is told to stop; news that came since the cycle began is not lost, since
// it left pending set.
void sk_idle(SocketWorkerSignal *signal, const std::atomic<int32_t> &stop)
{
    std::unique_lock lock(signal->mutex);
    signal->cv.wait(lock, [&] { return signal->pending || stop.load() != 0; });
}

// From here on news reaches the worker through its wake-up. False when news
// came since the cycle began: the worker looks at its registry again rather
// than wait in select without it.
bool sk_begin_select(SocketWorkerSignal *signal)
{
    std::lock_guard lock(signal->mutex);
    if (signal->pending)
        return false;
    signal->selecting = true;
    return true;
}

// The select has ended; woken is whether the wake-up was among the ready
// sockets, which is then drained.
void sk_end_select(SocketWorkerSignal *signal, bool woken)
{
    {
        std::lock_guard lock(signal->mutex);
        signal->selecting = false;
        signal->selects_ended++;
        if (woken)
            signal->wake_written = false;
    }
    signal->select_ended.notify_all();
    if (woken)
        sk_wake_drain(&signal->wake);
}

// A worker's select with its wake-up in the read set. Without a wake-up that
// select can watch, news is looked for within a select time-out.
int sk_worker_select(SocketWorkerSignal *signal, SkSet *read, SkSet *write, SkSet *except, long timeout_us)
{
    if (!sk_set_add_wake(read, &signal->wake) && (timeout_us < 0 || timeout_us > SK_SELECT_TIMEOUT_US))
        timeout_us = SK_SELECT_TIMEOUT_US;
    if (!sk_begin_select(signal))
        return 0;
    int ready = sk_select(read, write, except, timeout_us);
    sk_end_select(signal, ready > 0 && sk_set_has(read, signal->wake.read_end));
    return ready;
}

intptr_t sk_raise(SocketRecord *record, int32_t event, intptr_t p1 = 0, intptr_t p2 = 0, intptr_t p3 = 0)
{
    return record->handler(sk_load(record->context), event, p1, p2, p3);
}

// One cycle of the data thread: its sets, what the set building found, and
// the records whose read the buffer provider declined lately.
struct SkDataCycle {
    SkSet ReadFDs, WriteFDs, ExceptFDs;
    int32_t n;          // records counted
    ListNode *last;     // the last record of the sets; records appended later are in no set
    long selTimeout_us; // how long this cycle's select may wait (SK_SELECT_FOREVER: until ready)
    // The sets as last built, and the data_version they were built at: while
    // nothing has changed since, they serve again (select overwrites the
    // working sets). Not while a close or a declined read is under way.
    SkSet BuiltRead, BuiltWrite, BuiltExcept;
    uint64_t built_version;
    bool reusable;
    // Datagram records asked to close, found by the set building: each has
    // what already waits for it read, then is ended, in this same cycle.
    std::array<SocketRecord *, SK_SET_LIMIT> finishing;
    int finishing_count;
    // Left out of the read set until retry_at: a datagram that cannot be read
    // would otherwise end every select at once and the thread would spin.
    std::array<SocketRecord *, SK_SET_LIMIT> declined;
    int declined_count;
    SkClock::time_point retry_at;
};

bool sk_is_declined(const SkDataCycle *cycle, const SocketRecord *R)
{
    for (int i = 0; i < cycle->declined_count; i++)
        if (cycle->declined[i] == R)
            return true;
    return false;
}

void sk_note_declined(SkDataCycle *cycle, SocketRecord *R)
{
    if (cycle->declined_count == 0)
        cycle->retry_at = SkClock::now() + std::chrono::microseconds(SK_DECLINED_RETRY_US);
    if (cycle->declined_count < SK_SET_LIMIT && !sk_is_declined(cycle, R))
        cycle->declined[cycle->declined_count++] = R;
}

// A record that goes must not hold back a new record given its address.
void sk_forget_declined(SkDataCycle *cycle, const SocketRecord *R)
{
    for (int i = 0; i < cycle->declined_count; i++) {
        if (cycle->declined[i] == R) {
            cycle->declined[i] = cycle->declined[--cycle->declined_count];
            return;
        }
    }
}

// Removes a record whose final event has been raised; data_lock is held.
// Gives the node that followed.
ListNode *sk_remove_record(SkDataCycle *cycle, ListNode *node)
{
    SocketRecord *R = sk_record_of(node);
    // The handler may have appended records: read next only now.
    ListNode *next = node->next;
    sk_forget_declined(cycle, R);
    list_remove(&sock_state.data_sockets, node);
    sock_state.socket_count--;
    sk_data_changed();
    return next;
}

// Fills the three sets from data_sockets and carries out close requests. A
// datagram record asked to close has what already waits for it read and
// reported, then is told SK_EVENT_CLOSED, closed and removed, all in this
// cycle (sk_finish_datagram_closes): its port is free at once. A connection
// asked to close has its sending side shut down and stays in the sets for
// one more cycle, so a peer that answers by ending the connection is seen by
// the read path; it waits for that end for one select time-out at most, then
// is told SK_EVENT_CLOSED, closed and removed.
void sock_build_data_sets(SkDataCycle *cycle)
{
    cycle->finishing_count = 0;
    if (cycle->reusable && cycle->declined_count == 0 &&
        sock_state.data_version.load(std::memory_order_acquire) == cycle->built_version) {
        cycle->ReadFDs = cycle->BuiltRead;
        cycle->WriteFDs = cycle->BuiltWrite;
        cycle->ExceptFDs = cycle->BuiltExcept;
        cycle->selTimeout_us = SK_SELECT_FOREVER;
        return;
    }

    sk_set_clear(&cycle->ReadFDs);
    sk_set_clear(&cycle->WriteFDs);
    sk_set_clear(&cycle->ExceptFDs);
    int32_t count = 0;
    bool closing = false;

    cycle->selTimeout_us = SK_SELECT_FOREVER;
    if (cycle->declined_count > 0) {
        const SkClock::time_point now = SkClock::now();
        if (now >= cycle->retry_at) {
            cycle->declined_count = 0; // asked again in this cycle
        } else {
            const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(cycle->retry_at - now).count() + 1;
            cycle->selTimeout_us = std::min<long>(SK_SELECT_TIMEOUT_US, static_cast<long>(wait));
        }
    }

    {
        std::lock_guard lock(sock_state.data_lock);
        cycle->built_version = sock_state.data_version.load(std::memory_order_acquire);
        ListNode *node = sock_state.data_sockets.first;
        ListNode *last = nullptr;
        while (node != nullptr) {
            SocketRecord *R = sk_record_of(node);
            if (R->closing) {
                sk_raise(R, SK_EVENT_CLOSED);
                // Already closed if its port was wanted again at once
                // (sock_free_closing_port).
                if (R->socket != 0)
                    sk_close(R->socket);
                R->socket = 0;
                node = sk_remove_record(cycle, node);
                continue;
            }
            if (sk_load(R->close_requested)) {
                closing = true;
                R->closing = 1;
                if (sk_is_datagram(R->socket)) {
                    if (cycle->finishing_count < SK_SET_LIMIT) {
                        cycle->finishing[cycle->finishing_count++] = R;
                        node = node->next;
                        continue;
                    }
                    // The rest are ended at the next cycle, which comes at once.
                    cycle->selTimeout_us = 0;
                } else {
                    shutdown(sk_native(R->socket), SK_SHUT_SEND);
                    if (cycle->selTimeout_us < 0 || cycle->selTimeout_us > SK_SELECT_TIMEOUT_US)
                        cycle->selTimeout_us = SK_SELECT_TIMEOUT_US;
                }
            }
            if (R->connecting)
                sk_set_add(&cycle->WriteFDs, R->socket);
            else if (!sk_load(R->receive_off) && !sk_is_declined(cycle, R))
                sk_set_add(&cycle->ReadFDs, R->socket);
            sk_set_add(&cycle->ExceptFDs, R->socket);
            count++;
            last = node;
            node = node->next;
        }
        cycle->n = count;
        cycle->last = last;
    }
    cycle->reusable = !closing && cycle->declined_count == 0;
    if (cycle->reusable) {
        cycle->BuiltRead = cycle->ReadFDs;
        cycle->BuiltWrite = cycle->WriteFDs;
        cycle->BuiltExcept = cycle->ExceptFDs;
    }
}

// Reads what waits on a readable socket into the provider's buffer, one
// datagram (or one buffer of a connection) at a time, each reported with
// SK_EVENT_DATA: up to limit reads, until a read would block, the owner asks
// to close or switches receiving off. Returns 1 while the record is to stay,
// 0 when the peer ended the connection or a read failed. A datagram socket is
// ended only by its owner: an empty datagram is read and dropped, and so is
// the error that an ICMP message about an earlier datagram leaves (anyone who
// knows the port can send either). *declined is set when the provider gave no
// buffer.
int32_t sock_receive(SocketRecord *R, bool *declined, int limit = SK_READ_BURST)
{
    for (int reads = 0; reads < limit; reads++) {
        if (sk_load(R->receive_off) || (reads > 0 && sk_load(R->close_requested)))
            return 1;
        void *context = sk_load(R->context);
        int32_t size = sk_load(R->size);
        void *buffer = sock_state.buffer_provider(context, size);
        if (buffer == nullptr) {
            *declined = true;
            return 1;
        }

        sockaddr_in Addr{};
        SkSockLen AddrSize = sizeof(Addr);
        int64_t n = 0;
        int err = 0;
        bool datagram = false;
        {
            // Under data_lock, since sock_free_closing_port may close a
            // datagram socket from another thread: a handle closed there, and
            // perhaps given to a new socket since, is never read here.
            std::lock_guard lock(sock_state.data_lock);
            if (R->socket == 0)
                return 1;
            n = recvfrom(sk_native(R->socket), static_cast<char *>(buffer), size, 0,
                         reinterpret_cast<sockaddr *>(&Addr), &AddrSize);
            err = n < 0 ? sk_last_error() : 0;
            // Only an end or a failure depends on the kind of socket; the
            // would-block that ends every drain does not pay for asking.
            if (n == 0 || (n < 0 && !sk_would_block(err) && !sk_datagram_cut(err)))
                datagram = sk_is_datagram(R->socket);
        }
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
            continue;
        }
        if (n == 0) {
            if (!datagram)
                return 0;
            continue;
        }
        if (sk_would_block(err))
            return 1;
        if (!(datagram && sk_datagram_reset(err)))
            return 0;
    }
    return 1;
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
ListNode *sk_end_record(SkDataCycle *cycle, ListNode *node)
{
    SocketRecord *R = sk_record_of(node);
    {
        std::lock_guard lock(sock_state.data_lock);
        if (R->socket != 0)
            sock_graceful_close(R->socket);
        R->socket = 0;
    }
    int32_t event = R->connecting ? SK_EVENT_CONNECT_FAILED : SK_EVENT_CLOSED;
    R->connecting = 0;
    sk_raise(R, event);
    std::lock_guard lock(sock_state.data_lock);
    return sk_remove_record(cycle, node);
}

// Ends the datagram records that the set building found asked to close: what
// already waits for one is still read and reported (one read, as a cycle
// gives a record), then it is told SK_EVENT_CLOSED with data_lock held,
// closed and removed. Only this thread removes records, so they are still
// registered.
void sk_finish_datagram_closes(SkDataCycle *cycle)
{
    for (int i = 0; i < cycle->finishing_count; i++) {
        SocketRecord *R = cycle->finishing[i];
        bool declined = false;
        sock_receive(R, &declined, 1);
        std::lock_guard lock(sock_state.data_lock);
        sk_raise(R, SK_EVENT_CLOSED);
        if (R->socket != 0)
            sk_close(R->socket);
        R->socket = 0;
        sk_remove_record(cycle, R->node);
    }
    cycle->finishing_count = 0;
}

void sock_data_thread()
{
    sk_worker = SkWorker::Data;
    sock_state.data_thread_stopped = 0;
    SkDataCycle cycle{};
    while (sk_begin_cycle(&sock_state.data_signal, sock_state.data_thread_stop)) {
        sock_build_data_sets(&cycle);
        sk_finish_datagram_closes(&cycle);
        if (cycle.n == 0) {
            sk_idle(&sock_state.data_signal, sock_state.data_thread_stop);
            continue;
        }
        int ready = sk_worker_select(&sock_state.data_signal, &cycle.ReadFDs, &cycle.WriteFDs, &cycle.ExceptFDs,
                                     cycle.selTimeout_us);
        if (ready <= 0)
            continue;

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
            bool final = node == cycle.last;
            SocketRecord *R = sk_record_of(node);
            // Another thread may close a datagram socket (under data_lock)
            // while this walk runs; its record then holds 0.
            const SkSocket socket = sk_load(R->socket);
            int32_t keep = 1;
            if (sk_set_has(&cycle.ExceptFDs, socket)) {
                keep = 0;
            } else {
                if (R->connecting && sk_set_has(&cycle.WriteFDs, socket)) {
                    // A refused connect shows as writable on POSIX; only a
                    // socket without a pending error that has a peer is
                    // connected.
                    if (sk_pending_error(socket) != 0 || !sk_has_peer(socket)) {
                        keep = 0;
                    } else {
                        R->connecting = 0;
                        sk_data_changed(); // from the write set to the read set
                        sk_raise(R, SK_EVENT_CONNECTED);
                    }
                }
                if (keep && sk_set_has(&cycle.ReadFDs, socket)) {
                    bool declined = false;
                    keep = sock_receive(R, &declined);
                    if (declined)
                        sk_note_declined(&cycle, R);
                }
            }
            if (keep) {
                std::lock_guard lock(sock_state.data_lock);
                node = node->next;
            } else {
                node = sk_end_record(&cycle, node);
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
    // Non-blocking, as every socket of the layer: the graceful close of a
    // refused connection must not wait on it either.
    if (accepted == 0)
        return;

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
    sk_worker = SkWorker::Listen;
    sock_state.listen_thread_stopped = 0;
    SkSet ReadFDs;
    while (sk_begin_cycle(&sock_state.listen_signal, sock_state.listen_thread_stop)) {
        int32_t n = 0;
        ListNode *last = nullptr;
        sock_build_listen_set(&ReadFDs, &n, &last);
        if (n == 0) {
            sk_idle(&sock_state.listen_signal, sock_state.listen_thread_stop);
            continue;
        }
        if (sk_worker_select(&sock_state.listen_signal, &ReadFDs, nullptr, nullptr, SK_SELECT_FOREVER) <= 0)
            continue;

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
    signal->selecting = false;
    signal->wake_written = false;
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

// A worker that waits in select is woken through its wake-up, with one byte
// however much news comes before it has drained it; one that idles, through
// its condition variable. A worker between the two (the data thread itself,
// when a handler opens or closes a record) finds pending set and looks at
// its registry again before it waits.
bool sk_start_listen_thread()
{
    if (sock_state.listen_thread.joinable())
        return true;
    try {
        sock_state.listen_thread = std::thread(sock_listen_thread);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void sock_signal_worker(SocketWorkerSignal *signal)
{
    bool write = false;
    {
        std::lock_guard lock(signal->mutex);
        signal->pending = true;
        if (signal->selecting && !signal->wake_written)
            write = signal->wake_written = true;
    }
    signal->cv.notify_one();
    if (write)
        sk_wake_signal(&signal->wake);
}

// A record asked to close holds its port until the data thread, woken by
// sock_close, gets to it: a moment, or longer while a handler runs there. A
// new socket on the same port right after a close is meant to work, so the
// socket is closed here and now, under data_lock: the data thread reads only
// under data_lock too, so it never reads a handle closed here (and perhaps
// given to a new socket since). The record is told SK_EVENT_CLOSED and
// removed at the data thread's next set building, as if it had been closed
// there; a datagram still waiting for it is dropped.
void sock_free_closing_port(uint16_t port)
{
    if (port == 0)
        return;
    bool closed = false;
    {
        std::lock_guard lock(sock_state.data_lock);
        for (ListNode *node = sock_state.data_sockets.first; node != nullptr; node = node->next) {
            SocketRecord *R = sk_record_of(node);
            if (!sk_load(R->close_requested) || R->socket == 0 || !sk_is_datagram(R->socket) ||
                sk_local_port(R->socket) != port)
                continue;
            sk_close(R->socket);
            sk_store(R->socket, SkSocket{0});
            R->closing = 1;
            closed = true;
            sk_data_changed();
        }
    }
    // A select that watches the socket keeps it open in the system, its port
    // bound, until it ends; woken, the data thread ends it at once. On the
    // data thread itself (a handler) no select is under way.
    SocketWorkerSignal *signal = &sock_state.data_signal;
    if (!closed || sk_worker == SkWorker::Data)
        return;
    sock_signal_worker(signal);
    std::unique_lock lock(signal->mutex);
    if (signal->selecting) {
        const uint64_t seen = signal->selects_ended;
        signal->select_ended.wait_for(lock, std::chrono::seconds(1), [&] { return signal->selects_ended != seen; });
    }
}

SocketLayerState::~SocketLayerState()
{
    for (auto [thread, stop, signal] : {std::tuple{&data_thread, &data_thread_stop, &data_signal},
                                        std::tuple{&listen_thread, &listen_thread_stop, &listen_signal}}) {
        if (!thread->joinable())
            continue;
        // exit() from a handler runs this on a worker, which cannot join itself.
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            sk_stop_worker(thread, stop, signal);
    }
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
    sock_state.wake_on_send = 0;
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

    // A thread that cannot be started leaves nothing running. The listen
    // thread starts with the first listening record (sk_start_listen_thread):
    // most programs never listen, and a thread costs start-up time.
    try {
        sock_state.data_thread = std::thread(sock_data_thread);
    } catch (const std::system_error &) {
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
    if (!sk_running() || sk_worker != SkWorker::None)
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
