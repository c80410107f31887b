// ntp-query: asks one NTP server for the time through the engine and prints
// what the demo would show (its status line and, for a completed request, the
// four times, the offset and the server's line) and what the server said of
// its own time; or, with --json, all of it as one JSON object for scripts.
// With --samples it asks several times, one request at a time, and reports
// the answer that took the shortest round trip.
//
// The program is the engine's host. Its main thread waits for each report
// anyway, so it also times the request: its timers are the library's waiting
// thread's timers (ntp/ntp_timers.h), and no timer thread is started for a
// program that makes one request and ends. The engine reports on the socket
// layer's data thread or on the main thread (the timeout), and the report (a
// copy of the result) is posted to the main thread, which prints it. No
// thread ever waits for another while holding a lock.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ntp/ntp.h"
#include "ntp/ntp_timers.h"
#include "ntp/ntp_version.h"
#include "report/ntp_report.h"
#include "tools/json_writer.h"

namespace {

constexpr int EXIT_COMPLETE = 0;
constexpr int EXIT_NOT_ANSWERED = 1; // invalid reply, no reply, or NTS failed before any reply
constexpr int EXIT_REFUSED = 2;      // refused request or usage error
constexpr int EXIT_KISS = 3;         // the server sent a Kiss-o'-Death

// Public servers ask for no more than one request every two seconds or so.
constexpr double DEFAULT_INTERVAL = 2.0;
constexpr long long MAX_SAMPLES = 100;
constexpr double MAX_INTERVAL = 3600.0;

constexpr const char *USAGE = "usage: ntp-query [-4 | -6] [--port LOCALPORT] [--timeout SECONDS]\n"
                              "                 [--samples N] [--interval SECONDS] [--json]\n"
                              "                 [--nts [--ca-file FILE] [--nts-port PORT]] SERVER\n";
constexpr const char *HELP =
    "Asks the NTP server SERVER (a host name, an IPv4 address, or an IPv6 address\n"
    "with or without brackets) for the time and prints the local clock's offset\n"
    "from it. The clock is not changed. Of a name's addresses, IPv4 and IPv6 in\n"
    "the order the system gives them, the first that takes the request is asked:\n"
    "one that cannot be sent to at once (no route) gives way to the next.\n"
    "\n"
    "  -4, --ipv4           use only SERVER's IPv4 addresses\n"
    "  -6, --ipv6           use only SERVER's IPv6 addresses\n"
    "  --port LOCALPORT     local UDP port to send from (default 0: any free port)\n"
    "  --timeout SECONDS    how long to wait for each reply (default 0: 5 seconds)\n"
    "  --samples N          ask N times (1 to 100, default 1), one request at a time,\n"
    "                       and report the answer with the shortest round trip\n"
    "  --interval SECONDS   between the starts of two requests (default 2; public\n"
    "                       servers ask for no less); decimals allowed, up to 3600\n"
    "  --json               print one JSON object with every field of the report\n"
    "  --nts                authenticate the time with Network Time Security (RFC 8915):\n"
    "                       TLS 1.3 key establishment with SERVER, then an NTS-protected\n"
    "                       request; only a reply that verifies is taken, never a plain\n"
    "                       one (not in a build without TLS, such as the Windows one)\n"
    "  --ca-file FILE       with --nts: trust the certificates in FILE (PEM) instead of\n"
    "                       the system's trust store\n"
    "  --nts-port PORT      with --nts: the key-establishment port (default 4460)\n"
    "  --help               show this text\n"
    "  --version            show the version\n"
    "  --                   ends the options: a SERVER that starts with '-' follows\n"
    "\n"
    "The first line is the outcome:\n"
    "  Request Complete. Calculated local clock offset (S) secs (MS) milliseconds\n"
    "      followed by the four times (UTC), the offset to add to this clock, the\n"
    "      round-trip delay, the server's stratum and reference, its leap\n"
    "      indicator and root distance, and the server's address that was asked;\n"
    "      with --nts the first line ends in \"(NTS)\" and a last line says\n"
    "      \"Authenticated: NTS (RFC 8915)\";\n"
    "  Invalid Server Reply: (rc=CODE): TEXT\n"
    "      the server answered with a reply that fails the checks, or sent a\n"
    "      Kiss-o'-Death (\"Server refused: kiss code DENY\");\n"
    "  No reply from NTP server\n"
    "      nothing answered within the timeout (with --nts: nothing that verified);\n"
    "  Request Failed: (rc=CODE): TEXT: DETAIL\n"
    "      with --nts: key establishment failed (certificate, TLS, the server's\n"
    "      answer) or did not end within the timeout;\n"
    "  ERROR: Velnar NTP ERROR (TEXT)\n"
    "      the request could not be made (unknown name, no address of the family\n"
    "      asked, text that is no address or name, port in use, ...).\n"
    "With --samples a last line gives how many requests completed and the spread\n"
    "of their offsets. A Kiss-o'-Death or a failed key establishment ends the\n"
    "samples at once.\n"
    "\n"
    "Exit status: 0 request complete, 1 invalid reply, no reply or NTS failure,\n"
    "2 request refused or usage error, 3 the server sent a Kiss-o'-Death.\n";

struct Options {
    NtpRequest request{};
    long long samples = 1;
    double interval = DEFAULT_INTERVAL;
    bool json = false;
};

// One request's outcome. A request that ntp_request_time refused has the
// status REFUSED and its code.
constexpr int32_t REFUSED = -1;

struct Sample {
    int32_t status = REFUSED;
    intptr_t code = 0;
    NtpResult result{};
    NtpKissInfo kiss{};
    char detail[NTP_ERROR_DETAIL_SIZE] = ""; // ntp_last_error_detail, for a failure
};

bool is_kiss(const Sample &s)
{
    return (s.status == NTP_INVALID_REPLY && s.code == NTP_ERR_KISS_OF_DEATH) ||
           ((s.status == REFUSED || s.status == NTP_REQUEST_FAILED) &&
            (s.code == NTP_ERR_KISS_DENIED || s.code == NTP_ERR_KISS_RATE));
}

// The report, posted to the main thread.
struct Mailbox {
    std::mutex lock;
    Sample sample;
};

Mailbox mailbox;

int32_t host_on_complete(int32_t, int32_t status, intptr_t value, intptr_t)
{
    Sample sample;
    sample.status = status;
    if (status == NTP_COMPLETE)
        sample.result = *reinterpret_cast<const NtpResult *>(value);
    else
        sample.code = value;
    // Taken now: the engine forgets them at the next request.
    if (status == NTP_INVALID_REPLY && value == NTP_ERR_KISS_OF_DEATH)
        ntp_last_kiss(&sample.kiss);
    if (status != NTP_COMPLETE)
        ntp_last_error_detail(sample.detail, sizeof sample.detail);
    {
        std::lock_guard lock(mailbox.lock);
        mailbox.sample = sample;
    }
    ntp_wait_post();
    return 0;
}

Sample ask_once(const NtpRequest &request)
{
    Sample refused;
    refused.code = ntp_request_time(&request);
    if (refused.code != NTP_SUCCESS) {
        ntp_last_kiss(&refused.kiss);
        ntp_last_error_detail(refused.detail, sizeof refused.detail);
        return refused;
    }
    // Exactly one report follows: the reply's or, at the latest, the
    // timeout's, which this wait runs.
    ntp_wait_for_post();
    std::lock_guard lock(mailbox.lock);
    return mailbox.sample;
}

// Asks options.samples times, starting the requests options.interval apart
// (the next at once when an answer took longer). A Kiss-o'-Death, a refused
// request or a failed NTS key establishment ends the run: asking again would
// be refused, unwelcome, or fail the same way.
std::vector<Sample> ask(const Options &options)
{
    std::vector<Sample> samples;
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.interval));
    const auto first = std::chrono::steady_clock::now();
    for (long long i = 0; i < options.samples; ++i) {
        if (i > 0)
            std::this_thread::sleep_until(first + i * interval);
        samples.push_back(ask_once(options.request));
        const Sample &last = samples.back();
        if (is_kiss(last) || last.status == REFUSED || last.status == NTP_REQUEST_FAILED)
            break;
    }
    return samples;
}

// The sample to report: a kiss above all, else the completed one with the
// shortest round trip (its offset is the least spoilt by the path), else the
// last failure.
const Sample &chosen(const std::vector<Sample> &samples)
{
    const Sample *best = nullptr;
    for (const Sample &s : samples) {
        if (is_kiss(s))
            return s;
        if (s.status == NTP_COMPLETE && (best == nullptr || s.result.delay < best->result.delay))
            best = &s;
    }
    return best != nullptr ? *best : samples.back();
}

int exit_code_of(const Sample &s)
{
    if (is_kiss(s))
        return EXIT_KISS;
    if (s.status == NTP_COMPLETE)
        return EXIT_COMPLETE;
    return s.status == REFUSED ? EXIT_REFUSED : EXIT_NOT_ANSWERED;
}

std::string status_line(const Sample &s)
{
    char text[NTP_REPORT_STATUS_SIZE];
    if (s.status == REFUSED)
        ntp_report_refusal_detail(static_cast<int32_t>(s.code), &s.kiss, s.detail, text, sizeof text);
    else
        ntp_report_status_detail(s.status, s.code, &s.result, &s.kiss, s.detail, text, sizeof text);
    return text;
}

// What the completed samples' offsets spread over.
struct Spread {
    long long completed = 0;
    double low = 0.0, high = 0.0;
};

Spread spread_of(const std::vector<Sample> &samples)
{
    Spread spread;
    for (const Sample &s : samples) {
        if (s.status != NTP_COMPLETE)
            continue;
        const double offset = s.result.offset;
        spread.low = spread.completed == 0 ? offset : std::min(spread.low, offset);
        spread.high = spread.completed == 0 ? offset : std::max(spread.high, offset);
        ++spread.completed;
    }
    return spread;
}

void print_text(const Options &options, const std::vector<Sample> &samples, const Sample &s)
{
    std::printf("%s\n", status_line(s).c_str());
    if (s.status == NTP_COMPLETE) {
        char details[NTP_REPORT_DETAILS_SIZE];
        ntp_report_details(&s.result, "\n", details, sizeof details);
        char quality[NTP_REPORT_LINE_SIZE];
        ntp_report_quality_line(&s.result, quality, sizeof quality);
        std::printf("%s%s\n", details, quality);
        // Of a name's addresses, the one that answered.
        std::printf("Server address: %s\n", s.result.server_address);
        if (s.result.authenticated != 0)
            std::printf("Authenticated: NTS (RFC 8915)\n");
    }
    if (options.samples > 1) {
        const Spread spread = spread_of(samples);
        std::printf("Samples: %lld of %lld completed", spread.completed, options.samples);
        if (spread.completed > 0)
            std::printf(", offsets %.6f s to %.6f s, spread %.6f s", spread.low, spread.high,
                        spread.high - spread.low);
        std::printf("\n");
    }
}

// A time as ISO 8601 UTC (null when it has no calendar form) and as NTP's
// two hex halves.
void json_time(JsonWriter &json, const char *key, NtpTimestamp ts, const SYSTEMTIME &around)
{
    char utc[64], hex[32];
    ntp_report_iso8601(ts, &around, utc, sizeof utc);
    ntp_report_ntp_hex(ts, hex, sizeof hex);
    json_begin_object(json, key);
    if (utc[0] != '\0')
        json_string(json, "utc", utc);
    else
        json_null(json, "utc");
    json_string(json, "ntp", hex);
    json_end_object(json);
}

void json_result(JsonWriter &json, const NtpResult &r)
{
    char text[NTP_REPORT_LINE_SIZE];
    json_string(json, "address", r.server_address);
    json_bool(json, "authenticated", r.authenticated != 0);
    json_number(json, "offset", r.offset, 9);
    json_integer(json, "offset_seconds", r.offset_seconds);
    json_integer(json, "offset_ms", r.offset_ms);
    json_number(json, "delay", r.delay, 9);
    json_integer(json, "leap", r.leap);
    json_string(json, "leap_text", ntp_report_leap_text(r.leap));
    json_integer(json, "version", r.version);
    json_integer(json, "stratum", r.stratum);
    json_integer(json, "poll", r.poll);
    json_integer(json, "precision", r.precision);
    json_integer(json, "reference_id", r.reference_id);
    ntp_report_reference(&r, text, sizeof text);
    json_string(json, "reference", text);
    json_number(json, "root_delay", r.root_delay, 9);
    json_number(json, "root_dispersion", r.root_dispersion, 9);
    json_number(json, "root_distance", ntp_root_distance(&r), 9);
    json_time(json, "reference_time", r.reference_time, r.t1_time);
    json_time(json, "t1", r.t1, r.t1_time);
    json_time(json, "t2", r.t2, r.t1_time);
    json_time(json, "t3", r.t3, r.t1_time);
    json_time(json, "t4", r.t4, r.t1_time);
}

void print_json(const Options &options, const std::vector<Sample> &samples, const Sample &s)
{
    static constexpr const char *STATUS_NAMES[] = {"complete", "invalid_reply", "no_reply", "failed"};
    JsonWriter json;
    json_begin_object(json);
    json_string(json, "server", options.request.server_name);
    json_string(json, "status", s.status == REFUSED ? "refused" : STATUS_NAMES[s.status]);
    json_integer(json, "code", s.code);
    json_string(json, "text", status_line(s));
    if (s.detail[0] != '\0')
        json_string(json, "detail", s.detail);
    if (s.status == NTP_COMPLETE)
        json_result(json, s.result);
    if (s.kiss.kiss_code != 0) {
        char code[NTP_REPORT_LINE_SIZE];
        ntp_report_code_text(s.kiss.kiss_code, code, sizeof code);
        json_begin_object(json, "kiss");
        json_string(json, "code", code);
        json_integer(json, "code_id", s.kiss.kiss_code);
        json_string(json, "address", s.kiss.server_address);
        json_integer(json, "seconds_left", s.kiss.seconds_left);
        json_end_object(json);
    }
    if (options.samples > 1) {
        const Spread spread = spread_of(samples);
        json_begin_object(json, "samples");
        json_integer(json, "requested", options.samples);
        json_integer(json, "made", static_cast<int64_t>(samples.size()));
        json_integer(json, "completed", spread.completed);
        if (spread.completed > 0) {
            json_number(json, "offset_low", spread.low, 9);
            json_number(json, "offset_high", spread.high, 9);
            json_number(json, "spread", spread.high - spread.low, 9);
        }
        json_end_object(json);
    }
    json_end_object(json);
    std::fputs(json.text.c_str(), stdout);
}

int usage_error(const char *why)
{
    std::fprintf(stderr, "ntp-query: %s\n%s", why, USAGE);
    return EXIT_REFUSED;
}

enum class Parsed { Number, NotANumber, OutOfRange };

// A whole decimal number within [low, high].
Parsed parse_number(const char *text, long long low, long long high, long long *out)
{
    if (text == nullptr || *text == '\0')
        return Parsed::NotANumber;
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (*end != '\0')
        return Parsed::NotANumber;
    if (errno == ERANGE || value < low || value > high)
        return Parsed::OutOfRange;
    *out = value;
    return Parsed::Number;
}

// A decimal number of seconds within [low, high].
Parsed parse_seconds(const char *text, double low, double high, double *out)
{
    if (text == nullptr || *text == '\0')
        return Parsed::NotANumber;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // strtod also reads "inf", "nan" and hex floats: none is a number here.
    if (*end != '\0' || std::strpbrk(text, "iInNxX") != nullptr)
        return Parsed::NotANumber;
    if (!(value >= low && value <= high))
        return Parsed::OutOfRange;
    *out = value;
    return Parsed::Number;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    NtpRequest &request = options.request;
    const char *server = nullptr;
    bool options_ended = false;
    const char *nts_only = nullptr; // the last option given that only --nts uses
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" every argument is an operand, even one that starts with "-".
        if (options_ended || arg == "-" || arg.rfind("-", 0) != 0) {
            if (server != nullptr)
                return usage_error("only one SERVER");
            server = argv[i];
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string option = arg, value;
        bool takes_value = false;
        for (const char *name : {"--port", "--timeout", "--samples", "--interval", "--ca-file", "--nts-port"})
            takes_value = takes_value || arg == name || arg.rfind(std::string(name) + "=", 0) == 0;
        if (takes_value) {
            const size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                option = arg.substr(0, equals);
                value = arg.substr(equals + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return usage_error((arg + " needs a value").c_str());
            }
        }
        long long number = 0;
        if (option == "-4" || option == "--ipv4" || option == "-6" || option == "--ipv6") {
            const int32_t family = option == "-4" || option == "--ipv4" ? NTP_FAMILY_IPV4 : NTP_FAMILY_IPV6;
            if (request.family != NTP_FAMILY_ANY && request.family != family)
                return usage_error("-4 and -6 exclude each other");
            request.family = family;
        } else if (option == "--help" || option == "-h") {
            std::printf("%s\n%s", USAGE, HELP);
            return EXIT_COMPLETE;
        } else if (option == "--version") {
            std::printf("ntp-query %s\n", VELNAR_VERSION);
            return EXIT_COMPLETE;
        } else if (option == "--json") {
            options.json = true;
        } else if (option == "--nts") {
            request.nts = 1;
        } else if (option == "--ca-file") {
            if (value.empty() || value.size() >= sizeof request.ca_file)
                return usage_error("FILE must have 1 to 255 characters");
            std::memcpy(request.ca_file, value.c_str(), value.size() + 1);
            nts_only = "--ca-file";
        } else if (option == "--nts-port") {
            if (parse_number(value.c_str(), 1, UINT16_MAX, &number) != Parsed::Number)
                return usage_error("PORT must be a whole number from 1 to 65535");
            request.nts_port = static_cast<uint16_t>(number);
            nts_only = "--nts-port";
        } else if (option == "--port") {
            const Parsed parsed = parse_number(value.c_str(), 0, UINT16_MAX, &number);
            if (parsed == Parsed::NotANumber)
                return usage_error("LOCALPORT must be a whole number from 0 to 65535");
            if (parsed == Parsed::OutOfRange)
                return usage_error("LOCALPORT is out of range: it must lie from 0 to 65535");
            request.local_port = static_cast<uint16_t>(number);
        } else if (option == "--timeout") {
            const Parsed parsed = parse_number(value.c_str(), INT32_MIN, INT32_MAX, &number);
            if (parsed == Parsed::NotANumber)
                return usage_error("SECONDS must be a whole number");
            if (parsed == Parsed::OutOfRange)
                return usage_error("SECONDS is out of range: it must lie from -2147483648 to 2147483647");
            request.timeout = static_cast<int32_t>(number);
        } else if (option == "--samples") {
            const Parsed parsed = parse_number(value.c_str(), 1, MAX_SAMPLES, &number);
            if (parsed != Parsed::Number)
                return usage_error("N must be a whole number from 1 to 100");
            options.samples = number;
        } else if (option == "--interval") {
            const Parsed parsed = parse_seconds(value.c_str(), 0.0, MAX_INTERVAL, &options.interval);
            if (parsed != Parsed::Number)
                return usage_error("the interval must be a number of seconds from 0 to 3600");
        } else {
            return usage_error(("unknown option " + arg).c_str());
        }
    }
    if (server == nullptr)
        return usage_error("no SERVER given");
    if (nts_only != nullptr && request.nts == 0)
        return usage_error((std::string(nts_only) + " needs --nts").c_str());
    if (*server == '\0' || std::strlen(server) >= sizeof request.server_name)
        return usage_error("SERVER must have 1 to 79 characters");
    std::memcpy(request.server_name, server, std::strlen(server) + 1);

    const NtpHostCallbacks callbacks{ntp_wait_timer_start, ntp_wait_timer_stop, host_on_complete};
    std::vector<Sample> samples;
    const int32_t rc = ntp_init(&callbacks);
    if (rc == NTP_SUCCESS) {
        samples = ask(options);
        ntp_shutdown();
    }
    if (rc != NTP_SUCCESS) {
        Sample refused;
        refused.code = rc;
        samples.push_back(refused);
    }

    const Sample &s = chosen(samples);
    if (options.json)
        print_json(options, samples, s);
    else
        print_text(options, samples, s);
    return exit_code_of(s);
}
