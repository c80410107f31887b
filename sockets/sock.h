/* Portable non-blocking IPv4 sockets: records in two lock-guarded registries,
 * serviced by two worker threads that report through event handlers. Nothing
 * here depends on the platform's socket headers.
 *
 * How the workers wait, and its limits, per platform:
 *   Linux    epoll. Every descriptor number is served (a program with
 *            thousands of files open included), with no limit on the records
 *            watched; a record is watched from its open on, without waking
 *            the data thread. Each datagram carries the time it arrived
 *            (sock_get_receive_time).
 *   Windows  select over Winsock sets, which are counted, not indexed by
 *            handle, so any handle fits; but Winsock's limit of 64 sockets a
 *            set holds: records beyond the 64th in the order of opening are
 *            registered and closed as usual but not watched while 64 earlier
 *            ones remain (so also for listening records). No arrival times.
 *   other POSIX systems: select, with the same 64; a descriptor at or
 *            above FD_SETSIZE (where select's bitmap ends) is not watched. */
#ifndef VELNAR_SOCK_H
#define VELNAR_SOCK_H

#include <stdint.h>

#include "sockets/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 11 is not assigned. */
enum {
    SK_ERROR = 0,
    SK_OK = 1,
    SK_ALREADY_INITIALISED = 2,
    SK_INVALID_PARAMETER = 3,
    SK_NOT_INITIALISED = 4,
    SK_STARTUP_FAILED = 5,
    SK_SOCKET_FAILED = 6,
    SK_BIND_FAILED = 7,
    SK_NO_MEMORY = 8,
    SK_CONNECT_FAILED = 9,
    SK_CONNECT_PENDING = 10,
    SK_WOULD_BLOCK = 12
};

/* Events, with what p1, p2 and p3 carry:
 *   SK_EVENT_DATA            bytes read; sender port (network order); sender address (network order).
 *                            A TCP connection has no sender of its own: 0 and 0. A datagram longer
 *                            than the record's size arrives cut to that size. An empty datagram, and
 *                            the read error an ICMP message about an earlier datagram leaves, are
 *                            dropped: a UDP record ends only by sock_close.
 *   SK_EVENT_CLOSED          0, 0, 0
 *   SK_EVENT_CONNECTED       0, 0, 0
 *   SK_EVENT_ACCEPT_REQUEST  0; peer port (host order); const char * peer address text.
 *                            The result is the new connection's context; 0 refuses it.
 *   SK_EVENT_ACCEPTED        SocketRecord * of the new connection; 0; 0
 *   SK_EVENT_CONNECT_FAILED  0, 0, 0 */
enum {
    SK_EVENT_DATA = 0,
    SK_EVENT_CLOSED = 1,
    SK_EVENT_CONNECTED = 2,
    SK_EVENT_ACCEPT_REQUEST = 3,
    SK_EVENT_ACCEPTED = 4,
    SK_EVENT_CONNECT_FAILED = 5
};

/* A system socket handle (SOCKET on Windows, a descriptor elsewhere); 0 is none. */
typedef uintptr_t SkSocket;

typedef intptr_t (*SocketEventHandler)(void *context, int32_t event, intptr_t p1, intptr_t p2, intptr_t p3);

/* Returns a writable buffer of at least size bytes, or NULL to skip the read. */
typedef void *(*BufferProvider)(void *context, int32_t size);

typedef struct SocketInit {
    BufferProvider buffer_provider;
} SocketInit;

typedef struct SocketRecord {
    ListNode *node;           /* the registry node that holds this record */
    SkSocket socket;
    void *context;            /* first argument of every handler and provider call */
    int32_t connecting;       /* 1 while an outgoing TCP connect is under way */
    int32_t size;             /* receive size asked of the buffer provider */
    int32_t receive_off;      /* nonzero: the data thread does not read */
    int32_t close_requested;  /* set by sock_close */
    int32_t closing;          /* send side shut down; removed at the next cycle */
    SocketEventHandler handler;
} SocketRecord;

/* Start-up and shut-down. sock_init starts the data thread; the listen thread
 * starts with the first sock_listen_tcp (which answers SK_NO_MEMORY if it
 * cannot be started). sock_shutdown stops whichever runs. */
int32_t sock_init(const SocketInit *init);
void sock_shutdown(void);

/* UDP, names and records. A record pointer stays valid until the handler has
 * returned from the record's final event; a record passed after that is
 * answered with SK_INVALID_PARAMETER (unless a new record has since been
 * given the same address). Lengths and sizes below 0 are SK_INVALID_PARAMETER.
 * sock_close wakes the worker that carries it out; the port of a closed UDP
 * record can be opened again at once. While receiving is off, waiting data
 * costs the data thread nothing, and once it is switched on again what waits
 * is read at once; a buffer provider that gives no buffer is asked again
 * about once a millisecond. A worker with nothing ready does not wake at all;
 * a ready record has what waits read in one cycle, up to a bound, so a busy
 * record cannot starve the others. The opens answer SK_NO_MEMORY also when
 * the system refuses to watch one more socket (epoll's limit of watches). */
int32_t sock_open_udp(void *context, uint16_t port, SocketEventHandler handler, SocketRecord **out);
/* As sock_open_udp, for a record whose first use is to send a request and
 * wait for its reply. Where the data thread must be woken to watch a new
 * record (select: Windows), it is told of the record by the next
 * sock_send_to, once the datagram has gone, rather than by the open: waking
 * it costs the caller a reschedule, which would otherwise delay the request
 * by about as long as a loopback round trip; until that send the record is
 * watched from whatever cycle the data thread makes next. With epoll (Linux)
 * the open needs no wake-up at all, and this is sock_open_udp. */
int32_t sock_open_udp_for_request(void *context, uint16_t port, SocketEventHandler handler, SocketRecord **out);
int32_t sock_send_to(SocketRecord *record, uint32_t address, uint16_t port, const void *data, int32_t length);
int32_t sock_close(SocketRecord *record);
int32_t sock_set_buffer_size(SocketRecord *record, int32_t size);
int32_t sock_enable_receive(SocketRecord *record, int32_t on);
int32_t sock_set_context(SocketRecord *record, void *context);
int32_t sock_get_local_address(SocketRecord *record, uint32_t *address, uint16_t *port);
void sock_get_count(int32_t *out);
int32_t sock_resolve_name(const char *name, char *out);
int32_t sock_is_dotted_quad(const char *text);
uint32_t sock_inet_addr(const char *text);
void sock_format_ip(uint32_t address, char *out);
int32_t sock_get_host_name(char *buffer, int32_t size);

/* The moment the datagram of the SK_EVENT_DATA being handled arrived, as the
 * system stamped it with its real-time clock: seconds since 1970-01-01 00:00
 * UTC and nanoseconds (0..999999999). Unlike a clock read in the handler, it
 * leaves out the time the data thread took to get to the datagram. Valid only
 * within a handler's SK_EVENT_DATA, on the data thread. SK_OK with the time;
 * SK_ERROR outside such an event, for a read of a connection, or where the
 * system gives no stamp (Windows); SK_NOT_INITIALISED; SK_INVALID_PARAMETER
 * when either out is missing. */
int32_t sock_get_receive_time(int64_t *unix_seconds, int32_t *nanoseconds);

/* TCP. A listening socket takes every local interface (INADDR_ANY), backlog 3;
 * sock_listen_tcp makes no host-name lookup, so it never answers SK_ERROR. */
int32_t sock_listen_tcp(uint16_t port, void *context, SocketEventHandler handler, SocketRecord **out);
int32_t sock_connect_tcp(void *context, const char *address, uint16_t port, SocketEventHandler handler,
                         SocketRecord **out);
int32_t sock_send(SocketRecord *record, const void *data, int32_t length, int32_t *sent);

#ifdef __cplusplus
}
#endif

#endif
