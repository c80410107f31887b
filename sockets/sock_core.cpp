// The socket layer's state, UDP sockets, names and addresses, and the small
// operations on a record.
#include "sockets/sock_platform.h"

#include <cstdio>
#include <cstring>

#include "sockets/sock_internal.h"

SocketLayerState sock_state;

namespace {

// wake: tell the data thread of the new record now; otherwise the next
// sock_send_to does (sock_open_udp_for_request).
int32_t sk_open_udp(void *context, uint16_t port, SocketEventHandler handler, SocketRecord **out, bool wake)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (out == nullptr || handler == nullptr)
        return SK_INVALID_PARAMETER;

    SkSocket s = sk_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (s == 0)
        return SK_SOCKET_FAILED;
    sockaddr_in addr = sk_ipv4(htonl(INADDR_ANY), port);
    auto bound = [&] { return bind(sk_native(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0; };
    if (!bound()) {
        sock_free_closing_port(port);
        if (!bound()) {
            sk_close(s);
            return SK_BIND_FAILED;
        }
    }
    sk_udp_ignore_resets(s);

    {
        std::lock_guard lock(sock_state.data_lock);
        SocketRecord *record = sk_register(&sock_state.data_sockets, s, context, handler);
        if (record == nullptr) {
            sk_close(s);
            return SK_NO_MEMORY;
        }
        *out = record;
        sock_state.socket_count++;
    }
    if (wake)
        sock_signal_worker(&sock_state.data_signal);
    else
        sock_state.wake_on_send.store(1, std::memory_order_release);
    return SK_OK;
}

} // namespace

extern "C" int32_t sock_open_udp(void *context, uint16_t port, SocketEventHandler handler, SocketRecord **out)
{
    return sk_open_udp(context, port, handler, out, true);
}

extern "C" int32_t sock_open_udp_for_request(void *context, uint16_t port, SocketEventHandler handler,
                                             SocketRecord **out)
{
    return sk_open_udp(context, port, handler, out, false);
}

extern "C" int32_t sock_send_to(SocketRecord *record, uint32_t address, uint16_t port, const void *data,
                                int32_t length)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (record == nullptr || data == nullptr || length <= 0)
        return SK_INVALID_PARAMETER;
    sockaddr_in to = sk_ipv4(address, port);
    const int32_t result = sk_with_record(record, [&](SocketRecord *r) -> int32_t {
        if (r->socket == 0)
            return SK_ERROR;
        auto sent = sendto(sk_native(r->socket), static_cast<const char *>(data), length, SK_SEND_FLAGS,
                           reinterpret_cast<const sockaddr *>(&to), sizeof(to));
        return sent < 0 ? SK_ERROR : SK_OK;
    });
    // A record opened for a request is watched from here on: the datagram
    // has gone, and its reply can only come after it.
    if (sock_state.wake_on_send.load(std::memory_order_acquire) != 0 &&
        sock_state.wake_on_send.exchange(0, std::memory_order_acq_rel) != 0)
        sock_signal_worker(&sock_state.data_signal);
    return result;
}

// Carried out by the owning worker, which is woken so that the socket is
// closed, and its port free, at once rather than at the end of its select.
extern "C" int32_t sock_close(SocketRecord *record)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (record == nullptr)
        return SK_INVALID_PARAMETER;
    SocketWorkerSignal *owner = nullptr;
    int32_t result = sk_with_record(record, [&owner](SocketRecord *r) -> int32_t {
        sk_store(r->close_requested, 1);
        sk_data_changed();
        owner = sk_in_registry(sock_state.data_sockets, r) ? &sock_state.data_signal : &sock_state.listen_signal;
        return SK_OK;
    });
    if (owner != nullptr)
        sock_signal_worker(owner);
    return result;
}

extern "C" int32_t sock_set_buffer_size(SocketRecord *record, int32_t size)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    // A negative size would reach recvfrom as a huge length and let one
    // datagram overrun the provider's buffer.
    if (record == nullptr || size < 0)
        return SK_INVALID_PARAMETER;
    return sk_with_record(record, [size](SocketRecord *r) -> int32_t {
        sk_store(r->size, size == 0 ? SK_DEFAULT_SIZE : size);
        return SK_OK;
    });
}

extern "C" int32_t sock_enable_receive(SocketRecord *record, int32_t on)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (record == nullptr)
        return SK_INVALID_PARAMETER;
    int32_t result = sk_with_record(record, [on](SocketRecord *r) -> int32_t {
        sk_store(r->receive_off, on == 0 ? 1 : 0);
        sk_data_changed();
        return SK_OK;
    });
    // While receiving is off the data thread leaves the socket out of its
    // read set; woken, it reads what waits at once.
    if (result == SK_OK && on != 0)
        sock_signal_worker(&sock_state.data_signal);
    return result;
}

extern "C" int32_t sock_set_context(SocketRecord *record, void *context)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (record == nullptr)
        return SK_INVALID_PARAMETER;
    return sk_with_record(record, [context](SocketRecord *r) -> int32_t {
        sk_store(r->context, context);
        return SK_OK;
    });
}

extern "C" int32_t sock_get_local_address(SocketRecord *record, uint32_t *address, uint16_t *port)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (address == nullptr || port == nullptr || record == nullptr)
        return SK_INVALID_PARAMETER;
    return sk_with_record(record, [&](SocketRecord *r) -> int32_t {
        if (r->socket == 0)
            return SK_ERROR;
        sockaddr_in addr{};
        SkSockLen len = sizeof(addr);
        if (getsockname(sk_native(r->socket), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return SK_ERROR;
        *address = ntohl(addr.sin_addr.s_addr);
        *port = ntohs(addr.sin_port);
        return SK_OK;
    });
}

extern "C" void sock_get_count(int32_t *out)
{
    if (!sk_running() || out == nullptr)
        return;
    std::lock_guard lock(sock_state.data_lock);
    *out = sock_state.socket_count;
}

extern "C" int32_t sock_resolve_name(const char *name, char *out)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (out == nullptr || name == nullptr || name[0] == '\0')
        return SK_INVALID_PARAMETER;

    // Dotted-quad text is at most 15 characters, so it fits as it is.
    if (sock_is_dotted_quad(name)) {
        std::memcpy(out, name, std::strlen(name) + 1);
        return SK_OK;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return SK_ERROR;
    char text[16];
    const auto *addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    bool ok = inet_ntop(AF_INET, const_cast<in_addr *>(&addr->sin_addr), text, sizeof(text)) != nullptr;
    freeaddrinfo(found);
    if (!ok)
        return SK_ERROR;
    std::memcpy(out, text, std::strlen(text) + 1);
    return SK_OK;
}

// Four groups of one to three decimal digits, separated by dots. The octet
// values are not limited: 999.999.999.999 counts.
extern "C" int32_t sock_is_dotted_quad(const char *text)
{
    if (text == nullptr)
        return 0;
    size_t length = std::strlen(text);
    if (length < 7 || length > 15)
        return 0;
    int dots = 0;
    int digits = 0;
    for (const char *c = text;; c++) {
        if (*c == '\0')
            return dots == 3 && digits > 0 ? 1 : 0;
        if (*c >= '0' && *c <= '9') {
            if (++digits > 3)
                return 0;
        } else if (*c == '.') {
            if (dots == 3 || digits == 0)
                return 0;
            digits = 0;
            dots++;
        } else {
            return 0;
        }
    }
}

extern "C" uint32_t sock_inet_addr(const char *text)
{
    if (text == nullptr)
        return INADDR_NONE;
    return static_cast<uint32_t>(inet_addr(text));
}

// The bytes in the order they lie in memory on a little-endian processor,
// which for an address value in network order is its usual text.
extern "C" void sock_format_ip(uint32_t address, char *out)
{
    if (out == nullptr)
        return;
    std::snprintf(out, 16, "%u.%u.%u.%u", address & 0xFFu, (address >> 8) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 24) & 0xFFu);
}

extern "C" int32_t sock_get_host_name(char *buffer, int32_t size)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (buffer == nullptr || size <= 0)
        return SK_INVALID_PARAMETER;
    // A name that does not fit fails, and POSIX fills the buffer without a
    // terminator first: the buffer holds a text whatever the outcome.
    if (gethostname(buffer, size) != 0) {
        buffer[0] = '\0';
        return SK_ERROR;
    }
    buffer[size - 1] = '\0';
    return SK_OK;
}
