// The listen thread: accepts connections on the records of listen_sockets,
// asks each listening record's owner whether to take one, and hands a taken
// connection to the data thread as a record of data_sockets. It is the only
// thread that removes listening records (sock_listen_tcp undoes its own
// append before the socket is watched), and so the only one that frees them.
#include "sockets/sock_platform.h"

#include "sockets/sock_internal.h"

namespace {

// The most events one wait hands over; further ready listeners are reported
// by the next wait.
constexpr int SK_EVENT_BATCH = 64;

// Carries out close requests of listening records, at once and silently,
// when there are new ones.
void sock_walk_listen_sockets(uint64_t *seen_news)
{
    const uint64_t news = sock_state.listen.news.load(std::memory_order_acquire);
    if (news == *seen_news)
        return;
    *seen_news = news;
    int32_t removed = 0;
    {
        std::lock_guard lock(sock_state.listen_lock);
        ListNode *node = sock_state.listen_sockets.first;
        while (node != nullptr) {
            SkEntry *entry = sk_entry_of(sk_record_of(node));
            SocketRecord *L = &entry->record;
            ListNode *next = node->next;
            if (sk_load(L->close_requested)) {
                if (L->socket != 0) {
                    sk_unwatch(&sock_state.listen, entry);
                    sk_close(L->socket);
                    L->socket = 0;
                }
                list_remove(&sock_state.listen_sockets, node);
                removed++;
            }
            node = next;
        }
    }
    // The count belongs to data_lock, which is never taken inside listen_lock.
    if (removed > 0) {
        std::lock_guard lock(sock_state.data_lock);
        sock_state.socket_count -= removed;
    }
}

// One accept on a readable listening socket: the owner is asked whether to
// take the connection, and a taken one becomes a record of data_sockets.
void sk_accept_one(SkEntry *listening)
{
    SocketRecord *L = &listening->record;
    SkSocket listener;
    SocketEventHandler handler;
    {
        // The record was filled under listen_lock (see sk_dispatch in
        // sock_data_thread.cpp); one asked to close accepts nothing more.
        std::lock_guard lock(sock_state.listen_lock);
        listener = sk_load(L->close_requested) ? 0 : L->socket;
        handler = L->handler;
    }
    if (listener == 0)
        return;
    sockaddr_storage Addr{};
    // Non-blocking, as every socket of the layer: the graceful close of a
    // refused connection must not wait on it either.
    SkSocket accepted = sk_accept(listener, &Addr);
    if (accepted == 0)
        return;

    SkAddress from{};
    char peer[SK_ADDRESS_TEXT_SIZE] = "";
    if (sk_from_sockaddr(Addr, &from))
        sock_format_address(&from, 0, peer, sizeof(peer));
    intptr_t r = handler(sk_load(L->context), SK_EVENT_ACCEPT_REQUEST, 0, from.port,
                         reinterpret_cast<intptr_t>(peer));
    if (r == 0) {
        sock_graceful_close(accepted);
        return;
    }

    void *context = reinterpret_cast<void *>(r);
    SkEntry *entry;
    bool watched = true;
    {
        // Held through SK_EVENT_ACCEPTED, and the socket is watched only
        // after it, so the data thread neither services nor ends the record
        // before its owner has heard of it.
        std::lock_guard lock(sock_state.data_lock);
        entry = sk_register(&sock_state.data_sockets, accepted, context, handler, false);
        if (entry != nullptr) {
            sock_state.socket_count++;
            handler(context, SK_EVENT_ACCEPTED, reinterpret_cast<intptr_t>(&entry->record), 0, 0);
            // Should the system refuse to watch it, the data thread ends it,
            // so its owner still hears of it once.
            watched = sk_watch(&sock_state.data, entry);
            if (!watched)
                sk_store(entry->record.close_requested, 1);
        }
    }
    if (entry == nullptr) {
        sock_graceful_close(accepted);
        handler(context, SK_EVENT_CLOSED, 0, 0, 0);
        return;
    }
    if (watched)
        sk_wake_for_change(&sock_state.data);
    else
        sk_tell_worker(&sock_state.data);
}

} // namespace

void sock_listen_thread()
{
    SkWorker *worker = &sock_state.listen;
    sk_current_worker = worker;
    worker->stopped = 0;
    uint64_t seen_news = 0;
    SkPollEvent events[SK_EVENT_BATCH];
    while (worker->stop.load() == 0) {
        sock_walk_listen_sockets(&seen_news);
        // Each ready listener accepts one connection per wait; the rest wait
        // in the system's backlog, and the level-triggered poller reports
        // the listener again.
        const int n = sk_poller_wait(worker->poller, events, SK_EVENT_BATCH, SK_WAIT_FOREVER);
        for (int i = 0; i < n; i++) {
            SkEntry *listening = static_cast<SkEntry *>(events[i].tag);
            if (events[i].ready & SK_POLL_READ) {
                sk_accept_one(listening);
            } else {
                // An error on a listening socket is taken, or every wait
                // would report it again.
                std::lock_guard lock(sock_state.listen_lock);
                if (listening->record.socket != 0)
                    sk_pending_error(listening->record.socket);
            }
        }
    }
    worker->stopped = 1;
}
