// Plain blocking loopback sockets for tests that need a peer outside the
// socket layer under test: an empty datagram, a client connecting, a port
// that refuses connections.
#ifndef VELNAR_TESTS_RAW_SOCKET_H
#define VELNAR_TESTS_RAW_SOCKET_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace raw {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNone = INVALID_SOCKET;
using Len = int;
inline void close_socket(Socket s) { closesocket(s); }
inline void start()
{
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
using Socket = int;
constexpr Socket kNone = -1;
using Len = socklen_t;
inline void close_socket(Socket s) { close(s); }
inline void start() {}
#endif

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

inline uint16_t local_port(Socket s)
{
    sockaddr_in addr{};
    Len len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Reads fail after the given time instead of waiting for ever.
inline void set_timeout(Socket s, int ms)
{
#ifdef _WIN32
    DWORD value = static_cast<DWORD>(ms);
#else
    timeval value{ms / 1000, (ms % 1000) * 1000};
#endif
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&value), sizeof(value));
}

// A socket bound to 127.0.0.1 and a free port.
inline Socket bound(int type, int protocol)
{
    start();
    Socket s = socket(AF_INET, type, protocol);
    if (s == kNone)
        return kNone;
    sockaddr_in addr = loopback(0);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close_socket(s);
        return kNone;
    }
    return s;
}

inline Socket udp() { return bound(SOCK_DGRAM, IPPROTO_UDP); }

inline bool send_to(Socket s, uint16_t port, const void *data, int length)
{
    sockaddr_in to = loopback(port);
    return sendto(s, static_cast<const char *>(data), length, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
           length;
}

// A TCP connection to 127.0.0.1:port, made by the time this returns.
inline Socket connect_tcp(uint16_t port)
{
    start();
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNone)
        return kNone;
    sockaddr_in to = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close_socket(s);
        return kNone;
    }
    return s;
}

// Waits up to ms for data; the number of bytes read, 0 at the peer's end,
// negative on failure or time-out.
inline int receive(Socket s, void *buffer, int length, int ms)
{
    set_timeout(s, ms);
    return static_cast<int>(recv(s, static_cast<char *>(buffer), length, 0));
}

} // namespace raw

#endif
