// TCP: listening sockets, outgoing connections, sending on a connection,
// and ending one gracefully.
#include "sockets/sock_platform.h"

#include "sockets/sock_internal.h"

namespace {

// Connections the system completes before the listen thread accepts them.
constexpr int SK_LISTEN_BACKLOG = 3;
// The graceful close reads at most this much of what the peer still sends,
// so a peer that keeps sending cannot hold a worker thread.
constexpr int SK_DRAIN_LIMIT = 64 * 1024;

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

int32_t sk_listen_tcp(const SkAddress &local, void *context, SocketEventHandler handler, SocketRecord **out)
{
    sockaddr_storage addr{};
    SkSockLen addr_length = 0;
    if (!sk_to_sockaddr(local, &addr, &addr_length))
        return SK_INVALID_PARAMETER;
    if (out != nullptr)
        *out = nullptr;

    {
        // Held until the record has its socket, so the listen thread never
        // sees a listening record without one.
        std::lock_guard lock(sock_state.listen_lock);
        SkEntry *entry = sk_register(&sock_state.listen_sockets, 0, context, handler, false);
        if (entry == nullptr)
            return SK_NO_MEMORY;
        SocketRecord *record = &entry->record;

        SkSocket s = sk_socket(sk_af_of(local.family), SOCK_STREAM, IPPROTO_TCP);
        if (s == 0) {
            list_remove(&sock_state.listen_sockets, record->node);
            return SK_SOCKET_FAILED;
        }
        record->socket = s;
        if (bind(sk_native(s), reinterpret_cast<sockaddr *>(&addr), addr_length) != 0) {
            sk_close(s);
            record->socket = 0;
            list_remove(&sock_state.listen_sockets, record->node);
            return SK_BIND_FAILED;
        }
        listen(sk_native(s), SK_LISTEN_BACKLOG);
        // The listen thread starts with the first listening record that
        // works out, so a call that fails leaves nothing running.
        if (!sk_start_listen_thread() || !sk_watch(&sock_state.listen, entry)) {
            sk_close(s);
            record->socket = 0;
            list_remove(&sock_state.listen_sockets, record->node);
            return SK_NO_MEMORY;
        }
        if (out != nullptr)
            *out = record;
    }
    // socket_count belongs to data_lock, which is never taken inside listen_lock.
    {
        std::lock_guard lock(sock_state.data_lock);
        sock_state.socket_count++;
    }
    sk_wake_for_change(&sock_state.listen);
    return SK_OK;
}

int32_t sk_connect_tcp(void *context, const SkAddress &to, SocketEventHandler handler, SocketRecord **out)
{
    sockaddr_storage addr{};
    SkSockLen addr_length = 0;
    if (!sk_to_sockaddr(to, &addr, &addr_length))
        return SK_INVALID_PARAMETER;
    SkSocket s = sk_socket(sk_af_of(to.family), SOCK_STREAM, IPPROTO_TCP);
    if (s == 0)
        return SK_SOCKET_FAILED;

    int32_t result;
    bool told = false;
    {
        // The record is registered before the connect, and the connect is
        // made before the socket is watched: an unconnected socket would
        // look writable (and hung up) to the data thread.
        std::lock_guard lock(sock_state.data_lock);
        SkEntry *entry = sk_register(&sock_state.data_sockets, s, context, handler, false);
        if (entry == nullptr) {
            sk_close(s);
            return SK_NO_MEMORY;
        }
        SocketRecord *record = &entry->record;
        *out = record;
        record->connecting = 1;
        sock_state.socket_count++;

        if (connect(sk_native(s), reinterpret_cast<sockaddr *>(&addr), addr_length) == 0) {
            result = SK_OK;
        } else if (sk_connect_under_way(sk_last_error())) {
            result = SK_CONNECT_PENDING;
        } else {
            result = SK_CONNECT_FAILED;
        }
        // A failed connect, or a socket the system refuses to watch, is
        // ended by the data thread, so its owner still hears of it once.
        if (!sk_watch(&sock_state.data, entry) || result == SK_CONNECT_FAILED) {
            sk_store(record->close_requested, 1);
            told = true;
        }
    }
    if (told)
        sk_tell_worker(&sock_state.data);
    else
        sk_wake_for_change(&sock_state.data);
    return result;
}

} // namespace

// The socket listens on every local interface (INADDR_ANY). The host-name
// lookup that could go before it is left out: it would only decide the
// address family, always IPv4 here, and could fail the call for a host whose
// name does not resolve, or stall it on a name server with listen_lock held.
extern "C" int32_t sock_listen_tcp(uint16_t port, void *context, SocketEventHandler handler, SocketRecord **out)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (handler == nullptr)
        return SK_INVALID_PARAMETER;
    return sk_listen_tcp(sk_ipv4_address(htonl(INADDR_ANY), port), context, handler, out);
}

extern "C" int32_t sock_listen_tcp_at(const SkAddress *local, void *context, SocketEventHandler handler,
                                      SocketRecord **out)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (handler == nullptr || local == nullptr)
        return SK_INVALID_PARAMETER;
    return sk_listen_tcp(*local, context, handler, out);
}

extern "C" int32_t sock_connect_tcp(void *context, const char *address, uint16_t port, SocketEventHandler handler,
                                    SocketRecord **out)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (out == nullptr || handler == nullptr || address == nullptr)
        return SK_INVALID_PARAMETER;
    // Text that is no address gives all ones, and the connect to it fails.
    return sk_connect_tcp(context, sk_ipv4_address(sock_inet_addr(address), port), handler, out);
}

extern "C" int32_t sock_connect_tcp_to(void *context, const SkAddress *to, SocketEventHandler handler,
                                       SocketRecord **out)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (out == nullptr || handler == nullptr || to == nullptr)
        return SK_INVALID_PARAMETER;
    return sk_connect_tcp(context, *to, handler, out);
}

extern "C" int32_t sock_send(SocketRecord *record, const void *data, int32_t length, int32_t *sent)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (record == nullptr || sent == nullptr || data == nullptr || length <= 0)
        return SK_INVALID_PARAMETER;
    return sk_with_record(record, [&](SocketRecord *r) -> int32_t {
        if (r->socket == 0)
            return SK_ERROR;
        auto n = send(sk_native(r->socket), static_cast<const char *>(data), length, SK_SEND_FLAGS);
        if (n < 0)
            return sk_would_block(sk_last_error()) ? SK_WOULD_BLOCK : SK_ERROR;
        *sent = static_cast<int32_t>(n);
        return SK_OK;
    });
}
