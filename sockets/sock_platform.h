// Everything in which POSIX sockets and Winsock differ, for the socket layer's
// sources only: start-up, closing, non-blocking mode, error numbers, reading
// a datagram with its sender and arrival time. (How a worker waits differs
// too: that is the poller's, sock_poller_*.cpp.) Include it before any other
// header, so Winsock sees FD_SETSIZE.
#ifndef VELNAR_SOCK_PLATFORM_H
#define VELNAR_SOCK_PLATFORM_H

#ifdef _WIN32
// A Winsock set is an array: room for the 64 watched sockets plus the
// worker's wake-up socket (sock_poller_select.cpp).
#define FD_SETSIZE 65
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdint>
#include <cstring>

#include "sockets/sock.h"

#ifdef _WIN32

using SkSockLen = int;
constexpr int SK_SHUT_SEND = SD_SEND;
constexpr int SK_SEND_FLAGS = 0;

inline int sk_startup()
{
    WSADATA wsa_data;
    return WSAStartup(MAKEWORD(2, 2), &wsa_data) == 0 ? 0 : -1;
}
inline void sk_cleanup() { WSACleanup(); }
inline SOCKET sk_native(SkSocket s) { return static_cast<SOCKET>(s); }
inline void sk_close(SkSocket s) { closesocket(sk_native(s)); }
inline int sk_close_checked(SkSocket s) { return closesocket(sk_native(s)) == 0 ? 0 : -1; }
inline int sk_last_error() { return WSAGetLastError(); }
inline bool sk_would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }
inline bool sk_connect_under_way(int err) { return err == WSAEWOULDBLOCK; }
// Winsock fails a read whose datagram did not fit, after filling the buffer;
// POSIX cuts such a datagram silently.
inline bool sk_datagram_cut(int err) { return err == WSAEMSGSIZE; }
// An ICMP message about an earlier datagram fails the next read of a UDP
// socket: port unreachable with WSAECONNRESET, time to live exceeded with
// WSAENETRESET. Anyone can forge one, so neither may end the socket.
inline bool sk_datagram_reset(int err) { return err == WSAECONNRESET || err == WSAENETRESET; }

// Tells Winsock not to report ICMP port-unreachable messages on this UDP
// socket at all (its result is ignored: sk_datagram_reset still holds).
inline void sk_udp_ignore_resets(SkSocket s)
{
    BOOL bNewBehavior = FALSE;
    DWORD dwBytes = 0;
    WSAIoctl(sk_native(s), SIO_UDP_CONNRESET, &bNewBehavior, sizeof(bNewBehavior), nullptr, 0, &dwBytes,
             nullptr, nullptr);
}

inline void sk_set_nonblocking(SkSocket s)
{
    u_long iMode = 1;
    ioctlsocket(sk_native(s), FIONBIO, &iMode);
}

// A Windows socket handle is never 0, so nothing needs moving. Every socket
// of the layer is non-blocking.
inline SkSocket sk_adopt(SOCKET s)
{
    if (s == INVALID_SOCKET)
        return 0;
    sk_set_nonblocking(static_cast<SkSocket>(s));
    return static_cast<SkSocket>(s);
}

inline SkSocket sk_open_socket(int af, int type, int protocol) { return sk_adopt(socket(af, type, protocol)); }

inline SkSocket sk_accept(SkSocket listener, sockaddr_storage *peer)
{
    SkSockLen AddrSize = sizeof(*peer);
    return sk_adopt(accept(sk_native(listener), reinterpret_cast<sockaddr *>(peer), &AddrSize));
}

#else

using SkSockLen = socklen_t;
constexpr int SK_SHUT_SEND = SHUT_WR;
// A send to a peer that has gone must fail with EPIPE, not raise SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int SK_SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SK_SEND_FLAGS = 0;
#endif

inline int sk_startup() { return 0; }
inline void sk_cleanup() {}
inline int sk_native(SkSocket s) { return static_cast<int>(s); }
inline void sk_close(SkSocket s) { close(sk_native(s)); }
inline int sk_close_checked(SkSocket s) { return close(sk_native(s)); }
inline int sk_last_error() { return errno; }
inline bool sk_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
inline bool sk_connect_under_way(int err) { return err == EINPROGRESS || err == EINTR; }
inline bool sk_datagram_cut(int) { return false; }
// An unconnected UDP socket hears of ICMP messages only with IP_RECVERR (or
// IPV6_RECVERR) set; then the next read fails with the message's error:
// ECONNREFUSED for a port unreachable, and for the rest of ICMP's and
// ICMPv6's errors what the kernel turns them into (no route, host or network
// unreachable or down, administratively prohibited, packet too big, a
// parameter problem). Anyone can forge one, so none may end the socket.
inline bool sk_datagram_reset(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EACCES:
    case EPERM:
    case EMSGSIZE:
    case EPROTO:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
        return true;
    default:
        return false;
    }
}
inline void sk_udp_ignore_resets(SkSocket) {}

inline void sk_set_nonblocking(SkSocket s)
{
    int flags = fcntl(sk_native(s), F_GETFL, 0);
    if (flags >= 0)
        fcntl(sk_native(s), F_SETFL, flags | O_NONBLOCK);
}

// Every socket of the layer is non-blocking, and its descriptor is not
// inherited by programs the caller starts. Linux sets both as it makes the
// socket, in the one call; elsewhere they are set after it.
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
constexpr int SK_SOCKET_FLAGS = SOCK_NONBLOCK | SOCK_CLOEXEC;
#else
constexpr int SK_SOCKET_FLAGS = 0;
#endif

// 0 stands for "no socket" in a record, so a descriptor 0 (stdin closed) is
// moved up; the copy keeps the non-blocking mode, which belongs to the open
// socket, not to the descriptor.
inline SkSocket sk_adopt(int fd)
{
    if (fd < 0)
        return 0;
    if (SK_SOCKET_FLAGS == 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        sk_set_nonblocking(static_cast<SkSocket>(fd));
    }
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        if (moved < 0)
            return 0;
        fd = moved;
    }
    return static_cast<SkSocket>(fd);
}

inline SkSocket sk_open_socket(int af, int type, int protocol)
{
    return sk_adopt(socket(af, type | SK_SOCKET_FLAGS, protocol));
}

inline SkSocket sk_accept(SkSocket listener, sockaddr_storage *peer)
{
    SkSockLen AddrSize = sizeof(*peer);
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    return sk_adopt(accept4(sk_native(listener), reinterpret_cast<sockaddr *>(peer), &AddrSize, SK_SOCKET_FLAGS));
#else
    return sk_adopt(accept(sk_native(listener), reinterpret_cast<sockaddr *>(peer), &AddrSize));
#endif
}

#endif

// A socket of the layer (non-blocking, not inherited) of the family AF_INET
// or AF_INET6. An IPv6 socket takes IPv6 only: Linux lets one take IPv4 too
// unless told (the bindv6only setting decides), Windows never does, so the
// layer says it on both. A record is then of one family everywhere, and an
// IPv4 and an IPv6 socket can hold the same port.
inline SkSocket sk_socket(int af, int type, int protocol)
{
    SkSocket s = sk_open_socket(af, type, protocol);
    if (s != 0 && af == AF_INET6) {
#ifdef _WIN32
        DWORD on = 1;
#else
        int on = 1;
#endif
        setsockopt(sk_native(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&on), sizeof(on));
    }
    return s;
}

// The interface of a zone: its index for a name ("eth0"), 0 for none; and
// its name for an index, false for none. Windows names interfaces as its IP
// Helper does ("loopback_0"); a zone there is most often given by index.
inline uint32_t sk_interface_index(const char *name) { return static_cast<uint32_t>(if_nametoindex(name)); }
inline bool sk_interface_name(uint32_t index, char (&name)[IF_NAMESIZE])
{
    return if_indextoname(static_cast<decltype(if_nametoindex(""))>(index), name) != nullptr;
}

// The socket's pending error (SO_ERROR); a failed query counts as an error.
inline int sk_pending_error(SkSocket s)
{
    int err = 0;
    SkSockLen errlen = sizeof(err);
    if (getsockopt(sk_native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &errlen) != 0)
        return -1;
    return err;
}

// The local port a socket of either family is bound to, host order; 0 when
// it has none.
inline uint16_t sk_local_port(SkSocket s)
{
    sockaddr_storage addr{};
    SkSockLen len = sizeof(addr);
    if (getsockname(sk_native(s), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_port);
    return 0;
}

// Whether a socket has a peer. Writability with no pending error is not
// enough: on Linux a socket whose connect failed at once is writable too.
inline bool sk_has_peer(SkSocket s)
{
    sockaddr_storage peer{};
    SkSockLen len = sizeof(peer);
    return getpeername(sk_native(s), reinterpret_cast<sockaddr *>(&peer), &len) == 0;
}

inline sockaddr_in sk_ipv4(uint32_t address, uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = address;
    return addr;
}

// What the system tells of one read beside its bytes: the sender and the
// moment the datagram arrived. The socket layer's data thread fills one
// before it raises SK_EVENT_DATA, and the layer's accessors read it during
// that event (sock_get_receive_time), so what a handler may ask about the
// datagram it is handed lives in one place.
struct SkDatagram {
    sockaddr_storage sender; // family 0 when the read names no sender (a connection)
    // The system's real-time clock when the datagram arrived, where the
    // socket asked for it (sk_stamp_arrivals) and the system gave it.
    bool has_arrival;
    int64_t arrival_seconds; // since 1970-01-01 00:00 UTC
    int32_t arrival_ns;
};

#if !defined(_WIN32) && defined(SO_TIMESTAMPNS) && defined(SCM_TIMESTAMPNS)
#define SK_HAS_ARRIVAL_TIME 1
#else
#define SK_HAS_ARRIVAL_TIME 0
#endif

// Asks the system to stamp each datagram with the moment it arrived (Linux:
// SO_TIMESTAMPNS, to the nanosecond of the real-time clock). The time a
// reader then takes to get to the datagram does not count in a time taken
// from it. Winsock has no such stamp.
inline void sk_stamp_arrivals(SkSocket s)
{
#if SK_HAS_ARRIVAL_TIME
    int on = 1;
    setsockopt(sk_native(s), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
#else
    (void)s;
#endif
}

// Reads one datagram (or what a connection holds, up to size bytes) with its
// sender and, where there is one, its arrival time. Returns the number of
// bytes, or -1 with the error in sk_last_error().
inline int64_t sk_receive(SkSocket s, char *buffer, int32_t size, SkDatagram *datagram)
{
    datagram->sender.ss_family = 0;
    datagram->has_arrival = false;
#ifdef _WIN32
    SkSockLen AddrSize = sizeof(datagram->sender);
    // Winsock leaves the sender alone on a connection: its family stays 0.
    return recvfrom(sk_native(s), buffer, size, 0, reinterpret_cast<sockaddr *>(&datagram->sender), &AddrSize);
#else
    iovec part{buffer, static_cast<size_t>(size)};
    msghdr message{};
    message.msg_name = &datagram->sender;
    message.msg_namelen = sizeof(datagram->sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
#if SK_HAS_ARRIVAL_TIME
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
#endif
    const ssize_t n = recvmsg(sk_native(s), &message, 0);
    if (n < 0)
        return -1;
    if (message.msg_namelen == 0)
        datagram->sender.ss_family = 0;
#if SK_HAS_ARRIVAL_TIME
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
        // A datagram queued before the stamps were switched on carries none.
        if (stamp.tv_sec != 0 || stamp.tv_nsec != 0) {
            datagram->has_arrival = true;
            datagram->arrival_seconds = static_cast<int64_t>(stamp.tv_sec);
            datagram->arrival_ns = static_cast<int32_t>(stamp.tv_nsec);
        }
    }
#endif
    return n;
#endif
}

// An ICMP message about an earlier datagram leaves a pending error on a UDP
// socket (and, where its owner switched IP_RECVERR on, a message in its
// error queue), which every wait reports again until it is taken. Both are
// taken and dropped: anyone can forge the message, so it must neither end
// the socket nor keep its worker turning.
inline void sk_clear_datagram_error(SkSocket s)
{
    sk_pending_error(s);
#ifdef MSG_ERRQUEUE
    for (int i = 0; i < 64; i++) {
        char bytes[256];
        alignas(cmsghdr) char control[512];
        iovec part{bytes, sizeof(bytes)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        if (recvmsg(sk_native(s), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
    }
#endif
}

#endif
