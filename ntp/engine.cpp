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
// provider from anywhere in its read path: neither takes a lock.
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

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
    TimedOutWhileStarting, // the timer ran out before start_timer returned
    AnsweredWhileStarting, // the reply was read (and evaluated) before start_timer returned
    Awaiting,              // under way: the reply, the timeout or ntp_abort ends it
    ReportingReply,        // ended by its reply, on_complete not yet returned; a new request may begin
    ReportingNoReply,      // ended unanswered, on_complete not yet returned; a new request is refused
};

struct NtpEngine {
    int32_t initialised;
    NtpHostCallbacks callbacks;
    NtpRequest request;           // the caller's record, copied; server_ip receives the lookup
    int32_t timer_id;             // 0: no timer running for the request
    SocketRecord *socket;         // null: no socket
    uint8_t rx_buffer[NTP_RX_BUFFER_SIZE];
    uint8_t tx_packet[NTP_PACKET_SIZE];
    NtpResult result;
    Phase phase;
    int32_t reply_code;           // AnsweredWhileStarting: what the evaluation gave

    // Reply matching: the datagram must come from where the request went
    // (family, address, zone, port 123) and echo the request's random
    // transmit value (bytes 40-47 as sent) in its originate timestamp (bytes
    // 24-31), or it is not the reply.
    SkAddress server;
    // The same address as canonical text, however the caller wrote it
    // ("127.1" is 127.0.0.1, 2001:DB8:0::1 is 2001:db8::1): the key of the
    // kiss table and the result's.
    char server_text[NTP_ADDRESS_TEXT_SIZE];
    uint8_t transmit_bytes[8];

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

// The highest generation whose socket has had its final event. Such a record
// is gone and is not passed to the layer again.
std::atomic<uintptr_t> socket_gone{0};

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
};
static_assert(std::size(error_texts) == NTP_ERR_INVALID_SERVER + 1);

// The request's family is the socket layer's, value for value.
static_assert(int{NTP_FAMILY_ANY} == int{SK_FAMILY_ANY} && int{NTP_FAMILY_IPV4} == int{SK_FAMILY_IPV4} &&
              int{NTP_FAMILY_IPV6} == int{SK_FAMILY_IPV6});

// What a report needs once engine_lock is released.
struct Report {
    NtpHostCallbacks callbacks{};
    int32_t context = 0;
    int32_t status = 0;
    intptr_t value = 0; // for NTP_COMPLETE: deliver lends &result
    int32_t stop_timer_id = 0;
    uintptr_t generation = 0;
    // The record that on_complete receives, a copy of `result` made when the
    // reply was accepted, on the stack of the thread that reports it. Not a
    // record of the engine's: a request that the host starts inside
    // on_complete may be answered on the data thread before on_complete has
    // returned (when this report runs on the thread of ntp_request_time,
    // its reply having come while start_timer ran), and its report must not
    // write the record the host is still reading.
    NtpResult result{};
};

void *context_of(uintptr_t generation) { return reinterpret_cast<void *>(generation); }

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

// Whether ntp_request_time answers NTP_ERR_IN_PROGRESS. An unanswered
// request stays in progress until its on_complete has returned, so that a
// request made from within that on_complete is refused.
bool request_in_progress()
{
    return engine.phase != Phase::Idle && engine.phase != Phase::ReportingReply;
}

void note_socket_gone(uintptr_t generation)
{
    uintptr_t seen = socket_gone.load();
    while (seen < generation && !socket_gone.compare_exchange_weak(seen, generation)) {
    }
}

// A request that ntp_request_time gave up on leaves nothing behind.
// Called with engine_lock held.
void abandon_request()
{
    close_request_socket();
    engine.phase = Phase::Idle;
}

// Ends the request as unanswered. The timer is the one that ran out, so it is
// not stopped. Called with engine_lock held.
Report end_unanswered()
{
    close_request_socket();
    engine.timer_id = 0;
    engine.phase = Phase::ReportingNoReply;
    Report report;
    report.callbacks = engine.callbacks;
    report.context = engine.request.context;
    report.status = NTP_NO_REPLY;
    report.generation = engine.generation;
    return report;
}

// Ends the request by its reply, which the evaluation gave code for; its
// timer is stopped. Called with engine_lock held.
Report end_answered(int32_t code)
{
    close_request_socket();
    Report report;
    report.stop_timer_id = std::exchange(engine.timer_id, 0);
    report.callbacks = engine.callbacks;
    report.context = engine.request.context;
    report.generation = engine.generation;
    if (code == NTP_SUCCESS) {
        report.result = engine.result;
        report.status = NTP_COMPLETE;
    } else {
        report.status = NTP_INVALID_REPLY;
        report.value = code;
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

// A fresh unpredictable value for the transmit timestamp. Should the system's
// random source fail, the send time serves, as in a plain SNTP client:
// matching then still tells this request's reply from a stale one.
uint64_t transmit_value_for(bool random_read, uint64_t random, NtpTimestamp t1)
{
    const uint64_t value = random_read ? random : t1;
    // A zero transmit timestamp reads as "not set" to servers and clients.
    return value != 0 ? value : 1;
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
        // The outstanding request is dropped without a report. Its socket goes
        // with the layer below.
        engine.initialised = 0;
        engine.socket = nullptr;
        engine.phase = Phase::Idle;
        // Kiss-o'-Death refusals last as long as the engine runs.
        engine.kisses = NtpKissTable{};
        timer_id = std::exchange(engine.timer_id, 0);
        callbacks = engine.callbacks;
    }
    // Its timer is stopped too: left running it would fire into the next
    // request once the engine has been started again.
    if (timer_id != 0)
        callbacks.stop_timer(timer_id);
    // Waits for the data thread to stop; a report in flight there finishes
    // first, so on_complete must not wait for the thread that calls this.
    sock_shutdown();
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
        // Text that fills its buffer without a terminator is refused, not
        // cut: the cut text would name another host or address, which would
        // then be looked up and asked.
        if (std::memchr(request->server_name, '\0', sizeof request->server_name) == nullptr ||
            std::memchr(request->server_ip, '\0', sizeof request->server_ip) == nullptr)
            return NTP_ERR_INVALID_SERVER;
        engine.request = *request;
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
    {
        std::lock_guard lock(engine_lock);
        if (!engine.initialised || engine.generation != generation)
            return NTP_ERR_NOT_INITIALISED; // ntp_shutdown overlapped this call
        if (found != NTP_SUCCESS) {
            abandon_request();
            return found;
        }
        // The addresses in their order, until one takes the request. One
        // that fails at once (no socket of its family on this host, no route
        // to it) gives way to the next; each try has a generation of its
        // own, so the closed event of an abandoned try's socket is never
        // taken for the socket of the next.
        int32_t failure = NTP_ERR_UDP_OPEN;
        bool sent = false;
        for (int32_t i = 0; i < addresses.count && !sent; ++i) {
            if (i > 0)
                generation = ++engine.generation;
            engine.server = addresses.list[i];
            engine.server.port = NTP_SERVER_PORT;
            if (sock_format_address(&addresses.list[i], 0, engine.server_text, sizeof engine.server_text) != SK_OK) {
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
            if (sock_open_udp_at_for_request(context_of(generation), &local, ntp_on_socket_event, &engine.socket) !=
                SK_OK) {
                engine.socket = nullptr;
                failure = NTP_ERR_UDP_OPEN;
                continue;
            }

            // T1 as late as it can be: just before the request goes out.
            uint64_t random = 0;
            const bool random_read = plat_random_bytes(&random, sizeof random) == 1;
            const NtpClockReading t1 = ntp_read_clock();
            engine.result.t1_time = t1.time;
            engine.result.t1 = t1.stamp;
            ntp_copy_address(engine.result.server_address, engine.server_text);
            ntp_build_request(engine.tx_packet, transmit_value_for(random_read, random, t1.stamp));
            std::memcpy(engine.transmit_bytes, engine.tx_packet + NTP_OFFSET_TRANSMIT,
                        sizeof engine.transmit_bytes);
            if (sock_send_to_address(engine.socket, &engine.server, engine.tx_packet, NTP_PACKET_SIZE) != SK_OK) {
                close_request_socket();
                failure = NTP_ERR_UDP_SEND;
                continue;
            }
            sent = true;
        }
        if (!sent) {
            abandon_request();
            return failure;
        }
        seconds = engine.request.timeout != 0 ? engine.request.timeout : NTP_DEFAULT_TIMEOUT;
        callbacks = engine.callbacks;
    }

    const int32_t timer_id = callbacks.start_timer(seconds, ntp_timeout);

    Report report;
    bool overlapped = false;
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
            if (phase == Phase::TimedOutWhileStarting) {
                // A host whose timer thread outran start_timer: the request
                // ends here as unanswered.
                report = end_unanswered();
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
        if (engine.phase == Phase::Starting) {
            engine.phase = Phase::TimedOutWhileStarting;
            return;
        }
        if (engine.phase != Phase::Awaiting)
            return; // the reply or ntp_abort came first; nothing is left to end
        report = end_unanswered();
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
        if (engine.phase != Phase::Awaiting)
            return engine.phase == Phase::Idle ? NTP_SUCCESS : NTP_ERR_IN_PROGRESS;
        engine.phase = Phase::Idle;
        close_request_socket();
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
    const auto generation = reinterpret_cast<uintptr_t>(context);
    if (event == SK_EVENT_CLOSED) {
        // Raised after the engine's own close request (with the layer's
        // registry lock held), or when the data thread ended the socket on
        // its own. Either way the record is gone. The request, if still
        // outstanding, ends by its timeout.
        note_socket_gone(generation);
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
        // The request ends with this datagram: a refused reply is final. T1
        // was taken before the request went out, under this lock.
        const int32_t code =
            ntp_evaluate_reply(engine.rx_buffer, static_cast<int32_t>(length), &t4, &engine.result);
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
