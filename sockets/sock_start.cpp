// Start and stop of the socket layer and of its two worker threads, and how
// other threads reach a worker.
#include "sockets/sock_platform.h"

#include <cstdlib>
#include <system_error>
#include <tuple>

#include "sockets/sock_internal.h"

thread_local SkWorker *sk_current_worker = nullptr;

namespace {

// A worker's thread. The C library gives a thread an allocator arena of its
// own at its first allocation or free, at the latest when its std::thread
// record is freed as it ends: some 0.1 ms of mapping memory on a virtual
// machine. Taken as the worker starts, it overlaps the caller's first request
// (the worker has nothing to do until the reply) instead of delaying the
// sock_shutdown that waits for the worker to end.
void sk_run_worker(void (*body)())
{
    void *volatile first = std::malloc(1);
    std::free(first);
    body();
}

// Stops a worker that was started and waits for it to end.
void sk_stop_worker(SkWorker *worker)
{
    if (!worker->thread.joinable())
        return;
    worker->stop.store(1);
    sk_poller_wake(worker->poller);
    worker->thread.join();
}

void sk_reset_worker(SkWorker *worker)
{
    worker->poller = nullptr;
    worker->stop = 0;
    worker->stopped = 0;
    worker->news = 0;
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

void sk_close_poller(SkWorker *worker)
{
    sk_poller_close(worker->poller);
    worker->poller = nullptr;
}

} // namespace

// A waiting worker is woken through its poller, once however much news comes
// before it gets to it. A worker told from its own thread (a handler that
// closes a record) is between two waits, and walks before the next.
void sk_tell_worker(SkWorker *worker)
{
    worker->news.fetch_add(1, std::memory_order_acq_rel);
    if (sk_current_worker != worker && worker->poller != nullptr)
        sk_poller_wake(worker->poller);
}

void sk_wake_for_change(SkWorker *worker)
{
    if (sk_poller_changes_need_wake() && sk_current_worker != worker && worker->poller != nullptr)
        sk_poller_wake(worker->poller);
}

// Most programs never listen, and a thread and its poller cost start-up
// time: the listen thread starts with the first listening record.
bool sk_start_listen_thread()
{
    SkWorker *listen = &sock_state.listen;
    if (listen->thread.joinable())
        return true;
    if (listen->poller == nullptr)
        listen->poller = sk_poller_open();
    if (listen->poller == nullptr)
        return false;
    try {
        listen->thread = std::thread(sk_run_worker, sock_listen_thread);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

SocketLayerState::~SocketLayerState()
{
    for (SkWorker *worker : {&data, &listen}) {
        if (!worker->thread.joinable())
            continue;
        // exit() from a handler runs this on a worker, which cannot join itself.
        if (worker->thread.get_id() == std::this_thread::get_id())
            worker->thread.detach();
        else
            sk_stop_worker(worker);
    }
}

extern "C" int32_t sock_init(const SocketInit *init)
{
    if (sk_running())
        return SK_ALREADY_INITIALISED;
    if (init == nullptr || init->buffer_provider == nullptr)
        return SK_INVALID_PARAMETER;

    list_init(&sock_state.data_sockets);
    list_init(&sock_state.ahead_sockets);
    list_init(&sock_state.listen_sockets);
    sock_state.socket_count = 0;
    sock_state.wake_on_send = 0;
    sk_reset_worker(&sock_state.data);
    sk_reset_worker(&sock_state.listen);

    if (sk_startup() != 0)
        return SK_STARTUP_FAILED;
    sock_state.data.poller = sk_poller_open();
    if (sock_state.data.poller == nullptr) {
        sk_cleanup();
        return SK_STARTUP_FAILED;
    }
    sock_state.buffer_provider = init->buffer_provider;

    // A thread that cannot be started leaves nothing running.
    try {
        sock_state.data.thread = std::thread(sk_run_worker, sock_data_thread);
    } catch (const std::system_error &) {
        sk_close_poller(&sock_state.data);
        sk_cleanup();
        return SK_STARTUP_FAILED;
    }

    sock_state.initialised = 1;
    return SK_OK;
}

extern "C" void sock_shutdown(void)
{
    // From a handler it would wait for the very thread it runs on.
    if (!sk_running() || sk_current_worker != nullptr)
        return;
    sk_stop_worker(&sock_state.data);
    sk_stop_worker(&sock_state.listen);

    // Both threads have ended; the locks only keep out a caller that broke
    // the rule and is still inside the layer. No handler is called. Closing
    // a poller forgets every socket it watched.
    {
        std::lock_guard lock(sock_state.data_lock);
        sk_close_registry(&sock_state.data_sockets);
        sk_close_registry(&sock_state.ahead_sockets);
        std::lock_guard listen(sock_state.listen_lock);
        sk_close_registry(&sock_state.listen_sockets);
    }
    sk_close_poller(&sock_state.listen);
    sk_close_poller(&sock_state.data);
    sk_cleanup();
    sock_state.initialised = 0;
}
