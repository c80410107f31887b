/* Portable non-blocking sockets, IPv4 and IPv6: records in two lock-guarded
 * registries, serviced by two worker threads that report through event
 * handlers. Nothing here depends on the platform's socket headers.
 *
 * Two ways to name an address. The first functions below, from the layer's
 * beginning, take IPv4 only: a 32-bit value in network order or dotted-quad
 * text. The SkAddress functions take either family: an address is a value
 * with its family, made, compared and printed only by those functions.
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
    SK_WOULD_BLOCK = 12,
    /* Text that is neither an address nor a host name, refused without a
     * lookup: a malformed literal (1.2.3.4.5, ::1::2, [::1), a zone that
     * names no interface, a name over 253 characters, with a label that is
     * empty or over 63, or with a blank or a control character. */
    SK_BAD_ADDRESS = 13,
    /* The name or literal has addresses, but none of the family asked for. */
    SK_WRONG_FAMILY = 14
};

/* Events, with what p1, p2 and p3 carry:
 *   SK_EVENT_DATA            bytes read; sender port (network order); sender address (network order).
 *                            An IPv6 sender's 16 bytes do not fit p3: its port comes in p2 as ever
 *                            and p3 is 0; sock_get_sender gives the whole sender of either family.
 *                            A TCP connection has no sender of its own: 0 and 0. A datagram longer
 *                            than the record's size arrives cut to that size. An empty datagram, and
 *                            the read error an ICMP message about an earlier datagram leaves, are
 *                            dropped: a UDP record ends only by sock_close.
 *   SK_EVENT_CLOSED          0, 0, 0
 *   SK_EVENT_CONNECTED       0, 0, 0
 *   SK_EVENT_ACCEPT_REQUEST  0; peer port (host order); const char * peer address text (dotted
 *                            quad, or an IPv6 address as sock_format_address writes it).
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
 * the open needs no wake-up at all, and from the second request record on it
 * costs only a bind: as a request record closes, the data thread makes the
 * next one's socket of the same family, sets it up and watches it. That
 * socket is bound by the open that takes it, so every request still gets a
 * port of its own, and none is held between requests; it is one descriptor
 * more while the layer runs, closed by sock_shutdown. */
int32_t sock_open_udp_for_request(void *context, uint16_t port, SocketEventHandler handler, SocketRecord **out);
int32_t sock_send_to(SocketRecord *record, uint32_t address, uint16_t port, const void *data, int32_t length);
int32_t sock_close(SocketRecord *record);
int32_t sock_set_buffer_size(SocketRecord *record, int32_t size);
int32_t sock_enable_receive(SocketRecord *record, int32_t on);
int32_t sock_set_context(SocketRecord *record, void *context);
/* IPv4 records only: an IPv6 record answers SK_ERROR (sock_get_local_endpoint). */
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

/* ---- Addresses of either family ---------------------------------------- */

/* Families of an SkAddress, and what a lookup may ask for. */
enum {
    SK_FAMILY_ANY = 0, /* a lookup: both families; an SkAddress: none */
    SK_FAMILY_IPV4 = 4,
    SK_FAMILY_IPV6 = 6
};

/* An IPv4 or IPv6 address with a port. Only the functions below look at the
 * bytes; a caller fills family and port, and leaves bytes zero for "any
 * local address" (the wildcard a record binds to). */
typedef struct SkAddress {
    int32_t family;    /* SK_FAMILY_IPV4 or SK_FAMILY_IPV6 */
    uint16_t port;     /* host order */
    uint8_t bytes[16]; /* network order; IPv4 in the first 4, the rest 0 */
    uint32_t scope_id; /* IPv6 zone: the interface of a link-local address; else 0 */
} SkAddress;

/* Room for any text sock_format_address writes: an IPv6 address with a zone
 * and, in brackets, a port ("[fe80::1%eth0]:123"). */
#define SK_ADDRESS_TEXT_SIZE 64

/* Parses an address literal into *out (port 0):
 *   IPv4  a dotted quad, or the shorter, octal and hex forms inet_addr has
 *         always taken ("127.1" is 127.0.0.1);
 *   IPv6  RFC 4291 text, in brackets or not ("[2001:db8::1]"), with a zone
 *         after '%' for a link-local address only, naming an existing
 *         interface by name or index ("fe80::1%eth0"). An IPv4-mapped
 *         address (::ffff:192.0.2.1) is the IPv4 address it maps.
 * SK_OK; SK_BAD_ADDRESS with *out zeroed for anything else (no port, no
 * blanks); SK_INVALID_PARAMETER when either pointer is missing. Works whether
 * or not the layer runs. */
int32_t sock_parse_address(const char *text, SkAddress *out);

/* Writes the address's canonical text: a dotted quad, or IPv6 as RFC 5952
 * has it (lower case, the longest run of zero groups as "::"), with its zone
 * as the interface's name ("%eth0", its index where it has none). With
 * with_port the port follows, IPv6 in brackets ("[::1]:123",
 * "192.0.2.1:123"). SK_OK; SK_INVALID_PARAMETER when a pointer is missing,
 * size is not positive, the family is none of the two, or the text does not
 * fit (out then holds "" when size allows). Works whether or not the layer
 * runs. One address has one text, so a text can key a table. */
int32_t sock_format_address(const SkAddress *address, int32_t with_port, char *out, int32_t size);

/* 1 when both are the same address of the same family, with the same zone
 * and port; otherwise (a pointer missing among them) 0. */
int32_t sock_address_equal(const SkAddress *a, const SkAddress *b);

/* The addresses of name, of family (SK_FAMILY_ANY for both), in the order
 * the system's getaddrinfo gives them (RFC 6724's), each once, at most
 * capacity of them, ports 0. A literal (sock_parse_address) gives itself,
 * with no lookup; so does text that must be one, refused as SK_BAD_ADDRESS
 * when it is not: it has a ':' or '[', or its last label is all digits (no
 * top-level domain is, RFC 3696), as in 1.2.3.4.5. A name over 253
 * characters, with a label empty or over 63, or with a blank or a control
 * character is SK_BAD_ADDRESS too. Both
 * families are looked up whatever this host's addresses (no AI_ADDRCONFIG,
 * which finds nothing on a host with only loopback): a send tells which can
 * be reached. SK_OK with *count at least 1; SK_ERROR when the lookup finds
 * nothing; SK_WRONG_FAMILY when it finds only addresses of the other family;
 * SK_NOT_INITIALISED; SK_INVALID_PARAMETER when name is missing or empty,
 * list or count missing, capacity not positive, family not 0, 4 or 6. */
int32_t sock_resolve_address(const char *name, int32_t family, SkAddress *list, int32_t capacity, int32_t *count);

/* As sock_open_udp and sock_open_udp_for_request, bound to local: its
 * family, address (all zero: every local address of the family) and port
 * (0: any free one). An IPv6 record takes IPv6 only (IPV6_V6ONLY): a record
 * is of one family on every system, and an IPv4 and an IPv6 record can
 * share a port. Its datagrams carry their arrival time as an IPv4 record's
 * do, and the ICMPv6 errors that anyone can forge never end it.
 * SK_INVALID_PARAMETER also when local is missing or of no family;
 * SK_SOCKET_FAILED where the system has no such family. */
int32_t sock_open_udp_at(void *context, const SkAddress *local, SocketEventHandler handler, SocketRecord **out);
int32_t sock_open_udp_at_for_request(void *context, const SkAddress *local, SocketEventHandler handler,
                                     SocketRecord **out);

/* As sock_send_to, to an address of the record's family (the port in *to).
 * SK_ERROR when the system refuses at once: no route, a family other than
 * the record's, an address that needs a zone and has none. */
int32_t sock_send_to_address(SocketRecord *record, const SkAddress *to, const void *data, int32_t length);

/* The sender of the datagram of the SK_EVENT_DATA being handled, of either
 * family. Valid only within a handler's SK_EVENT_DATA, on the data thread,
 * as sock_get_receive_time. SK_OK; SK_ERROR outside such an event or for a
 * read of a connection; SK_NOT_INITIALISED; SK_INVALID_PARAMETER when out is
 * missing. */
int32_t sock_get_sender(SkAddress *sender);

/* The address and port a record's socket is bound to, of either family
 * (sock_get_local_address answers SK_ERROR for an IPv6 record). SK_OK,
 * SK_ERROR, SK_NOT_INITIALISED, SK_INVALID_PARAMETER (out, then record,
 * missing). */
int32_t sock_get_local_endpoint(SocketRecord *record, SkAddress *out);

/* As sock_listen_tcp, on local: its family, address (all zero: every local
 * address of the family) and port. An IPv6 listener takes IPv6 connections
 * only (IPV6_V6ONLY), as Windows always has it: so an IPv4 and an IPv6
 * listener can hold the same port, and a peer is never an IPv4 address in
 * IPv6 form. SK_INVALID_PARAMETER also when local is missing or of no
 * family. */
int32_t sock_listen_tcp_at(const SkAddress *local, void *context, SocketEventHandler handler, SocketRecord **out);

/* As sock_connect_tcp, to an address of either family (the port in *to).
 * SK_INVALID_PARAMETER also when to is missing or of no family. */
int32_t sock_connect_tcp_to(void *context, const SkAddress *to, SocketEventHandler handler, SocketRecord **out);

#ifdef __cplusplus
}
#endif

#endif
