// The socket layer's state, UDP sockets, names and addresses, and the small
// operations on a record.
#include "sockets/sock_platform.h"

#include <cstdio>
#include <cstring>

#include "sockets/sock_internal.h"

SocketLayerState sock_state;

SkEntry *sk_register(List *registry, SkSocket socket, void *context, SocketEventHandler handler, bool datagram)
{
    SkEntry sk{};
    sk.record.socket = socket;
    sk.datagram = datagram;
    ListNode *node = list_append_copy(registry, &sk, sizeof(sk));
    if (node == nullptr)
        return nullptr;
    SkEntry *entry = reinterpret_cast<SkEntry *>(node->data);
    entry->record.node = node;
    entry->record.context = context;
    entry->record.handler = handler;
    entry->record.size = SK_DEFAULT_SIZE;
    return entry;
}

uint32_t sk_interest_of(SkEntry *entry)
{
    if (entry->record.connecting)
        return SK_POLL_WRITE;
    if (entry->declined || sk_load(entry->record.receive_off) != 0)
        return 0;
    return SK_POLL_READ;
}

bool sk_watch(SkWorker *worker, SkEntry *entry)
{
    entry->interest = sk_interest_of(entry);
    entry->watched = sk_poller_add(worker->poller, entry->record.socket, entry, entry->interest);
    return entry->watched;
}

void sk_rewatch(SkWorker *worker, SkEntry *entry)
{
    const uint32_t interest = sk_interest_of(entry);
    if (!entry->watched || entry->record.socket == 0 || interest == entry->interest)
        return;
    entry->interest = interest;
    sk_poller_modify(worker->poller, entry->record.socket, entry, interest);
}

void sk_unwatch(SkWorker *worker, SkEntry *entry)
{
    if (entry->watched && entry->record.socket != 0)
        sk_poller_remove(worker->poller, entry->record.socket);
    entry->watched = false;
}

namespace {

// A UDP socket of family af, set up as every record's is: ICMP errors that
// anyone can forge end nothing, and each datagram carries its arrival time.
// 0 when the system gives none.
SkSocket sk_udp_socket(int af)
{
    SkSocket s = sk_socket(af, SOCK_DGRAM, IPPROTO_UDP);
    if (s != 0) {
        sk_udp_ignore_resets(s);
        sk_stamp_arrivals(s);
    }
    return s;
}

// Binds a UDP socket to addr. A port that a record asked to close still
// holds is freed and tried again.
bool sk_bind_udp(SkSocket s, const sockaddr_storage &addr, SkSockLen addr_length, uint16_t port)
{
    auto bound = [&] { return bind(sk_native(s), reinterpret_cast<const sockaddr *>(&addr), addr_length) == 0; };
    if (bound())
        return true;
    sock_free_closing_port(port);
    return bound();
}

// Opens a request record on the socket made ahead for it, when there is one
// of family af: SK_OK, or SK_BIND_FAILED, which leaves the socket unbound
// and made ahead still. -1 when there is none. All under data_lock, so the
// data thread finds the entry either made ahead or a record, never between.
int32_t sk_open_udp_made_ahead(void *context, int af, const sockaddr_storage &addr, SkSockLen addr_length,
                               uint16_t port, SocketEventHandler handler, SocketRecord **out)
{
    std::lock_guard lock(sock_state.data_lock);
    ListNode *node = sock_state.ahead_sockets.first;
    if (node == nullptr)
        return -1;
    SkEntry *entry = sk_entry_of(sk_record_of(node));
    if (entry->af != af || !entry->watched)
        return -1; // replaced by the next close of a request record
    if (!sk_bind_udp(entry->record.socket, addr, addr_length, port))
        return SK_BIND_FAILED;
    list_pop_first(&sock_state.ahead_sockets);
    entry->made_ahead = false;
    entry->for_request = true;
    entry->record.context = context;
    entry->record.handler = handler;
    list_append_node(&sock_state.data_sockets, node);
    *out = &entry->record;
    sock_state.socket_count++;
    return SK_OK;
}

// for_request: a record whose first use is to send a request. It takes the
// socket made ahead for it, if there is one, and its close has the next one
// made. Where the poller must be woken to watch the new record, the next
// send wakes it (sock_open_udp_for_request); any other open wakes it now.
int32_t sk_open_udp(void *context, const SkAddress &local, SocketEventHandler handler, SocketRecord **out,
                    bool for_request)
{
    sockaddr_storage addr{};
    SkSockLen addr_length = 0;
    if (!sk_to_sockaddr(local, &addr, &addr_length))
        return SK_INVALID_PARAMETER;
    const int af = sk_af_of(local.family);
    if (for_request) {
        const int32_t result = sk_open_udp_made_ahead(context, af, addr, addr_length, local.port, handler, out);
        if (result >= 0)
            return result;
    }
    SkSocket s = sk_udp_socket(af);
    if (s == 0)
        return SK_SOCKET_FAILED;
    if (!sk_bind_udp(s, addr, addr_length, local.port)) {
        sk_close(s);
        return SK_BIND_FAILED;
    }

    {
        // Watched from here on, on this thread: with epoll the data thread
        // hears of the record only through the reply to it.
        std::lock_guard lock(sock_state.data_lock);
        SkEntry *entry = sk_register(&sock_state.data_sockets, s, context, handler, true);
        if (entry == nullptr) {
            sk_close(s);
            return SK_NO_MEMORY;
        }
        entry->for_request = for_request;
        entry->af = af;
        if (!sk_watch(&sock_state.data, entry)) {
            list_remove(&sock_state.data_sockets, entry->record.node);
            sk_close(s);
            return SK_NO_MEMORY;
        }
        *out = &entry->record;
        sock_state.socket_count++;
    }
    if (!sk_poller_changes_need_wake())
        return SK_OK;
    if (!for_request)
        sk_wake_for_change(&sock_state.data);
    else
        sock_state.wake_on_send.store(1, std::memory_order_release);
    return SK_OK;
}

int32_t sk_open_udp_checked(void *context, const SkAddress *local, SocketEventHandler handler, SocketRecord **out,
                            bool for_request)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (out == nullptr || handler == nullptr || local == nullptr)
        return SK_INVALID_PARAMETER;
    return sk_open_udp(context, *local, handler, out, for_request);
}

// One datagram to `to` on the caller's thread.
int32_t sk_send_datagram(SocketRecord *record, const sockaddr_storage &to, SkSockLen to_length, const void *data,
                         int32_t length)
{
    const int32_t result = sk_with_record(record, [&](SocketRecord *r) -> int32_t {
        if (r->socket == 0)
            return SK_ERROR;
        auto sent = sendto(sk_native(r->socket), static_cast<const char *>(data), length, SK_SEND_FLAGS,
                           reinterpret_cast<const sockaddr *>(&to), to_length);
        return sent < 0 ? SK_ERROR : SK_OK;
    });
    // A record opened for a request is watched from here on: the datagram
    // has gone, and its reply can only come after it.
    if (sock_state.wake_on_send.load(std::memory_order_acquire) != 0 &&
        sock_state.wake_on_send.exchange(0, std::memory_order_acq_rel) != 0)
        sk_wake_for_change(&sock_state.data);
    return result;
}

} // namespace

extern "C" int32_t sock_open_udp(void *context, uint16_t port, SocketEventHandler handler, SocketRecord **out)
{
    const SkAddress any = sk_ipv4_address(htonl(INADDR_ANY), port);
    return sk_open_udp_checked(context, &any, handler, out, false);
}

extern "C" int32_t sock_open_udp_for_request(void *context, uint16_t port, SocketEventHandler handler,
                                             SocketRecord **out)
{
    const SkAddress any = sk_ipv4_address(htonl(INADDR_ANY), port);
    return sk_open_udp_checked(context, &any, handler, out, true);
}

extern "C" int32_t sock_open_udp_at(void *context, const SkAddress *local, SocketEventHandler handler,
                                    SocketRecord **out)
{
    return sk_open_udp_checked(context, local, handler, out, false);
}

extern "C" int32_t sock_open_udp_at_for_request(void *context, const SkAddress *local, SocketEventHandler handler,
                                                SocketRecord **out)
{
    return sk_open_udp_checked(context, local, handler, out, true);
}

extern "C" int32_t sock_send_to(SocketRecord *record, uint32_t address, uint16_t port, const void *data,
                                int32_t length)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (record == nullptr || data == nullptr || length <= 0)
        return SK_INVALID_PARAMETER;
    const sockaddr_in to = sk_ipv4(address, port);
    sockaddr_storage storage{};
    std::memcpy(&storage, &to, sizeof to);
    return sk_send_datagram(record, storage, sizeof to, data, length);
}

extern "C" int32_t sock_send_to_address(SocketRecord *record, const SkAddress *to, const void *data, int32_t length)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (record == nullptr || to == nullptr || data == nullptr || length <= 0)
        return SK_INVALID_PARAMETER;
    sockaddr_storage storage{};
    SkSockLen to_length = 0;
    if (!sk_to_sockaddr(*to, &storage, &to_length))
        return SK_INVALID_PARAMETER;
    return sk_send_datagram(record, storage, to_length, data, length);
}

// Carried out by the owning worker, which is told at once, so that the
// socket is closed, and its port free, in its next cycle.
extern "C" int32_t sock_close(SocketRecord *record)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (record == nullptr)
        return SK_INVALID_PARAMETER;
    SkWorker *owner = nullptr;
    int32_t result = sk_with_record(record, [&owner](SocketRecord *r) -> int32_t {
        sk_store(r->close_requested, 1);
        owner = sk_in_registry(sock_state.data_sockets, r) ? &sock_state.data : &sock_state.listen;
        return SK_OK;
    });
    if (owner != nullptr)
        sk_tell_worker(owner);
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
    // While receiving is off the socket is watched for errors only, so what
    // waits costs the data thread nothing; switched on, it is read at once.
    int32_t result = sk_with_record(record, [on](SocketRecord *r) -> int32_t {
        sk_store(r->receive_off, on == 0 ? 1 : 0);
        if (sk_in_registry(sock_state.data_sockets, r))
            sk_rewatch(&sock_state.data, sk_entry_of(r));
        return SK_OK;
    });
    if (result == SK_OK && on != 0)
        sk_wake_for_change(&sock_state.data);
    return result;
}

// A record asked to close holds its port until the data thread gets to it:
// a moment, or longer while a handler runs there. A new socket on the same
// port right after a close is meant to work, so the socket is closed here
// and now, under data_lock: the data thread reads only under data_lock too,
// so it never reads a handle closed here (and perhaps given to a new socket
// since). The record is told SK_EVENT_CLOSED and removed at the data
// thread's next walk, as if it had been closed there; a datagram still
// waiting for it is dropped.
void sock_free_closing_port(uint16_t port)
{
    if (port == 0)
        return;
    bool closed = false;
    {
        std::lock_guard lock(sock_state.data_lock);
        for (ListNode *node = sock_state.data_sockets.first; node != nullptr; node = node->next) {
            SkEntry *entry = sk_entry_of(sk_record_of(node));
            SocketRecord *R = &entry->record;
            if (!entry->datagram || !sk_load(R->close_requested) || R->socket == 0 || sk_local_port(R->socket) != port)
                continue;
            sk_unwatch(&sock_state.data, entry);
            sk_close(R->socket);
            sk_store(R->socket, SkSocket{0});
            R->closing = 1;
            closed = true;
        }
    }
    if (!closed)
        return;
    sk_tell_worker(&sock_state.data);
    sk_poller_settle(sock_state.data.poller);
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

namespace {

// The address a registered record's socket is bound to; SK_ERROR when it has
// no socket or the system cannot say.
int32_t sk_local_sockaddr(SocketRecord *record, sockaddr_storage *out)
{
    return sk_with_record(record, [&](SocketRecord *r) -> int32_t {
        SkSockLen len = sizeof(*out);
        if (r->socket == 0 || getsockname(sk_native(r->socket), reinterpret_cast<sockaddr *>(out), &len) != 0)
            return SK_ERROR;
        return SK_OK;
    });
}

} // namespace

extern "C" int32_t sock_get_local_address(SocketRecord *record, uint32_t *address, uint16_t *port)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (address == nullptr || port == nullptr || record == nullptr)
        return SK_INVALID_PARAMETER;
    sockaddr_storage addr{};
    const int32_t result = sk_local_sockaddr(record, &addr);
    if (result != SK_OK || addr.ss_family != AF_INET)
        return result != SK_OK ? result : SK_ERROR;
    const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
    *address = ntohl(in->sin_addr.s_addr);
    *port = ntohs(in->sin_port);
    return SK_OK;
}

extern "C" int32_t sock_get_local_endpoint(SocketRecord *record, SkAddress *out)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (out == nullptr || record == nullptr)
        return SK_INVALID_PARAMETER;
    sockaddr_storage addr{};
    const int32_t result = sk_local_sockaddr(record, &addr);
    if (result != SK_OK)
        return result;
    return sk_from_sockaddr(addr, out) ? SK_OK : SK_ERROR;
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

    addrinfo *found = sk_getaddrinfo(name, AF_INET);
    if (found == nullptr)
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

// Runs between two waits of the data thread, the only thread that frees a
// socket made ahead while the layer runs: its tag is never in a batch when
// it goes.
void sk_make_socket_ahead(int af)
{
    if (sk_poller_changes_need_wake() || sock_state.data.stop.load(std::memory_order_acquire) != 0)
        return;
    {
        std::lock_guard lock(sock_state.data_lock);
        ListNode *node = sock_state.ahead_sockets.first;
        while (node != nullptr) {
            ListNode *next = node->next;
            SkEntry *entry = sk_entry_of(sk_record_of(node));
            if (entry->af == af && entry->watched)
                return;
            // Of the other family, or no longer watched: not taken again.
            sk_unwatch(&sock_state.data, entry);
            sk_close(entry->record.socket);
            list_remove(&sock_state.ahead_sockets, node);
            node = next;
        }
    }
    SkSocket s = sk_udp_socket(af);
    if (s == 0)
        return;
    std::lock_guard lock(sock_state.data_lock);
    SkEntry *entry = sk_register(&sock_state.ahead_sockets, s, nullptr, nullptr, true);
    if (entry == nullptr) {
        sk_close(s);
        return;
    }
    entry->made_ahead = true;
    entry->af = af;
    // Watched for its data already: an unbound socket gets none, and once an
    // open has bound it, its datagrams are its record's.
    if (!sk_watch(&sock_state.data, entry)) {
        sk_close(s);
        list_remove(&sock_state.ahead_sockets, entry->record.node);
    }
}
