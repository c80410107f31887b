// Everything in which POSIX sockets and Winsock differ, for the socket layer's
// sources only: start-up, closing, non-blocking mode, error numbers, select's
// sets and first argument, and the wake-up that interrupts a worker's select.
// Include it before any other header, so Winsock sees FD_SETSIZE.
#ifndef VELNAR_SOCK_PLATFORM_H
#define VELNAR_SOCK_PLATFORM_H

#ifdef _WIN32
// A Winsock set is an array: room for the 64 watched sockets plus the
// worker's wake-up socket.
#define FD_SETSIZE 65
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <cstdint>
#include <thread>

#include "sockets/sock.h"

// The most sockets a worker watches in one select, whatever the platform's
// set could hold.
constexpr int SK_SET_LIMIT = 64;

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

inline SkSocket sk_socket(int type, int protocol) { return sk_adopt(socket(AF_INET, type, protocol)); }

inline SkSocket sk_accept(SkSocket listener, sockaddr_in *peer)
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
// An unconnected UDP socket hears of ICMP messages only with IP_RECVERR set;
// then a port unreachable fails the next read with ECONNREFUSED. Anyone can
// forge one, so it may not end the socket.
inline bool sk_datagram_reset(int err) { return err == ECONNREFUSED; }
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

inline SkSocket sk_socket(int type, int protocol)
{
    return sk_adopt(socket(AF_INET, type | SK_SOCKET_FLAGS, protocol));
}

inline SkSocket sk_accept(SkSocket listener, sockaddr_in *peer)
{
    SkSockLen AddrSize = sizeof(*peer);
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    return sk_adopt(accept4(sk_native(listener), reinterpret_cast<sockaddr *>(peer), &AddrSize, SK_SOCKET_FLAGS));
#else
    return sk_adopt(accept(sk_native(listener), reinterpret_cast<sockaddr *>(peer), &AddrSize));
#endif
}

#endif

// The socket's pending error (SO_ERROR); a failed query counts as an error.
inline int sk_pending_error(SkSocket s)
{
    int err = 0;
    SkSockLen errlen = sizeof(err);
    if (getsockopt(sk_native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &errlen) != 0)
        return -1;
    return err;
}

// Whether a socket carries datagrams (UDP) rather than a stream (TCP).
inline bool sk_is_datagram(SkSocket s)
{
    int type = 0;
    SkSockLen len = sizeof(type);
    if (getsockopt(sk_native(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) != 0)
        return false;
    return type == SOCK_DGRAM;
}

// The local port a socket is bound to, host order; 0 when it has none.
inline uint16_t sk_local_port(SkSocket s)
{
    sockaddr_in addr{};
    SkSockLen len = sizeof(addr);
    if (getsockname(sk_native(s), reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}

// Whether a socket has a peer. Writability with no pending error is not
// enough: on Linux a socket whose connect failed at once is writable too.
inline bool sk_has_peer(SkSocket s)
{
    sockaddr_in peer{};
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

// A socket set with its own count, so both platforms watch at most
// SK_SET_LIMIT sockets; the wake-up socket comes on top.
struct SkSet {
    int count;
    int highest; // POSIX: highest descriptor in the set, -1 when empty
    fd_set fds;  // last, so a write past it meets AddressSanitizer's red zone
};

inline void sk_set_clear(SkSet *set)
{
    FD_ZERO(&set->fds);
    set->count = 0;
    set->highest = -1;
}

inline bool sk_set_has(const SkSet *set, SkSocket s)
{
#ifndef _WIN32
    // Beyond the bitmap nothing was ever added; FD_ISSET there would read
    // past the set.
    if (s >= FD_SETSIZE)
        return false;
#endif
    return FD_ISSET(sk_native(s), const_cast<fd_set *>(&set->fds)) != 0;
}

inline void sk_set_put(SkSet *set, SkSocket s)
{
    FD_SET(sk_native(s), &set->fds);
#ifndef _WIN32
    if (sk_native(s) > set->highest)
        set->highest = sk_native(s);
#endif
}

// Adds a record's socket unless it is there already or the set is full. A
// POSIX descriptor at or above FD_SETSIZE does not fit the bitmap; it is
// left out like a socket beyond the 64th.
inline void sk_set_add(SkSet *set, SkSocket s)
{
    if (s == 0 || set->count >= SK_SET_LIMIT)
        return;
#ifndef _WIN32
    if (s >= FD_SETSIZE)
        return;
#endif
    if (sk_set_has(set, s))
        return;
    sk_set_put(set, s);
    set->count++;
}

// Waits up to timeout_us (below a second; negative: without a time-out) for
// any socket of the sets (a null set is not used). Returns the number of
// ready sockets, 0 on time-out, negative on failure.
inline int sk_select(SkSet *read, SkSet *write, SkSet *except, long timeout_us)
{
    fd_set *r = read ? &read->fds : nullptr;
    fd_set *w = write ? &write->fds : nullptr;
    fd_set *e = except ? &except->fds : nullptr;
    timeval selTimeout{};
    selTimeout.tv_sec = 0;
    selTimeout.tv_usec = timeout_us;
    timeval *limit = timeout_us < 0 ? nullptr : &selTimeout;
#ifdef _WIN32
    // Winsock refuses a select with no socket at all instead of waiting.
    bool empty = (!r || r->fd_count == 0) && (!w || w->fd_count == 0) && (!e || e->fd_count == 0);
    if (empty) {
        std::this_thread::sleep_for(std::chrono::microseconds(timeout_us < 0 ? 1000 : timeout_us));
        return 0;
    }
    return select(0, r, w, e, limit);
#else
    int highest = -1;
    for (const SkSet *set : {read, write, except})
        if (set && set->highest > highest)
            highest = set->highest;
    return select(highest + 1, r, w, e, limit);
#endif
}

// The wake-up of a worker thread: one end sits in the worker's read set, a
// byte written to the other ends its select at once. POSIX: a pipe. Windows:
// select takes only sockets, so a loopback UDP socket that sends to itself.
struct SkWake {
    SkSocket read_end;
    SkSocket write_end;
};

#ifdef _WIN32

inline bool sk_wake_open(SkWake *wake)
{
    wake->read_end = wake->write_end = 0;
    SkSocket s = sk_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (s == 0)
        return false;
    sockaddr_in addr = sk_ipv4(htonl(INADDR_LOOPBACK), 0);
    SkSockLen len = sizeof(addr);
    if (bind(sk_native(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(sk_native(s), reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        connect(sk_native(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        sk_close(s);
        return false;
    }
    wake->read_end = wake->write_end = s;
    return true;
}

inline void sk_wake_close(SkWake *wake)
{
    if (wake->read_end != 0)
        sk_close(wake->read_end);
    wake->read_end = wake->write_end = 0;
}

#else

inline bool sk_wake_open(SkWake *wake)
{
    wake->read_end = wake->write_end = 0;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    wake->read_end = sk_adopt(fds[0]);
    wake->write_end = sk_adopt(fds[1]);
    if (wake->read_end == 0 || wake->write_end == 0) {
        if (wake->read_end != 0)
            close(sk_native(wake->read_end));
        if (wake->write_end != 0)
            close(sk_native(wake->write_end));
        wake->read_end = wake->write_end = 0;
        return false;
    }
    for (SkSocket end : {wake->read_end, wake->write_end}) {
        fcntl(sk_native(end), F_SETFD, FD_CLOEXEC);
        sk_set_nonblocking(end);
    }
    return true;
}

inline void sk_wake_close(SkWake *wake)
{
    if (wake->read_end != 0)
        close(sk_native(wake->read_end));
    if (wake->write_end != 0)
        close(sk_native(wake->write_end));
    wake->read_end = wake->write_end = 0;
}

#endif

// A full pipe or socket buffer already makes the read end ready, so a write
// that would block is simply dropped.
inline void sk_wake_signal(SkWake *wake)
{
    if (wake->write_end == 0)
        return;
    char byte = 1;
#ifdef _WIN32
    send(sk_native(wake->write_end), &byte, 1, 0);
#else
    ssize_t ignored = write(sk_native(wake->write_end), &byte, 1);
    (void)ignored;
#endif
}

// One read takes what waits: a worker is sent at most one byte between two
// drains (SocketWorkerSignal::wake_written), and anything left over only
// ends one more select early.
inline void sk_wake_drain(SkWake *wake)
{
    char bytes[64];
#ifdef _WIN32
    recv(sk_native(wake->read_end), bytes, sizeof(bytes), 0);
#else
    ssize_t ignored = read(sk_native(wake->read_end), bytes, sizeof(bytes));
    (void)ignored;
#endif
}

// Puts the wake-up into a worker's read set. False if the descriptor does
// not fit the set: the worker must then look at its registry again within a
// select time-out.
inline bool sk_set_add_wake(SkSet *set, const SkWake *wake)
{
#ifndef _WIN32
    if (wake->read_end >= FD_SETSIZE)
        return false;
#endif
    if (wake->read_end == 0)
        return false;
    sk_set_put(set, wake->read_end);
    return true;
}

#endif
