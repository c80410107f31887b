/* Velnar NTP: an SNTP client engine. One request at a time; the host supplies
 * a one-shot timer and receives each request's outcome through a callback. */
#ifndef VELNAR_NTP_H
#define VELNAR_NTP_H

#include <stdint.h>

#include "platform/systemtime.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NTP_PACKET_SIZE 48
#define NTP_RX_BUFFER_SIZE 2048
#define NTP_SERVER_PORT 123
#define NTP_DEFAULT_TIMEOUT 5

/* Seconds since 1900-01-01 00:00 UTC (modulo 2^32) in the high 32 bits, the
 * fraction of a second in the low 32 bits. */
typedef uint64_t NtpTimestamp;

/* Engine codes; ntp_error_text gives their texts. */
enum {
    NTP_SUCCESS = 0,
    NTP_ERR_NOT_INITIALISED = 1,
    NTP_ERR_ALREADY_INITIALISED = 2,
    NTP_ERR_SOCKET_INIT = 3,
    NTP_ERR_UDP_OPEN = 4,
    NTP_ERR_UDP_SEND = 5,
    NTP_ERR_INVALID_PARAMETERS = 6,
    NTP_ERR_IN_PROGRESS = 7,
    NTP_ERR_UNKNOWN_SERVER = 8,
    NTP_ERR_TIMER = 9,
    NTP_ERR_REPLY_LENGTH = 10,
    NTP_ERR_NOT_SYNCHRONISED = 11,
    NTP_ERR_INVALID_MODE = 12,
    NTP_ERR_UNSUPPORTED_VERSION = 13, /* a reply of a version other than 1..4 */
    NTP_ERR_TOO_UNCERTAIN = 14,       /* root distance over NTP_MAX_ROOT_DISTANCE */
    NTP_ERR_KISS_OF_DEATH = 15,       /* the server sent a kiss code (ntp_last_kiss) */
    NTP_ERR_KISS_DENIED = 16,         /* not sent: the address sent DENY or RSTR */
    NTP_ERR_KISS_RATE = 17,           /* not sent: the address's RATE back-off runs */
    NTP_ERR_NO_REPLY = 18,            /* ntp_query_time: no reply within the timeout */
    NTP_ERR_NO_ADDRESS_OF_FAMILY = 19, /* not sent: the server has addresses, but none of
                                          NtpRequest.family */
    NTP_ERR_INVALID_SERVER = 20,      /* not sent: the server text is neither an address nor a
                                         host name (1.2.3.4.5, ::1::2, a zone that names no
                                         interface, a label over 63 characters), or fills
                                         its field without a terminator; nothing was
                                         looked up */
    /* Network Time Security (NtpRequest.nts): refusals of ntp_request_time
     * (21 to 24) and outcomes of NTP_REQUEST_FAILED (23 to 30);
     * ntp_last_error_detail says more. */
    NTP_ERR_NTS_UNAVAILABLE = 21,     /* this build has no TLS library (Windows) */
    NTP_ERR_NTS_CA_FILE = 22,         /* ca_file (or the system's trust store) unreadable */
    NTP_ERR_NTS_CONNECT = 23,         /* no TCP connection to the key-establishment port */
    NTP_ERR_NTS_TLS = 24,             /* TLS 1.3 handshake, ALPN "ntske/1" or key export failed */
    NTP_ERR_NTS_CERTIFICATE = 25,     /* the server's certificate is not trusted or names another host */
    NTP_ERR_NTS_NO_ALGORITHM = 26,    /* no NTPv4 with AEAD_AES_SIV_CMAC_256 on offer */
    NTP_ERR_NTS_SERVER_ERROR = 27,    /* the server sent an Error (or Warning) record */
    NTP_ERR_NTS_NO_COOKIES = 28,      /* the server sent no cookie */
    NTP_ERR_NTS_BAD_RESPONSE = 29,    /* a malformed response, an unknown critical record */
    NTP_ERR_NTS_KE_TIMEOUT = 30       /* the timeout ran out during key establishment */
};

/* NtpRequest.family: which of the server's addresses a request may use. */
enum {
    NTP_FAMILY_ANY = 0, /* IPv4 or IPv6, in the order the name gives them */
    NTP_FAMILY_IPV4 = 4,
    NTP_FAMILY_IPV6 = 6
};

/* The most addresses of one name a request tries, in their order, while
 * sending fails at once. */
#define NTP_MAX_SERVER_ADDRESSES 8

/* The most root distance (root delay / 2 + root dispersion, seconds) that a
 * reply may claim: a server that is this unsure of its own time has nothing
 * to set a clock by (RFC 5905's MAXDISP, chrony's maxdistance default). */
#define NTP_MAX_ROOT_DISTANCE 16.0

/* Kiss-o'-Death back-off after RATE (RFC 5905 section 7.4), in seconds: 64
 * after the first RATE from an address, doubled with each further one, at
 * most an hour. And how many addresses the engine remembers kisses from. */
#define NTP_KISS_BACKOFF_FIRST 64
#define NTP_KISS_BACKOFF_MAX 3600
#define NTP_KISS_TABLE_SIZE 32

/* Text of a server address: room for any IPv6 address with a zone. */
#define NTP_ADDRESS_TEXT_SIZE 48

/* NTS key establishment's TCP port (RFC 8915 section 6), and the size of a
 * buffer that holds any text of ntp_last_error_detail whole. */
#define NTP_NTS_KE_PORT 4460
#define NTP_ERROR_DETAIL_SIZE 160

/* Completion statuses handed to on_complete. */
enum {
    NTP_COMPLETE = 0,      /* value: const NtpResult * */
    NTP_INVALID_REPLY = 1, /* value: the error code 10 to 15 */
    NTP_NO_REPLY = 2,      /* value: 0 */
    NTP_REQUEST_FAILED = 3 /* value: the engine code that ended the request (an NTS request
                              only: its key establishment failed or timed out, or what follows
                              it could not be sent); ntp_last_error_detail says more */
};

typedef struct NtpResult {
    NtpTimestamp t1; /* client clock when the request was sent */
    NtpTimestamp t2; /* server clock when the request arrived */
    NtpTimestamp t3; /* server clock when the reply was sent */
    NtpTimestamp t4; /* client clock when the reply was read */
    int32_t offset_seconds; /* add offset_seconds + offset_ms to the client clock */
    int32_t offset_ms;      /* same sign as the offset, -1000..1000 */
    SYSTEMTIME t1_time;
    SYSTEMTIME t2_time;
    SYSTEMTIME t3_time;
    SYSTEMTIME t4_time;

    /* What the server said, and the exchange at full precision. */
    double offset;           /* seconds, ((T2 - T1) + (T3 - T4)) / 2: add it to the client
                                clock; offset_seconds and offset_ms are this, split */
    double delay;            /* round-trip delay in seconds, (T4 - T1) - (T3 - T2) (RFC 4330):
                                the offset is uncertain by up to half of it */
    uint8_t leap;            /* leap indicator: 0 none, 1 the last minute of this UTC day has
                                61 seconds, 2 it has 59 (3, unsynchronised, is refused) */
    uint8_t version;         /* the reply's version number, 1..4 */
    uint8_t stratum;         /* 1 (a reference clock) .. 15 */
    int8_t poll;             /* log2 of the server's poll interval, seconds, as sent */
    int8_t precision;        /* log2 of the server clock's precision, seconds (-20: ~1 us) */
    uint32_t reference_id;   /* bytes 12-15, the first in the top 8 bits: for stratum 1 up
                                to four ASCII letters naming the reference clock (zero
                                padded), for stratum 2..15 over IPv4 the address of the
                                server's own server, over IPv6 the first four bytes of the
                                MD5 of that server's address (RFC 5905), which names it
                                but cannot be turned back into it; ntp_report_reference
                                shows it */
    double root_delay;       /* seconds, 0 .. 65536: the server's round trip to its reference */
    double root_dispersion;  /* seconds, 0 .. 65536: the server's error bound on its time */
    NtpTimestamp reference_time; /* when the server's clock was last set or corrected; 0: never */
    char server_address[NTP_ADDRESS_TEXT_SIZE]; /* the address the request went to and the
                                reply came from, as canonical text (192.0.2.1, 2001:db8::1,
                                fe80::1%eth0), terminated: of a name's addresses, the one
                                used */
    int32_t authenticated;   /* 1: the reply was authenticated with NTS (RFC 8915); 0: plain */
} NtpResult;

/* A Kiss-o'-Death: the one that ended a request (reported as
 * NTP_INVALID_REPLY with NTP_ERR_KISS_OF_DEATH) or made ntp_request_time
 * refuse one (NTP_ERR_KISS_DENIED, NTP_ERR_KISS_RATE). */
typedef struct NtpKissInfo {
    uint32_t kiss_code;      /* the four bytes as sent, the first in the top 8 bits, as
                                reference_id: 'DENY' is 0x44454E59; 0 when none was met. Any
                                bytes at all: ntp_report_code_text shows them safely */
    int32_t seconds_left;    /* NTP_ERR_KISS_RATE, or a RATE just received: whole seconds,
                                rounded up, before a request to server_address is sent again;
                                otherwise 0 */
    char server_address[NTP_ADDRESS_TEXT_SIZE]; /* the address the kiss came from, terminated */
} NtpKissInfo;

/* A request. Zero the whole record before filling it (NtpRequest r = {0};,
 * memset): fields added in later versions then keep their meaning of 0, and
 * a program written before them goes on making the requests it made. */
typedef struct NtpRequest {
    char server_name[80]; /* host name, IPv4 or IPv6 address (brackets allowed), NUL-terminated */
    char server_ip[NTP_ADDRESS_TEXT_SIZE]; /* an IPv4 or IPv6 address, used without a lookup;
                                              empty: resolve server_name */
    uint16_t local_port;  /* local UDP port; 0 lets the system choose */
    int32_t timeout;      /* seconds; 0 means NTP_DEFAULT_TIMEOUT */
    int32_t context;      /* handed back as on_complete's first argument */
    int32_t family;       /* NTP_FAMILY_ANY (0), NTP_FAMILY_IPV4 or NTP_FAMILY_IPV6: the
                             addresses of the server that may be used */
    /* Network Time Security (RFC 8915), where the build has it. */
    int32_t nts;          /* nonzero: authenticate the time with NTS, or fail; never plain */
    uint16_t nts_port;    /* the key-establishment port; 0 means NTP_NTS_KE_PORT */
    char ca_file[256];    /* PEM file of the certificates to trust, NUL-terminated; empty:
                             the system's trust store */
} NtpRequest;

typedef void (*NtpTimerHandler)(void);

typedef struct NtpHostCallbacks {
    /* Starts a one-shot timer that calls handler once after seconds; returns
     * a non-zero id, or 0 when no timer could be started. */
    int32_t (*start_timer)(int32_t seconds, NtpTimerHandler handler);
    /* After it returns the timer no longer fires. */
    int32_t (*stop_timer)(int32_t timer_id);
    /* The outcome of a request: exactly once per accepted request. */
    int32_t (*on_complete)(int32_t context, int32_t status, intptr_t value, intptr_t reserved);
} NtpHostCallbacks;

/* The host's services run with no engine lock held. stop_timer and on_complete
 * for a reply run on the socket layer's data thread, or, for a reply read
 * before start_timer returned, on the thread that called ntp_request_time,
 * before that call returns; on_complete for NTP_NO_REPLY runs on the thread
 * that called ntp_timeout, and so does NTP_REQUEST_FAILED for an NTS request
 * whose key establishment timed out (one that failed is reported on the data
 * thread, one whose NTP server's name was not found on the engine's lookup
 * thread). A report that has to reach another thread should be
 * posted (a copy of the result), never waited for: ntp_shutdown waits for the
 * data thread. The times T1 and T4 come from the platform's finest clock; their
 * calendar forms (t1_time, t4_time) are cut to the millisecond. */

/* Starts the engine and the socket layer. NTP_SUCCESS,
 * NTP_ERR_ALREADY_INITIALISED, NTP_ERR_INVALID_PARAMETERS (a null record or
 * member) or NTP_ERR_SOCKET_INIT. */
int32_t ntp_init(const NtpHostCallbacks *callbacks);

/* Stops the socket layer (and the engine's lookup thread, when NTS started
 * it: a lookup under way is waited for). An outstanding request is dropped
 * without a report and its timer is stopped. NTP_SUCCESS or
 * NTP_ERR_NOT_INITIALISED. Not to be called from on_complete on the data
 * thread or the lookup thread. */
int32_t ntp_shutdown(void);

/* Sends one request. NTP_SUCCESS when it is under way (exactly one report
 * follows), otherwise the first of NTP_ERR_NOT_INITIALISED,
 * NTP_ERR_INVALID_PARAMETERS (also a family other than 0, 4 or 6),
 * NTP_ERR_IN_PROGRESS, the server's refusals (NTP_ERR_INVALID_SERVER,
 * NTP_ERR_UNKNOWN_SERVER, NTP_ERR_NO_ADDRESS_OF_FAMILY), NTP_ERR_KISS_DENIED,
 * NTP_ERR_KISS_RATE, NTP_ERR_UDP_OPEN, NTP_ERR_UDP_SEND and NTP_ERR_TIMER,
 * with no report.
 *
 * The server. server_ip, when given, is the one address (IPv4 as inet_addr
 * takes it, "127.1" too; IPv6 with or without brackets, a zone for a
 * link-local address). Otherwise server_name is an address in the same forms
 * or a host name, looked up (IPv4 and IPv6, in the order the system's
 * getaddrinfo gives, RFC 6724's) on the calling thread. Text that is neither
 * is refused without a lookup, and so is a server_name or server_ip that
 * fills its field without a terminator (cut, it would name another server).
 * The addresses are tried in their order, each with a socket of its family,
 * until one takes the request: an address whose socket cannot be opened, or
 * to which the send fails at once (no route, a family this host lacks), gives
 * way to the next; the code of the last failure is returned when none takes
 * it. The address used is the report's
 * server_address (canonical text: 2001:db8::1, 192.0.2.1), and the reply
 * must come from it, port 123.
 *
 * Kiss-o'-Death (RFC 4330 section 8, RFC 5905 section 7.4). A reply of
 * stratum 0 that matches the request is the server's kiss: reported as
 * NTP_INVALID_REPLY with NTP_ERR_KISS_OF_DEATH, its code in ntp_last_kiss.
 * After DENY or RSTR every request to that address is refused with
 * NTP_ERR_KISS_DENIED until ntp_shutdown; after RATE requests to it are
 * refused with NTP_ERR_KISS_RATE for the back-off above. Other codes are
 * reported and change nothing. The engine keeps what each address said,
 * keyed by the address's text, in a table of NTP_KISS_TABLE_SIZE entries;
 * when all are taken, the oldest entry that no longer stops requests gives
 * way, and only when none is left the oldest of all.
 *
 * Network Time Security (RFC 8915). A request with nts set gets the time
 * authenticated, or not at all: it never falls back to plain NTP.
 * - Key establishment: TLS 1.3 to port nts_port of the server, ALPN
 *   "ntske/1", the certificate checked against ca_file (or the system's trust
 *   store) and against server_name, or against server_ip when server_name is
 *   empty. It gives keys and up to 8 cookies, kept per server (the last 4
 *   servers, each with its port and ca_file) until ntp_shutdown, so most
 *   requests need no TLS at all; each cookie is sent once, and each reply
 *   brings new ones.
 * - The NTP request carries a Unique Identifier, one cookie, placeholders for
 *   more and the NTS Authenticator. A datagram is its reply only if, beyond
 *   the checks above, it echoes that identifier and its authenticator
 *   verifies; any other (altered, stripped, forged) is dropped like a stray
 *   datagram and the request waits on. An NTS NAK drops the server's cookies:
 *   the request waits on, and the next one runs key establishment again.
 * - The NTP server asked is the key-establishment server's address, port
 *   123, unless key establishment named another (RFC 8915 sections 4.1.7 and
 *   4.1.8): an address, or a host name, which the engine looks up on a
 *   thread of its own (started with the first such lookup, ended by
 *   ntp_shutdown, which waits for a lookup under way) and keeps the address
 *   of while the server's cookies last. The NTP request goes from a socket
 *   of the family key establishment used: a name without an address of that
 *   family ends the request as NTP_REQUEST_FAILED with NTP_ERR_UNKNOWN_SERVER
 *   (so does the timeout during the lookup); an address of the other family
 *   with NTP_ERR_NTS_BAD_RESPONSE.
 * - Key establishment runs over the socket layer's TCP connection, on its
 *   data thread, and blocks no thread. The one timer bounds the whole
 *   request; ntp_abort and ntp_shutdown end it at any stage.
 * - ntp_request_time refuses with NTP_ERR_NTS_UNAVAILABLE (a build without
 *   TLS; after NTP_ERR_IN_PROGRESS), and, after NTP_ERR_UDP_OPEN, with
 *   NTP_ERR_NTS_CA_FILE or NTP_ERR_NTS_TLS (nothing sent yet); when key
 *   establishment is needed, with NTP_ERR_TIMER, then NTP_ERR_NTS_CONNECT
 *   (and NTP_ERR_UNKNOWN_SERVER when a lookup cannot be started).
 * - A failed key establishment is reported as NTP_REQUEST_FAILED with
 *   NTP_ERR_NTS_CONNECT .. NTP_ERR_NTS_BAD_RESPONSE, and so is the timeout
 *   during it (NTP_ERR_NTS_KE_TIMEOUT); once the NTP request has gone out the
 *   timeout is NTP_NO_REPLY as ever. After key establishment the NTP request
 *   may still fail to go out (NTP_REQUEST_FAILED with NTP_ERR_UNKNOWN_SERVER,
 *   NTP_ERR_UDP_SEND, or NTP_ERR_KISS_DENIED or NTP_ERR_KISS_RATE for a
 *   negotiated server that sent a kiss). ntp_last_error_detail says more of
 *   each.
 * - NtpResult.authenticated is 1 for the report of an NTS request. */
int32_t ntp_request_time(const NtpRequest *request);

/* The timer handler given to start_timer: ends the request as unanswered. */
void ntp_timeout(void);

/* Static text for an engine code; "unknown return code" for any other. */
const char *ntp_error_text(int32_t code);

/* Ends the outstanding request without a report: its timer is stopped and its
 * socket closed, and a new request may be made at once.
 *   NTP_SUCCESS              no request is outstanding any more, and none will
 *                            be reported: either this call ended it or there
 *                            was none.
 *   NTP_ERR_IN_PROGRESS      too late to abort: the request has already ended by
 *                            its reply or its timeout and that report is being
 *                            delivered (or ntp_request_time has not returned
 *                            yet). The report comes as usual.
 *   NTP_ERR_NOT_INITIALISED  the engine is not running. */
int32_t ntp_abort(void);

/* Copies into *kiss the Kiss-o'-Death that ended the last request or made
 * ntp_request_time refuse it; all zero when that request met none (each
 * request starts with none). Read it in on_complete, or once
 * ntp_request_time has returned, before the next request. NTP_SUCCESS or
 * NTP_ERR_INVALID_PARAMETERS (a null kiss). */
int32_t ntp_last_kiss(NtpKissInfo *kiss);

/* Copies into text what more is known of the failure that ended the last
 * request or made ntp_request_time refuse it: the TLS library's reason
 * ("hostname mismatch", "unable to get local issuer certificate"), the code
 * of the server's Error record, the stage at which key establishment ran out
 * of time, a server's NTS NAK; "" when there is nothing more to say. At most
 * size bytes, cut if need be, always terminated (NTP_ERROR_DETAIL_SIZE holds
 * every text whole). Read it as ntp_last_kiss. NTP_SUCCESS, or
 * NTP_ERR_INVALID_PARAMETERS (a null text or a size below 1). */
int32_t ntp_last_error_detail(char *text, int32_t size);

/* root_delay / 2 + root_dispersion, seconds: how far the server's time may
 * be from its reference clock's, by its own account. */
double ntp_root_distance(const NtpResult *result);

/* a - b in seconds; negative when a < b. */
double ntp_timestamp_diff(NtpTimestamp a, NtpTimestamp b);

/* The time in one call, for a program that just wants it: asks server (a host
 * name, an IPv4 or an IPv6 address, at most 79 characters; any of its
 * addresses, as ntp_request_time with NTP_FAMILY_ANY) once, from local_port (0:
 * any free port), waits up to timeout_seconds (0: NTP_DEFAULT_TIMEOUT) for the
 * reply and returns
 *   NTP_SUCCESS                  with *result filled;
 *   an invalid-reply code        NTP_ERR_REPLY_LENGTH to NTP_ERR_KISS_OF_DEATH
 *                                (10 to 15): the server answered, but its reply
 *                                fails a check or is a Kiss-o'-Death;
 *   NTP_ERR_NO_REPLY             nothing answered within the timeout;
 *   a refusal                    NTP_ERR_INVALID_PARAMETERS (server or result
 *                                null, server too long), NTP_ERR_UNKNOWN_SERVER,
 *                                NTP_ERR_INVALID_SERVER,
 *                                NTP_ERR_KISS_DENIED, NTP_ERR_KISS_RATE,
 *                                NTP_ERR_UDP_OPEN, NTP_ERR_UDP_SEND,
 *                                NTP_ERR_SOCKET_INIT, NTP_ERR_TIMER (also for a
 *                                negative timeout or one over 4294967 s), or
 *                                NTP_ERR_ALREADY_INITIALISED: the process drives
 *                                the engine itself (ntp_init has been called and
 *                                not yet ended by ntp_shutdown), or another
 *                                ntp_query_time is running.
 * A Kiss-o'-Death binds every later call of the process, as it binds the
 * engine until ntp_shutdown: after DENY or RSTR the address is not asked again
 * (NTP_ERR_KISS_DENIED), after RATE not before the back-off has passed
 * (NTP_ERR_KISS_RATE). After the three kiss codes ntp_last_kiss tells the
 * kiss until the next call.
 * *result is written only on NTP_SUCCESS. The call blocks the calling thread:
 * it starts the engine, makes the request, waits for its one report, timing
 * it on the calling thread with the waiting thread's timers
 * (ntp/ntp_timers.h; no timer thread), and shuts the engine down, so it is not
 * for use while the same process drives the engine itself, nor from a host
 * service (on_complete, a timer handler). */
int32_t ntp_query_time(const char *server, uint16_t local_port, int32_t timeout_seconds, NtpResult *result);

#ifdef __cplusplus
}
#endif

#endif
