// The data thread: services every record of data_sockets (UDP sockets,
// outgoing and accepted connections). It waits on its poller, reads what
// arrives into the buffer provider's buffer and reports it, reports the
// outcome of connects, carries out close requests, and ends records whose
// connection ended or failed. It is the only thread that removes records from
// data_sockets, and so the only one that frees them.
#include "sockets/sock_platform.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "sockets/sock_internal.h"

thread_local const SkDatagram *sk_current_datagram = nullptr;

namespace {

using SkClock = std::chrono::steady_clock;

// The most events one wait hands over; further ready records are reported
// by the next wait, which comes at once.
constexpr int SK_EVENT_BATCH = 64;
// The most datagram records one walk ends; the rest in the next cycle,
// which then comes at once.
constexpr int SK_FINISH_BATCH = 64;

struct SkDataCycle {
    uint64_t seen_news; // the worker's news when data_sockets was last walked
    // A connection shut down in the last walk is ended in the next, once the
    // peer has had a wait's time to end it first.
    bool walk_again;
    bool hurry; // the last walk left datagram closes for the next, at once
    int declined; // records whose read is declined, at most
    SkClock::time_point retry_at;
    // Datagram records asked to close, found by the walk: each has what
    // already waits for it read, then is ended, in this same cycle.
    std::array<SkEntry *, SK_FINISH_BATCH> finishing;
    int finishing_count;
};

intptr_t sk_raise(SocketRecord *record, int32_t event)
{
    return record->handler(sk_load(record->context), event, 0, 0, 0);
}

// Removes a record whose final event has been raised; data_lock is held.
void sk_remove_record(SkEntry *entry)
{
    list_remove(&sock_state.data_sockets, entry->record.node);
    sock_state.socket_count--;
}

// Carries out what only a walk of data_sockets finds, when there is any:
// close requests, sockets that sock_free_closing_port closed, declined reads
// whose retry is due. A datagram record asked to close has what already
// waits for it read and reported, then is told SK_EVENT_CLOSED, closed and
// removed, all in this cycle (sk_finish_datagram_closes): its port is free at
// once. A connection asked to close has its sending side shut down and stays
// watched, so a peer that answers by ending the connection is seen by the
// read path; it waits for that end for SK_SHUTDOWN_WAIT_US at most, then is
// told SK_EVENT_CLOSED, closed and removed.
void sk_walk_data_sockets(SkDataCycle *cycle)
{
    cycle->finishing_count = 0;
    const bool retry = cycle->declined > 0 && SkClock::now() >= cycle->retry_at;
    const uint64_t news = sock_state.data.news.load(std::memory_order_acquire);
    if (news == cycle->seen_news && !cycle->walk_again && !retry)
        return;
    cycle->seen_news = news;
    cycle->walk_again = false;
    cycle->hurry = false;
    if (retry)
        cycle->declined = 0; // each is asked again in this cycle

    std::lock_guard lock(sock_state.data_lock);
    ListNode *node = sock_state.data_sockets.first;
    while (node != nullptr) {
        SkEntry *entry = sk_entry_of(sk_record_of(node));
        SocketRecord *R = &entry->record;
        if (R->closing) {
            sk_raise(R, SK_EVENT_CLOSED);
            // Already closed if its port was wanted again at once.
            if (R->socket != 0) {
                sk_unwatch(&sock_state.data, entry);
                sk_close(R->socket);
                sk_store(R->socket, SkSocket{0});
            }
            // The handler may have appended records: read next only now.
            ListNode *next = node->next;
            sk_remove_record(entry);
            node = next;
            continue;
        }
        if (sk_load(R->close_requested)) {
            if (!entry->datagram) {
                R->closing = 1;
                shutdown(sk_native(R->socket), SK_SHUT_SEND);
                cycle->walk_again = true;
            } else if (cycle->finishing_count < SK_FINISH_BATCH) {
                R->closing = 1;
                cycle->finishing[cycle->finishing_count++] = entry;
            } else {
                cycle->hurry = true;
            }
        }
        if (retry && entry->declined) {
            entry->declined = false;
            sk_rewatch(&sock_state.data, entry);
        }
        node = node->next;
    }
    if (cycle->hurry)
        cycle->walk_again = true;
}

// How long the coming wait may last: until a declined read is asked again,
// a connection shut down waits no more for its peer, or at once when there
// is news the last walk has not seen (a handler closed a record) or work it
// left.
long sk_wait_time(const SkDataCycle *cycle)
{
    if (sock_state.data.news.load(std::memory_order_acquire) != cycle->seen_news)
        return 0;
    long timeout_us = SK_WAIT_FOREVER;
    if (cycle->walk_again)
        timeout_us = cycle->hurry ? 0 : SK_SHUTDOWN_WAIT_US;
    if (cycle->declined > 0) {
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(cycle->retry_at - SkClock::now());
        const long due = std::max<long>(0, static_cast<long>(wait.count()) + 1);
        timeout_us = timeout_us < 0 ? due : std::min(timeout_us, due);
    }
    return timeout_us;
}

// The sender as the data event gives it: port and address of an IPv4 sender
// in network order; the port of an IPv6 sender in network order and 0, since
// its address does not fit (sock_get_sender gives it); 0 and 0 for a read
// that names none (a connection).
void sk_sender_of(const SkDatagram &datagram, intptr_t *port, intptr_t *address)
{
    *port = 0;
    *address = 0;
    if (datagram.sender.ss_family == AF_INET) {
        const auto *from = reinterpret_cast<const sockaddr_in *>(&datagram.sender);
        *port = static_cast<intptr_t>(static_cast<uint16_t>(from->sin_port));
        *address = static_cast<intptr_t>(static_cast<uint32_t>(from->sin_addr.s_addr));
    } else if (datagram.sender.ss_family == AF_INET6) {
        const auto *from = reinterpret_cast<const sockaddr_in6 *>(&datagram.sender);
        *port = static_cast<intptr_t>(static_cast<uint16_t>(from->sin6_port));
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
int32_t sock_receive(SkEntry *entry, bool *declined, int limit = SK_READ_BURST)
{
    SocketRecord *R = &entry->record;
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

        SkDatagram datagram;
        int64_t n = 0;
        int err = 0;
        {
            // Under data_lock, since sock_free_closing_port may close a
            // datagram socket from another thread: a handle closed there, and
            // perhaps given to a new socket since, is never read here.
            std::lock_guard lock(sock_state.data_lock);
            if (R->socket == 0)
                return 1;
            n = sk_receive(R->socket, static_cast<char *>(buffer), size, &datagram);
            err = n < 0 ? sk_last_error() : 0;
            // The error an ICMP message left is taken with what came with it
            // (select reports it as readability, on every wait).
            if (n < 0 && entry->datagram && sk_datagram_reset(err))
                sk_clear_datagram_error(R->socket);
        }
        if (n < 0 && sk_datagram_cut(err))
            n = size;
        if (n > 0) {
            intptr_t port = 0, address = 0;
            sk_sender_of(datagram, &port, &address);
            // What the handler may ask about this datagram (its sender and
            // arrival time) is valid during the event only.
            sk_current_datagram = &datagram;
            R->handler(context, SK_EVENT_DATA, static_cast<intptr_t>(n), port, address);
            sk_current_datagram = nullptr;
            continue;
        }
        if (n == 0) {
            if (!entry->datagram)
                return 0;
            continue;
        }
        if (sk_would_block(err))
            return 1;
        if (!(entry->datagram && sk_datagram_reset(err)))
            return 0;
    }
    return 1;
}

// Ends a data record on the data thread: closes its socket under data_lock
// (so no operation of another thread can use the handle while it is closed
// and perhaps reused), tells the owner, then removes the record.
void sk_end_record(SkEntry *entry)
{
    SocketRecord *R = &entry->record;
    {
        std::lock_guard lock(sock_state.data_lock);
        if (R->socket != 0) {
            sk_unwatch(&sock_state.data, entry);
            sock_graceful_close(R->socket);
        }
        sk_store(R->socket, SkSocket{0});
    }
    int32_t event = R->connecting ? SK_EVENT_CONNECT_FAILED : SK_EVENT_CLOSED;
    R->connecting = 0;
    sk_raise(R, event);
    std::lock_guard lock(sock_state.data_lock);
    sk_remove_record(entry);
}

// Ends the datagram records that the walk found asked to close: what already
// waits for one is still read and reported (one read, as a turn gives a
// record), then it is told SK_EVENT_CLOSED with data_lock held, closed and
// removed. Only this thread removes records, so they are still registered.
void sk_finish_datagram_closes(SkDataCycle *cycle)
{
    int request_af = -1;
    for (int i = 0; i < cycle->finishing_count; i++) {
        SkEntry *entry = cycle->finishing[i];
        SocketRecord *R = &entry->record;
        bool declined = false;
        sock_receive(entry, &declined, 1);
        std::lock_guard lock(sock_state.data_lock);
        sk_raise(R, SK_EVENT_CLOSED);
        if (R->socket != 0) {
            sk_unwatch(&sock_state.data, entry);
            sk_close(R->socket);
            sk_store(R->socket, SkSocket{0});
        }
        if (entry->for_request)
            request_af = entry->af;
        sk_remove_record(entry);
    }
    // A program that made one request is likely to make another: the
    // reply has been handled, so this costs the request nothing.
    if (request_af >= 0)
        sk_make_socket_ahead(request_af);
}

void sk_note_declined(SkDataCycle *cycle, SkEntry *entry)
{
    {
        std::lock_guard lock(sock_state.data_lock);
        if (entry->declined)
            return;
        entry->declined = true;
        sk_rewatch(&sock_state.data, entry);
    }
    if (cycle->declined++ == 0)
        cycle->retry_at = SkClock::now() + std::chrono::microseconds(SK_DECLINED_RETRY_US);
}

// One ready record. The event names it by its entry: only this thread frees
// entries, never while a batch that names them is being handled (but for
// the entry whose own event ends it, which no later event of the batch
// names), so the entry is still registered.
void sk_dispatch(SkDataCycle *cycle, const SkPollEvent &event)
{
    SkEntry *entry = static_cast<SkEntry *>(event.tag);
    SocketRecord *R = &entry->record;
    SkSocket socket;
    bool connecting;
    uint32_t interest;
    {
        // Whoever registered the record filled it under data_lock; taking
        // the lock here makes that visible to this thread, which learnt of
        // the record from the system, not through the lock.
        std::lock_guard lock(sock_state.data_lock);
        if (entry->made_ahead) {
            // An unbound socket has nothing to report; should the system
            // report it anyway, it is not waited on again, nor taken.
            sk_unwatch(&sock_state.data, entry);
            return;
        }
        socket = R->socket;
        connecting = R->connecting != 0;
        interest = entry->interest;
    }
    if (socket == 0)
        return; // closed by sock_free_closing_port: ended at the next walk

    int32_t keep = 1;
    if (connecting) {
        if ((event.ready & (SK_POLL_WRITE | SK_POLL_ERROR)) == 0)
            return;
        // A refused connect shows as writable on POSIX; only a socket
        // without a pending error that has a peer is connected.
        if (sk_pending_error(socket) != 0 || !sk_has_peer(socket)) {
            keep = 0;
        } else {
            {
                std::lock_guard lock(sock_state.data_lock);
                R->connecting = 0;
                sk_rewatch(&sock_state.data, entry); // from its connect to its data
            }
            sk_raise(R, SK_EVENT_CONNECTED);
        }
    } else {
        const bool error = (event.ready & SK_POLL_ERROR) != 0;
        bool read = (event.ready & SK_POLL_READ) != 0;
        if (error && entry->datagram) {
            std::lock_guard lock(sock_state.data_lock);
            if (R->socket != 0)
                sk_clear_datagram_error(R->socket);
        } else if (error && (interest & SK_POLL_READ) == 0) {
            // A connection that failed or was ended while its reads are off
            // (or declined): every wait would report it again.
            keep = 0;
        } else if (error) {
            read = true; // the read finds the end or the failure
        }
        if (keep && read) {
            bool declined = false;
            keep = sock_receive(entry, &declined);
            if (declined)
                sk_note_declined(cycle, entry);
        }
    }
    if (!keep)
        sk_end_record(entry);
}

} // namespace

void sock_data_thread()
{
    SkWorker *worker = &sock_state.data;
    sk_current_worker = worker;
    worker->stopped = 0;
    SkDataCycle cycle{};
    SkPollEvent events[SK_EVENT_BATCH];
    while (worker->stop.load() == 0) {
        sk_walk_data_sockets(&cycle);
        sk_finish_datagram_closes(&cycle);
        const int n = sk_poller_wait(worker->poller, events, SK_EVENT_BATCH, sk_wait_time(&cycle));
        for (int i = 0; i < n; i++)
            sk_dispatch(&cycle, events[i]);
    }
    worker->stopped = 1;
}

extern "C" int32_t sock_get_receive_time(int64_t *unix_seconds, int32_t *nanoseconds)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (unix_seconds == nullptr || nanoseconds == nullptr)
        return SK_INVALID_PARAMETER;
    const SkDatagram *datagram = sk_current_datagram;
    if (datagram == nullptr || !datagram->has_arrival)
        return SK_ERROR;
    *unix_seconds = datagram->arrival_seconds;
    *nanoseconds = datagram->arrival_ns;
    return SK_OK;
}

extern "C" int32_t sock_get_sender(SkAddress *sender)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (sender == nullptr)
        return SK_INVALID_PARAMETER;
    const SkDatagram *datagram = sk_current_datagram;
    if (datagram == nullptr || !sk_from_sockaddr(datagram->sender, sender))
        return SK_ERROR;
    return SK_OK;
}
