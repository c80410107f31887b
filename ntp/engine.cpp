// The engine: one request at a time over the socket layer, timed by the
// host's one-shot timer and reported through the host's on_complete.
//
// Threads. The host enters through ntp_init, ntp_request_time, ntp_abort,
// ntp_shutdown and ntp_timeout (on whatever thread its timer uses); the socket
// layer's data thread enters through ntp_get_rx_buffer and
// ntp_on_socket_event. Every field of `engine` is guarded by `engine_lock`.
//
// Lock order. engine_lock is never held while a host service runs: the host's
// stop_timer and on_complete may wait for the host's own threads, which may
// be on their way into the engine. It may be held while the engine calls the
// socket layer, which takes its registry lock inside; so the engine never
// takes engine_lock where the layer may already hold that lock. The layer
// raises the closed event with its registry lock held, and may ask the buffer
// provider from anywhere in its read path: neither takes a lock. (The one
// closed event that does take engine_lock is a key-establishment
// connection's that the engine did not ask for, which the layer raises from
// its read path, without its lock: see ke_closed_by_peer.)
//
// NTS (RFC 8915) adds a key-establishment connection over TCP before the
// NTP request, when the server's cookie jar is empty, a lookup of the NTP
// server that key establishment may name (on the lookup thread,
// name_lookup.h, which enters through on_lookup_done), and an authenticated
// request and reply. Its protocol work is engine_nts.cpp's (engine_nts.h):
// this file keeps the request's life, sockets, timer and reports.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "ntp/engine_nts.h"
#include "ntp/name_lookup.h"
#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"
#include "platform/platform.h"
#include "sockets/sock.h"

namespace {

// The life of one request. Each phase says what may end the request and
// whether a new one may begin.
enum class Phase {
    Idle,                  // no request: a new one may begin
    Resolving,             // ntp_request_time looks the name up; no socket, no timer yet
    Starting,              // sent; start_timer has not returned yet
    StartingKeyExchange,   // NTS: key establishment is to run; start_timer has not returned yet
    StartingLookup,        // NTS: the NTP server's name is to be looked up; start_timer has not returned yet
    TimedOutWhileStarting, // the timer ran out before start_timer returned
    AnsweredWhileStarting, // the reply was read (and evaluated) before start_timer returned
    KeyExchange,           // NTS: key establishment over TCP; its end sends the request (or looks
                           // the NTP server up), or its failure, the timeout or ntp_abort ends the
                           // request
    LookingUp,             // NTS: the NTP server that key establishment named is looked up; its end
                           // sends the request, or its failure, the timeout or ntp_abort ends it
    Awaiting,              // under way: the reply, the timeout or ntp_abort ends it
    ReportingReply,        // ended by its reply (or by a failure on the data thread), on_complete not
                           // yet returned; a new request may begin
    ReportingNoReply,      // ended by its timeout, on_complete not yet returned; a new request is refused
};

// A request's sockets: its datagram socket, and for NTS the connection to
// the key-establishment server. The layer hands each event the context the
// socket was opened with: the generation and the kind.
enum class SocketKind : uintptr_t { Datagram = 0, KeyExchange = 1 };

struct NtpEngine {
    int32_t initialised;
    NtpHostCallbacks callbacks;
    NtpRequest request;           // the caller's record, copied; server_ip receives the lookup
    int32_t timer_id;             // 0: no timer running for the request
    SocketRecord *socket;         // null: no socket
    SocketRecord *ke_socket;      // NTS key establishment's connection; null: none
    uint8_t rx_buffer[NTP_RX_BUFFER_SIZE];
    uint8_t tx_packet[NTP_PACKET_SIZE];
    NtpResult result;
    Phase phase;
    int32_t reply_code;           // AnsweredWhileStarting: what the evaluation gave

    // Reply matching: the datagram must come from where the request went
    // (family, address, zone, and port: 123, or the one NTS key
    // establishment named) and echo the request's random transmit value
    // (bytes 40-47 as sent) in its originate timestamp (bytes 24-31), or it
    // is not the reply.
    SkAddress server;
    // The same address as canonical text, however the caller wrote it
    // ("127.1" is 127.0.0.1, 2001:DB8:0::1 is 2001:db8::1): the key of the
    // kiss table and the result's.
    char server_text[NTP_ADDRESS_TEXT_SIZE];
    uint8_t transmit_bytes[8];
    // Random transmit values not yet sent, read from the system in one call
    // for several requests rather than one call each; used from the back.
    uint64_t transmit_randoms[16];
    int32_t transmit_randoms_left;

    // NTS: the request authenticates with it; the key-establishment server
    // (the request's own server: an NTS server may name another for NTP).
    bool nts;
    SkAddress ke_server;          // the address tried, with the key-establishment port
    uint16_t ke_port;
    // What more there is to say of the last request's failure.
    char detail[NTP_ERROR_DETAIL_SIZE];

    // Addresses that sent a kiss, bounded so that a program asking many
    // servers cannot grow it; and the kiss that ended or refused the last
    // request, for ntp_last_kiss.
    NtpKissTable kisses;
    NtpKissInfo last_kiss;

    // Counts requests and engine starts, never repeats and survives ntp_init.
    // A request's socket carries its generation as the layer's context, so an
    // event of an earlier request's socket is never taken for this one's, and
    // a report that finishes late touches nothing of a newer request.
    uintptr_t generation;
};

NtpEngine engine;
std::mutex engine_lock;

// The highest generation whose socket (datagram socket, key-establishment
// connection) has had its final event. Such a record is gone and is not
// passed to the layer again.
std::atomic<uintptr_t> socket_gone{0};
std::atomic<uintptr_t> ke_socket_gone{0};
// The generation whose key-establishment connection is open and not asked
// to close; 0: none. The closed event of that connection can only be the
// server's end of it (or a failed read), which the layer raises from its
// read path without its registry lock: the engine may take engine_lock for
// it. Any other closed event of a connection (the engine's own close, the
// end of a connect that failed at once) may come with that lock held, and
// is only noted.
std::atomic<uintptr_t> ke_peer_watched{0};

constexpr const char *UNKNOWN_CODE_TEXT = "unknown return code";

constexpr const char *error_texts[] = {
    "SUCCESS",                          // NTP_SUCCESS
    "Velnar NTP not initialised",       // NTP_ERR_NOT_INITIALISED
    "Velnar NTP already initialised",   // NTP_ERR_ALREADY_INITIALISED
    "Socket init failure",              // NTP_ERR_SOCKET_INIT
    "UDP Socket Open Failed",           // NTP_ERR_UDP_OPEN
    "UDP Socket Send Failed",           // NTP_ERR_UDP_SEND
    "Invalid parameters",               // NTP_ERR_INVALID_PARAMETERS
    "NTP Request Already in Progress",  // NTP_ERR_IN_PROGRESS
    "Unknown server name",              // NTP_ERR_UNKNOWN_SERVER
    "Timer allocation failed",          // NTP_ERR_TIMER
    "Invalid NTP reply packet length",  // NTP_ERR_REPLY_LENGTH
    "Server time not synchronised",     // NTP_ERR_NOT_SYNCHRONISED
    "Invalid Mode",                     // NTP_ERR_INVALID_MODE
    "Unsupported NTP version",          // NTP_ERR_UNSUPPORTED_VERSION
    "Server time too uncertain (root distance over 16 s)", // NTP_ERR_TOO_UNCERTAIN
    // The next two end where ntp_report_error_text adds the kiss code, the
    // last where it adds the seconds left.
    "Server refused: kiss code",        // NTP_ERR_KISS_OF_DEATH
    "Request not sent: server refused with kiss code", // NTP_ERR_KISS_DENIED
    "Request not sent: server sent kiss code RATE",    // NTP_ERR_KISS_RATE
    "No reply from NTP server",         // NTP_ERR_NO_REPLY
    "No address of the requested family", // NTP_ERR_NO_ADDRESS_OF_FAMILY
    "Invalid server name or address",   // NTP_ERR_INVALID_SERVER
    "NTS is not available in this build",           // NTP_ERR_NTS_UNAVAILABLE
    "NTS CA file could not be read",                // NTP_ERR_NTS_CA_FILE
    "NTS key establishment server not reachable",   // NTP_ERR_NTS_CONNECT
    "NTS TLS handshake failed",                     // NTP_ERR_NTS_TLS
    "NTS server certificate not trusted",           // NTP_ERR_NTS_CERTIFICATE
    "NTS server offers no common algorithm",        // NTP_ERR_NTS_NO_ALGORITHM
    "NTS server reported an error",                 // NTP_ERR_NTS_SERVER_ERROR
    "NTS server sent no cookies",                   // NTP_ERR_NTS_NO_COOKIES
    "Invalid NTS key establishment response",       // NTP_ERR_NTS_BAD_RESPONSE
    "No reply from NTS key establishment server",   // NTP_ERR_NTS_KE_TIMEOUT
};
static_assert(std::size(error_texts) == NTP_ERR_NTS_KE_TIMEOUT + 1);

// The request's family is the socket layer's, value for value.
static_assert(int{NTP_FAMILY_ANY} == int{SK_FAMILY_ANY} && int{NTP_FAMILY_IPV4} == int{SK_FAMILY_IPV4} &&
              int{NTP_FAMILY_IPV6} == int{SK_FAMILY_IPV6});

// What a report needs once engine_lock is released.
struct Report {
    bool due = false; // false: the request goes on, nothing to report
    NtpHostCallbacks callbacks{};
    int32_t context = 0;
    int32_t status = 0;
    intptr_t value = 0; // NTP_COMPLETE: none; on_complete gets &result
    int32_t stop_timer_id = 0;
    uintptr_t generation = 0;
    // NTP_COMPLETE: a copy of the engine's result, which on_complete reads
    // on the thread that delivers this report. A request made from within
    // on_complete writes the engine's result (its T1), and its own report
    // may be delivered on another thread while this one is still read (the
    // reply to a request came before its start_timer returned, so it is
    // reported on the caller's thread, and the data thread is free for the
    // next reply); each report's record is its own.
    NtpResult result{};
};

void *context_of(uintptr_t generation, SocketKind kind)
{
    return reinterpret_cast<void *>(generation << 1 | static_cast<uintptr_t>(kind));
}
uintptr_t generation_of(void *context) { return reinterpret_cast<uintptr_t>(context) >> 1; }
SocketKind kind_of(void *context) { return static_cast<SocketKind>(reinterpret_cast<uintptr_t>(context) & 1); }

// The server's addresses, in the order to try them.
struct ServerAddresses {
    SkAddress list[NTP_MAX_SERVER_ADDRESSES];
    int32_t count = 0;
};

// Where a request may go: the one address of server_ip, or server_name's
// (itself, when it is an address). An engine code: NTP_SUCCESS with at least
// one address, or the refusal. Runs without engine_lock: a lookup may take
// seconds.
int32_t find_server(const char *name, const char *ip, int32_t family, ServerAddresses *out)
{
    out->count = 0;
    if (ip[0] != '\0') {
        SkAddress address{};
        if (sock_parse_address(ip, &address) != SK_OK)
            return NTP_ERR_INVALID_SERVER;
        if (family != NTP_FAMILY_ANY && address.family != family)
            return NTP_ERR_NO_ADDRESS_OF_FAMILY;
        out->list[0] = address;
        out->count = 1;
        return NTP_SUCCESS;
    }
    switch (sock_resolve_address(name, family, out->list, NTP_MAX_SERVER_ADDRESSES, &out->count)) {
    case SK_OK:
        return NTP_SUCCESS;
    case SK_BAD_ADDRESS:
        return NTP_ERR_INVALID_SERVER;
    case SK_WRONG_FAMILY:
        return NTP_ERR_NO_ADDRESS_OF_FAMILY;
    default:
        return NTP_ERR_UNKNOWN_SERVER; // nothing found, or an empty name
    }
}

// Closes the request's socket, unless the data thread has ended it on its own
// (a read that failed other than by an ICMP message or an empty datagram,
// which a UDP record outlives): that record has had its final event
// and must not reach the layer again. The check can race with that ending;
// the layer then refuses the stale record (SK_INVALID_PARAMETER), and no
// other record can have taken its place, because only the engine opens
// sockets and it holds engine_lock. Called with engine_lock held.
void close_request_socket()
{
    SocketRecord *socket = std::exchange(engine.socket, nullptr);
    if (socket != nullptr && socket_gone.load() < engine.generation)
        sock_close(socket);
}

void note_generation(std::atomic<uintptr_t> &highest, uintptr_t generation)
{
    uintptr_t seen = highest.load();
    while (seen < generation && !highest.compare_exchange_weak(seen, generation)) {
    }
}

// Closes the key-establishment connection, as close_request_socket does the
// datagram socket. Its closed event may come with the layer's registry lock
// held: it is no longer watched from here on, so that event takes no lock.
// Called with engine_lock held.
void close_ke_socket()
{
    SocketRecord *socket = std::exchange(engine.ke_socket, nullptr);
    if (socket == nullptr)
        return;
    ke_peer_watched.store(0);
    if (ke_socket_gone.load() < engine.generation)
        sock_close(socket);
}

// Everything a request holds but its timer: both sockets, the TLS session,
// the keys. Called with engine_lock held.
void release_request()
{
    close_ke_socket();
    close_request_socket();
    ntp_nts_end();
}

void set_detail(const char *text) { std::snprintf(engine.detail, sizeof engine.detail, "%s", text); }

// Whether ntp_request_time answers NTP_ERR_IN_PROGRESS. An unanswered
// request stays in progress until its on_complete has returned, so that a
// request made from within that on_complete is refused.
bool request_in_progress()
{
    return engine.phase != Phase::Idle && engine.phase != Phase::ReportingReply;
}

// A request that ntp_request_time gave up on leaves nothing behind.
// Called with engine_lock held.
void abandon_request()
{
    release_request();
    engine.phase = Phase::Idle;
}

// The report of the request that has just ended. Called with engine_lock held.
Report report_of(int32_t status, intptr_t value)
{
    Report report;
    report.due = true;
    report.callbacks = engine.callbacks;
    report.context = engine.request.context;
    report.status = status;
    report.value = value;
    report.generation = engine.generation;
    return report;
}

// Ends the request as unanswered. The timer is the one that ran out, so it is
// not stopped. Called with engine_lock held.
Report end_unanswered()
{
    release_request();
    engine.timer_id = 0;
    engine.phase = Phase::ReportingNoReply;
    return report_of(NTP_NO_REPLY, 0);
}

// Ends an NTS request that failed before its NTP exchange: by its timeout (the
// timer ran out, so it is not stopped, and the request stays in progress
// while it is reported, as an unanswered one does), or on the data thread (its
// timer is stopped). Called with engine_lock held.
Report end_failed(int32_t code, bool timed_out)
{
    release_request();
    const int32_t timer_id = std::exchange(engine.timer_id, 0);
    engine.phase = timed_out ? Phase::ReportingNoReply : Phase::ReportingReply;
    Report report = report_of(NTP_REQUEST_FAILED, code);
    report.stop_timer_id = timed_out ? 0 : timer_id;
    return report;
}

// Ends the request by its reply, which the evaluation gave code for; its
// timer is stopped. Called with engine_lock held.
Report end_answered(int32_t code)
{
    release_request();
    Report report = report_of(NTP_INVALID_REPLY, code);
    report.stop_timer_id = std::exchange(engine.timer_id, 0);
    if (code == NTP_SUCCESS) {
        report.status = NTP_COMPLETE;
        report.result = engine.result;
    }
    engine.phase = Phase::ReportingReply;
    return report;
}

// After on_complete has returned.
void finish_report(const Report &report)
{
    std::lock_guard lock(engine_lock);
    if (engine.generation != report.generation)
        return; // a newer request, or a new start of the engine, owns the state
    engine.phase = Phase::Idle;
}

void deliver(const Report &report)
{
    if (!report.due)
        return;
    if (report.stop_timer_id != 0)
        report.callbacks.stop_timer(report.stop_timer_id);
    const intptr_t value =
        report.status == NTP_COMPLETE ? reinterpret_cast<intptr_t>(&report.result) : report.value;
    report.callbacks.on_complete(report.context, report.status, value, 0);
    finish_report(report);
}

// Is this datagram, from sender, the reply to the outstanding request?
// Called with engine_lock held.
bool is_the_reply(intptr_t length, const SkAddress &sender)
{
    // From where the request went: the same family, address (every byte of
    // an IPv6 one, and its zone) and port 123.
    if (!sock_address_equal(&sender, &engine.server))
        return false;
    // The originate timestamp must echo the random transmit value: a sender
    // that cannot see the request cannot guess it, so an off-path datagram
    // cannot pass for the reply and move the caller's clock.
    if (length < NTP_OFFSET_ORIGINATE + 8 || length > NTP_RX_BUFFER_SIZE)
        return false;
    return std::memcmp(engine.rx_buffer + NTP_OFFSET_ORIGINATE, engine.transmit_bytes, 8) == 0;
}

// T4: when the datagram reached this host. The socket layer has the system's
// stamp of its arrival where there is one, so the time the data thread took
// to get to it (a busy machine, a handler before it) does not count; else
// the clock is read now.
NtpClockReading reply_arrival_time()
{
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
    if (sock_get_receive_time(&seconds, &nanoseconds) == SK_OK)
        return ntp_stamped_clock(seconds, nanoseconds);
    return ntp_read_clock();
}

// The next random transmit value; false when the system's random source
// failed. Each value is sent once and then forgotten. Called with
// engine_lock held.
bool next_transmit_random(uint64_t *random)
{
    if (engine.transmit_randoms_left == 0) {
        if (plat_random_bytes(engine.transmit_randoms, sizeof engine.transmit_randoms) != 1)
            return false;
        engine.transmit_randoms_left = static_cast<int32_t>(std::size(engine.transmit_randoms));
    }
    *random = std::exchange(engine.transmit_randoms[--engine.transmit_randoms_left], 0);
    return true;
}

// A fresh unpredictable value for the transmit timestamp. Should the system's
// random source fail, the send time serves, as in a plain SNTP client:
// matching then still tells this request's reply from a stale one.
uint64_t transmit_value_for(bool random_read, uint64_t random, NtpTimestamp t1)
{
    const uint64_t value = random_read ? random : t1;
    // A zero transmit timestamp reads as "not set" to servers and clients.
    return value != 0 ? value : 1;
}

// Where the request goes; false when its text does not fit the kiss table's
// key (a zone's name too long). Called with engine_lock held.
bool set_destination(const SkAddress &address, uint16_t port)
{
    engine.server = address;
    engine.server.port = port;
    return sock_format_address(&engine.server, 0, engine.server_text, sizeof engine.server_text) == SK_OK;
}

// Sends the packet, whose transmit timestamp the reply must echo, with T1
// as read just before. Called with engine_lock held.
int32_t send_packet(const uint8_t *packet, int32_t length, const NtpClockReading &t1)
{
    engine.result.t1_time = t1.time;
    engine.result.t1 = t1.stamp;
    ntp_copy_address(engine.result.server_address, engine.server_text);
    std::memcpy(engine.transmit_bytes, packet + NTP_OFFSET_TRANSMIT, sizeof engine.transmit_bytes);
    if (sock_send_to_address(engine.socket, &engine.server, packet, length) != SK_OK)
        return NTP_ERR_UDP_SEND;
    return NTP_SUCCESS;
}

// Sends the request on the request's socket: a plain one, or for NTS the one
// that carries the cookie in hand, to the NTP server that key establishment
// named. NTP_SUCCESS, or the code that refuses the request (in
// ntp_request_time) or ends it (after key establishment). Called with
// engine_lock held.
int32_t send_request()
{
    engine.result.authenticated = 0;
    if (!engine.nts) {
        uint64_t random = 0;
        const bool random_read = next_transmit_random(&random);
        // T1 as late as it can be: just before the request goes out.
        const NtpClockReading t1 = ntp_read_clock();
        ntp_build_request(engine.tx_packet, transmit_value_for(random_read, random, t1.stamp));
        return send_packet(engine.tx_packet, NTP_PACKET_SIZE, t1);
    }
    const char *server = "";
    uint16_t port = NTP_SERVER_PORT;
    if (ntp_nts_destination(&server, &port))
        return NTP_ERR_UNKNOWN_SERVER; // a name not yet looked up: never sent to an address it does not have
    // The request's socket has the key-establishment server's family.
    SkAddress destination = engine.ke_server;
    if (server[0] != '\0' && sock_parse_address(server, &destination) != SK_OK) {
        set_detail("the NTP server that key establishment named is not an address");
        return NTP_ERR_NTS_BAD_RESPONSE;
    }
    if (destination.family != engine.ke_server.family) {
        ntp_nts_other_family_detail(server, destination.family == SK_FAMILY_IPV6, engine.detail);
        return NTP_ERR_NTS_BAD_RESPONSE;
    }
    if (!set_destination(destination, port))
        return NTP_ERR_INVALID_SERVER;
    // A server named by key establishment is held to the kisses it sent, as
    // the server asked is.
    if (const int32_t refusal =
            ntp_kiss_refusal(&engine.kisses, engine.server_text, plat_monotonic_ms(), &engine.last_kiss);
        refusal != NTP_SUCCESS)
        return refusal;
    const uint8_t *packet = nullptr;
    int32_t length = 0;
    if (const int32_t built = ntp_nts_build(&packet, &length, engine.detail); built != NTP_SUCCESS)
        return built;
    // T1 after the seal, just before the request goes out.
    return send_packet(packet, length, ntp_read_clock());
}

// NTS: whether the NTP server that key establishment named is a name, to
// be looked up before the request can go. Called with engine_lock held.
bool lookup_needed()
{
    const char *server = "";
    uint16_t port = NTP_SERVER_PORT;
    return engine.nts && ntp_nts_destination(&server, &port);
}

void lookup_detail(const char *what)
{
    const char *server = "";
    uint16_t port = NTP_SERVER_PORT;
    ntp_nts_destination(&server, &port);
    std::snprintf(engine.detail, sizeof engine.detail, "NTP server %.64s, named by key establishment, %s", server,
                  what);
}

void on_lookup_done(uintptr_t generation, const char *address);

// Hands the NTP server's name to the lookup thread, under the timer already
// running. NTP_SUCCESS, or the code that ends the request. Called with
// engine_lock held.
int32_t start_lookup()
{
    const char *server = "";
    uint16_t port = NTP_SERVER_PORT;
    ntp_nts_destination(&server, &port);
    engine.phase = Phase::LookingUp;
    // Of the family of the request's socket, which key establishment used.
    if (ntp_lookup_start(engine.generation, server, engine.ke_server.family, on_lookup_done))
        return NTP_SUCCESS;
    lookup_detail("could not be looked up: no thread for the lookup");
    return NTP_ERR_UNKNOWN_SERVER;
}

// The end of the lookup, on the lookup thread: the request goes to the
// address found, or ends.
void on_lookup_done(uintptr_t generation, const char *address)
{
    Report report;
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised || generation != engine.generation || engine.phase != Phase::LookingUp)
            return; // aborted, timed out or shut down meanwhile
        if (address[0] == '\0') {
            lookup_detail(engine.ke_server.family == SK_FAMILY_IPV6 ? "has no IPv6 address" : "has no IPv4 address");
            report = end_failed(NTP_ERR_UNKNOWN_SERVER, false);
        } else {
            ntp_nts_destination_found(address);
            if (const int32_t code = send_request(); code != NTP_SUCCESS)
                report = end_failed(code, false);
            else
                engine.phase = Phase::Awaiting;
        }
    }
    deliver(report);
}

// Sends what key establishment has for the server. A fresh connection's
// send buffer takes a handshake's few hundred bytes whole; should it ever
// refuse them, key establishment fails rather than waits, since the layer
// tells of no socket that has become writable again. Called with
// engine_lock held.
bool flush_ke_output()
{
    for (;;) {
        const uint8_t *data = nullptr;
        const int32_t pending = ntp_nts_ke_output(&data);
        if (pending <= 0)
            return true;
        int32_t sent = 0;
        if (engine.ke_socket == nullptr || sock_send(engine.ke_socket, data, pending, &sent) != SK_OK || sent <= 0)
            return false;
        ntp_nts_ke_output_sent(sent);
    }
}

// Carries key establishment on after one of its steps: sends what it has
// for the server, or, once it is done, closes the connection and sends the
// request (under the timer already running); or ends the request as it
// failed. Called with engine_lock held, on the data thread.
Report after_ke_step(int32_t step)
{
    if (step == NTP_NTS_PENDING) {
        if (flush_ke_output())
            return Report{};
        set_detail("the connection to the key-establishment server did not take what TLS had to send");
        return end_failed(NTP_ERR_NTS_TLS, false);
    }
    if (step != NTP_SUCCESS)
        return end_failed(step, false);
    flush_ke_output(); // the close_notify; the server closes anyway
    ntp_nts_ke_end();
    close_ke_socket();
    if (lookup_needed()) {
        if (const int32_t code = start_lookup(); code != NTP_SUCCESS)
            return end_failed(code, false);
        return Report{};
    }
    if (const int32_t code = send_request(); code != NTP_SUCCESS)
        return end_failed(code, false);
    engine.phase = Phase::Awaiting;
    return Report{};
}

void connect_failed_detail()
{
    char ke_text[SK_ADDRESS_TEXT_SIZE] = "";
    sock_format_address(&engine.ke_server, 0, ke_text, sizeof ke_text);
    std::snprintf(engine.detail, sizeof engine.detail, "the TCP connection to %s port %u failed",
                  ke_text, static_cast<unsigned>(engine.ke_port));
}

// The events of the key-establishment connection.
intptr_t on_ke_event(uintptr_t generation, int32_t event, intptr_t length)
{
    const bool final = event == SK_EVENT_CLOSED || event == SK_EVENT_CONNECT_FAILED;
    if (final) {
        note_generation(ke_socket_gone, generation);
        // A close that is not the server's may come with the layer's
        // registry lock held, and needs nothing done.
        if (event == SK_EVENT_CLOSED && ke_peer_watched.load() != generation)
            return 0;
    } else if (event != SK_EVENT_CONNECTED && event != SK_EVENT_DATA) {
        return 0;
    }
    Report report;
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised || generation != engine.generation || engine.phase != Phase::KeyExchange)
            return 0;
        if (final) {
            engine.ke_socket = nullptr; // gone with this event
            ke_peer_watched.store(0);
        }
        switch (event) {
        case SK_EVENT_CONNECTED:
            report = after_ke_step(ntp_nts_ke_connected(engine.detail));
            break;
        case SK_EVENT_DATA:
            report = after_ke_step(ntp_nts_ke_received(engine.rx_buffer, static_cast<int32_t>(length), engine.detail));
            break;
        case SK_EVENT_CLOSED:
            report = after_ke_step(ntp_nts_ke_peer_closed(engine.detail));
            break;
        default:
            connect_failed_detail();
            report = end_failed(NTP_ERR_NTS_CONNECT, false);
            break;
        }
    }
    deliver(report);
    return 0;
}

} // namespace

extern "C" int32_t ntp_init(const NtpHostCallbacks *callbacks)
{
    {
        std::lock_guard lock(engine_lock);
        if (engine.initialised)
            return NTP_ERR_ALREADY_INITIALISED;
        if (callbacks == nullptr || callbacks->start_timer == nullptr || callbacks->stop_timer == nullptr ||
            callbacks->on_complete == nullptr)
            return NTP_ERR_INVALID_PARAMETERS;
        const uintptr_t generation = engine.generation;
        engine = NtpEngine{};
        engine.generation = generation + 1;
        engine.callbacks = *callbacks;
    }
    SocketInit init{};
    init.buffer_provider = ntp_get_rx_buffer;
    if (sock_init(&init) != SK_OK)
        return NTP_ERR_SOCKET_INIT;
    std::lock_guard lock(engine_lock);
    engine.initialised = 1;
    return NTP_SUCCESS;
}

extern "C" int32_t ntp_shutdown(void)
{
    int32_t timer_id = 0;
    NtpHostCallbacks callbacks{};
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised)
            return NTP_ERR_NOT_INITIALISED;
        // The outstanding request is dropped without a report. Its sockets go
        // with the layer below.
        engine.initialised = 0;
        engine.socket = nullptr;
        engine.ke_socket = nullptr;
        ke_peer_watched.store(0);
        engine.phase = Phase::Idle;
        // Kiss-o'-Death refusals last as long as the engine runs, and so do
        // the NTS servers' cookies.
        engine.kisses = NtpKissTable{};
        // Values never sent are no one's business after the engine.
        std::fill(std::begin(engine.transmit_randoms), std::end(engine.transmit_randoms), 0);
        engine.transmit_randoms_left = 0;
        ntp_nts_shutdown();
        timer_id = std::exchange(engine.timer_id, 0);
        callbacks = engine.callbacks;
    }
    // Its timer is stopped too: left running it would fire into the next
    // request once the engine has been started again.
    if (timer_id != 0)
        callbacks.stop_timer(timer_id);
    // Waits for the data thread and the lookup thread to stop; a report in
    // flight there finishes first, so on_complete must not wait for the
    // thread that calls this.
    sock_shutdown();
    ntp_lookup_shutdown();
    return NTP_SUCCESS;
}

extern "C" int32_t ntp_request_time(const NtpRequest *request)
{
    uintptr_t generation = 0;
    char name[sizeof request->server_name];
    char ip[sizeof request->server_ip];
    int32_t family = NTP_FAMILY_ANY;
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised)
            return NTP_ERR_NOT_INITIALISED;
        if (request == nullptr || (request->family != NTP_FAMILY_ANY && request->family != NTP_FAMILY_IPV4 &&
                                   request->family != NTP_FAMILY_IPV6))
            return NTP_ERR_INVALID_PARAMETERS;
        if (request_in_progress())
            return NTP_ERR_IN_PROGRESS;
        engine.last_kiss = NtpKissInfo{};
        engine.detail[0] = '\0';
        // Text that fills its buffer without a terminator is refused, not
        // cut: the cut text would name another host or address, which would
        // then be looked up and asked.
        if (std::memchr(request->server_name, '\0', sizeof request->server_name) == nullptr ||
            std::memchr(request->server_ip, '\0', sizeof request->server_ip) == nullptr)
            return NTP_ERR_INVALID_SERVER;
        // Never plain NTP in place of the authenticated time asked for.
        if (request->nts != 0 && !ntp_nts_available(engine.detail))
            return NTP_ERR_NTS_UNAVAILABLE;
        engine.request = *request;
        engine.request.ca_file[sizeof engine.request.ca_file - 1] = '\0';
        engine.nts = engine.request.nts != 0;
        engine.ke_port = engine.request.nts_port != 0 ? engine.request.nts_port : NTP_NTS_KE_PORT;
        engine.phase = Phase::Resolving;
        generation = ++engine.generation;
        std::memcpy(name, engine.request.server_name, sizeof name);
        std::memcpy(ip, engine.request.server_ip, sizeof ip);
        family = engine.request.family;
    }

    // A name lookup may take seconds; it runs without the lock. A given
    // address is taken as it is, without a lookup.
    ServerAddresses addresses;
    const int32_t found = find_server(name, ip, family, &addresses);

    int32_t seconds = 0;
    NtpHostCallbacks callbacks{};
    bool key_exchange = false;
    bool lookup = false;
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised || engine.generation != generation)
            return NTP_ERR_NOT_INITIALISED; // ntp_shutdown overlapped this call
        if (found != NTP_SUCCESS) {
            abandon_request();
            return found;
        }
        // The addresses in their order, until one takes the request (it is
        // sent, or its key establishment or lookup is set to run). One
        // that fails at once (no socket of its family on this host, no route
        // to it) gives way to the next; each try has a generation of its
        // own, so the closed event of an abandoned try's socket is never
        // taken for the socket of the next.
        int32_t failure = NTP_ERR_UDP_OPEN;
        bool taken = false;
        for (int32_t i = 0; i < addresses.count && !taken; ++i) {
            if (i > 0)
                generation = ++engine.generation;
            if (!set_destination(addresses.list[i], NTP_SERVER_PORT)) {
                failure = NTP_ERR_INVALID_SERVER; // a zone's name too long to key the kiss table
                continue;
            }
            // A server that sent us away is not asked again: not even the
            // request's socket is opened.
            if (const int32_t refusal =
                    ntp_kiss_refusal(&engine.kisses, engine.server_text, plat_monotonic_ms(), &engine.last_kiss);
                refusal != NTP_SUCCESS) {
                abandon_request();
                return refusal;
            }

            engine.phase = Phase::Starting;
            // Where the data thread must be woken to watch a new socket
            // (select), the send wakes it, so that waking it does not delay
            // the request.
            SkAddress local{};
            local.family = engine.server.family;
            local.port = engine.request.local_port;
            if (sock_open_udp_at_for_request(context_of(generation, SocketKind::Datagram), &local,
                                             ntp_on_socket_event, &engine.socket) != SK_OK) {
                engine.socket = nullptr;
                failure = NTP_ERR_UDP_OPEN;
                continue;
            }
            if (engine.nts) {
                engine.ke_server = engine.server;
                engine.ke_server.port = engine.ke_port;
                // The certificate must carry the name asked for, or the
                // address when the server was given as one.
                SkAddress literal{};
                const char *tls_name = engine.request.server_name[0] != '\0' &&
                                               sock_parse_address(engine.request.server_name, &literal) != SK_OK
                                           ? engine.request.server_name
                                           : engine.server_text;
                if (const int32_t code = ntp_nts_begin(tls_name, engine.ke_port, engine.request.ca_file,
                                                       &key_exchange, engine.detail);
                    code != NTP_SUCCESS) {
                    abandon_request();
                    return code;
                }
            }
            if (key_exchange) {
                // The connection is opened once the timer runs, so that the
                // one timer bounds key establishment and the NTP exchange
                // together.
                engine.phase = Phase::StartingKeyExchange;
                taken = true;
            } else if (lookup_needed()) {
                // An earlier lookup of the NTP server's name did not end
                // well: it runs again, as key establishment would, under the
                // timer.
                engine.phase = Phase::StartingLookup;
                lookup = true;
                taken = true;
            } else if (const int32_t code = send_request(); code == NTP_SUCCESS) {
                taken = true;
            } else if (code == NTP_ERR_UDP_SEND) {
                close_request_socket();
                failure = code;
            } else {
                abandon_request();
                return code;
            }
        }
        if (!taken) {
            abandon_request();
            return failure;
        }
        seconds = engine.request.timeout != 0 ? engine.request.timeout : NTP_DEFAULT_TIMEOUT;
        callbacks = engine.callbacks;
    }

    const int32_t timer_id = callbacks.start_timer(seconds, ntp_timeout);

    Report report;
    bool overlapped = false;
    int32_t refusal = NTP_SUCCESS;
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised || engine.generation != generation) {
            overlapped = true; // ntp_shutdown overlapped this call
        } else if (timer_id == 0) {
            // The datagram has gone out; a reply already read is dropped, a
            // later one is read after the close request and ignored.
            abandon_request();
            return NTP_ERR_TIMER;
        } else {
            engine.timer_id = timer_id;
            const Phase phase = std::exchange(engine.phase, Phase::Awaiting);
            if (phase == Phase::Starting)
                return NTP_SUCCESS;
            if (phase == Phase::StartingLookup) {
                if (const int32_t code = start_lookup(); code == NTP_SUCCESS)
                    return NTP_SUCCESS;
                abandon_request();
                refusal = NTP_ERR_UNKNOWN_SERVER;
                report.stop_timer_id = std::exchange(engine.timer_id, 0);
            } else if (phase == Phase::StartingKeyExchange) {
                engine.phase = Phase::KeyExchange;
                // Its events wait for engine_lock, so none is handled before
                // the connection is in place and watched.
                const int32_t connected =
                    sock_connect_tcp_to(context_of(generation, SocketKind::KeyExchange), &engine.ke_server,
                                        ntp_on_socket_event, &engine.ke_socket);
                if (connected == SK_OK || connected == SK_CONNECT_PENDING) {
                    ke_peer_watched.store(generation);
                    return NTP_SUCCESS;
                }
                // SK_CONNECT_FAILED leaves the record to the layer, which
                // ends it; any other failure made none.
                connect_failed_detail();
                abandon_request();
                refusal = NTP_ERR_NTS_CONNECT;
                report.stop_timer_id = std::exchange(engine.timer_id, 0);
            } else if (phase == Phase::TimedOutWhileStarting) {
                // A host whose timer thread outran start_timer: the request
                // ends here as unanswered, or, before its key establishment,
                // as timed out.
                if (key_exchange) {
                    ntp_nts_ke_timed_out(engine.detail);
                    report = end_failed(NTP_ERR_NTS_KE_TIMEOUT, true);
                } else if (lookup) {
                    lookup_detail("was not found in time");
                    report = end_failed(NTP_ERR_UNKNOWN_SERVER, true);
                } else {
                    report = end_unanswered();
                }
            } else {
                // The reply came while start_timer ran. It was read, and its
                // T4 taken, when it came; it is reported now that the request
                // is under way, and the timer just started is stopped.
                report = end_answered(engine.reply_code);
            }
        }
    }
    if (overlapped) {
        // ntp_shutdown found no timer to stop, since this one was not started
        // yet. Left running it would fire ntp_timeout into whatever request
        // comes after the next ntp_init and end that one as unanswered.
        if (timer_id != 0)
            callbacks.stop_timer(timer_id);
        return NTP_ERR_NOT_INITIALISED;
    }
    if (refusal != NTP_SUCCESS) {
        callbacks.stop_timer(report.stop_timer_id);
        return refusal;
    }
    deliver(report);
    return NTP_SUCCESS;
}

extern "C" void ntp_timeout(void)
{
    Report report;
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised)
            return;
        switch (engine.phase) {
        case Phase::Starting:
        case Phase::StartingKeyExchange:
        case Phase::StartingLookup:
            engine.phase = Phase::TimedOutWhileStarting;
            return;
        case Phase::KeyExchange:
            ntp_nts_ke_timed_out(engine.detail);
            report = end_failed(NTP_ERR_NTS_KE_TIMEOUT, true);
            break;
        case Phase::LookingUp:
            lookup_detail("was not found in time");
            report = end_failed(NTP_ERR_UNKNOWN_SERVER, true);
            break;
        case Phase::Awaiting:
            report = end_unanswered();
            break;
        default:
            return; // the reply or ntp_abort came first; nothing is left to end
        }
    }
    deliver(report);
}

extern "C" int32_t ntp_abort(void)
{
    int32_t timer_id = 0;
    NtpHostCallbacks callbacks{};
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised)
            return NTP_ERR_NOT_INITIALISED;
        if (engine.phase != Phase::Awaiting && engine.phase != Phase::KeyExchange && engine.phase != Phase::LookingUp)
            return engine.phase == Phase::Idle ? NTP_SUCCESS : NTP_ERR_IN_PROGRESS;
        engine.phase = Phase::Idle;
        release_request();
        timer_id = std::exchange(engine.timer_id, 0);
        callbacks = engine.callbacks;
    }
    if (timer_id != 0)
        callbacks.stop_timer(timer_id);
    return NTP_SUCCESS;
}

extern "C" const char *ntp_error_text(int32_t code)
{
    if (code < 0 || code >= static_cast<int32_t>(std::size(error_texts)))
        return UNKNOWN_CODE_TEXT;
    return error_texts[code];
}

extern "C" int32_t ntp_last_kiss(NtpKissInfo *kiss)
{
    if (kiss == nullptr)
        return NTP_ERR_INVALID_PARAMETERS;
    std::lock_guard lock(engine_lock);
    *kiss = engine.last_kiss;
    return NTP_SUCCESS;
}

extern "C" int32_t ntp_last_error_detail(char *text, int32_t size)
{
    if (text == nullptr || size < 1)
        return NTP_ERR_INVALID_PARAMETERS;
    std::lock_guard lock(engine_lock);
    std::snprintf(text, static_cast<size_t>(size), "%s", engine.detail);
    return NTP_SUCCESS;
}

void ntp_kisses_save(NtpKissTable *table)
{
    std::lock_guard lock(engine_lock);
    *table = engine.kisses;
}

void ntp_kisses_restore(const NtpKissTable &table)
{
    std::lock_guard lock(engine_lock);
    engine.kisses = table;
}

extern "C" double ntp_root_distance(const NtpResult *result)
{
    return result != nullptr ? result->root_delay / 2.0 + result->root_dispersion : 0.0;
}

extern "C" void *ntp_get_rx_buffer(void *, int32_t size)
{
    if (size > NTP_RX_BUFFER_SIZE)
        return nullptr;
    return engine.rx_buffer;
}

// The sender comes from sock_get_sender, which knows senders of both
// families; the event's port and address values are IPv4's only.
extern "C" intptr_t ntp_on_socket_event(void *context, int32_t event, intptr_t length, intptr_t, intptr_t)
{
    const uintptr_t generation = generation_of(context);
    if (kind_of(context) == SocketKind::KeyExchange)
        return on_ke_event(generation, event, length);
    if (event == SK_EVENT_CLOSED) {
        // Raised after the engine's own close request (with the layer's
        // registry lock held), or when the data thread ended the socket on
        // its own. Either way the record is gone. The request, if still
        // outstanding, ends by its timeout.
        note_generation(socket_gone, generation);
        return 0;
    }
    if (event != SK_EVENT_DATA)
        return 0;

    // T4 is the moment the datagram arrived, whatever waits after it: the
    // engine's lock, or a start_timer that has not returned yet.
    const NtpClockReading t4 = reply_arrival_time();
    SkAddress sender{};
    if (sock_get_sender(&sender) != SK_OK)
        return 0;
    Report report;
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised || generation != engine.generation)
            return 0;
        if (engine.phase != Phase::Awaiting && engine.phase != Phase::Starting)
            return 0;
        if (!is_the_reply(length, sender))
            return 0; // not the reply: the request stays outstanding, its timer running
        int32_t evaluated = static_cast<int32_t>(length);
        if (engine.nts) {
            // Only a reply that echoes the request's Unique Identifier and
            // whose authenticator verifies is the reply: anyone on the path
            // can send the rest, an unauthenticated kiss among them. A NAK
            // empties the server's jar, and the request waits on.
            if (ntp_nts_check_reply(engine.rx_buffer, evaluated, engine.detail) != NTP_SUCCESS)
                return 0;
            engine.result.authenticated = 1;
            evaluated = NTP_PACKET_SIZE; // the header; its extension fields are verified
        }
        // The request ends with this datagram: a refused reply is final. T1
        // was taken before the request went out, under this lock.
        const int32_t code = ntp_evaluate_reply(engine.rx_buffer, evaluated, &t4, &engine.result);
        if (code == NTP_ERR_KISS_OF_DEATH)
            ntp_kiss_note(&engine.kisses, engine.server_text,
                          ntp_load_be32(engine.rx_buffer + NTP_OFFSET_REFERENCE_ID), plat_monotonic_ms(),
                          &engine.last_kiss);
        if (engine.phase == Phase::Starting) {
            // Reported by ntp_request_time once start_timer has returned, with
            // the timer to stop.
            engine.phase = Phase::AnsweredWhileStarting;
            engine.reply_code = code;
            return 0;
        }
        report = end_answered(code);
    }
    deliver(report);
    return 0;
}
