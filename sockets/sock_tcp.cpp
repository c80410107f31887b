// TCP: listening sockets, outgoing connections and sending on a connection.
#include "sockets/sock_platform.h"

#include "sockets/sock_internal.h"

namespace {

// Connections the system completes before the listen thread accepts them.
constexpr int SK_LISTEN_BACKLOG = 3;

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
    if (out != nullptr)
        *out = nullptr;

    {
        // Held until the record has its socket, so the listen thread never
        // sees a listening record without one.
        std::lock_guard lock(sock_state.listen_lock);
        if (!sk_start_listen_thread())
            return SK_NO_MEMORY;
        SocketRecord *record = sk_register(&sock_state.listen_sockets, 0, context, handler);
        if (record == nullptr)
            return SK_NO_MEMORY;

        SkSocket s = sk_socket(SOCK_STREAM, IPPROTO_TCP);
        if (s == 0) {
            list_remove(&sock_state.listen_sockets, record->node);
            return SK_SOCKET_FAILED;
        }
        record->socket = s;
        sockaddr_in addr = sk_ipv4(htonl(INADDR_ANY), port);
        if (bind(sk_native(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            sk_close(s);
            record->socket = 0;
            list_remove(&sock_state.listen_sockets, record->node);
            return SK_BIND_FAILED;
        }
        listen(sk_native(s), SK_LISTEN_BACKLOG);
        if (out != nullptr)
            *out = record;
    }
    // socket_count belongs to data_lock, which is never taken inside listen_lock.
    {
        std::lock_guard lock(sock_state.data_lock);
        sock_state.socket_count++;
    }
    sock_signal_worker(&sock_state.listen_signal);
    return SK_OK;
}

extern "C" int32_t sock_connect_tcp(void *context, const char *address, uint16_t port, SocketEventHandler handler,
                                    SocketRecord **out)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (out == nullptr || handler == nullptr || address == nullptr)
        return SK_INVALID_PARAMETER;

    // Text that is no address gives all ones, and the connect to it fails.
    sockaddr_in to = sk_ipv4(sock_inet_addr(address), port);
    SkSocket s = sk_socket(SOCK_STREAM, IPPROTO_TCP);
    if (s == 0)
        return SK_SOCKET_FAILED;

    int32_t result;
    {
        // The record is registered before the connect, and the connect is
        // made before the data thread can put the socket into a set: an
        // unconnected socket would look writable to it.
        std::lock_guard lock(sock_state.data_lock);
        SocketRecord *record = sk_register(&sock_state.data_sockets, s, context, handler);
        if (record == nullptr) {
            sk_close(s);
            return SK_NO_MEMORY;
        }
        *out = record;
        record->connecting = 1;
        sock_state.socket_count++;

        if (connect(sk_native(s), reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0) {
            result = SK_OK;
        } else if (sk_connect_under_way(sk_last_error())) {
            result = SK_CONNECT_PENDING;
        } else {
            // The data thread ends the record, so its owner still hears of
            // it once.
            sk_store(record->close_requested, 1);
            sk_data_changed();
            result = SK_CONNECT_FAILED;
        }
    }
    sock_signal_worker(&sock_state.data_signal);
    return result;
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
