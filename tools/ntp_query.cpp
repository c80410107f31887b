// ntp-query: asks one NTP server for the time through the engine and prints
// what the demo would show: its status line and, for a completed request,
// the four times and the offset.
//
// The program is the engine's host. Its timers are the library's ready ones
// (ntp/ntp_timers.h), on a thread of their own; the engine reports on that
// thread or on the socket layer's data thread, and the report (a copy of the
// result) is posted to the main thread, which prints it. No thread ever waits
// for another while holding a lock.
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "demo/core/demo_texts.h"
#include "ntp/ntp.h"
#include "ntp/ntp_timers.h"
#include "ntp/ntp_version.h"

namespace {

// What it prints is what the demo shows: the demo's own texts, with plain
// newlines where the dialog's details box has "\r\n".
constexpr size_t STATUS_TEXT_SIZE = 200;
constexpr size_t DETAILS_TEXT_SIZE = 1024;

constexpr int EXIT_COMPLETE = 0;
constexpr int EXIT_NOT_ANSWERED = 1; // invalid reply or no reply
constexpr int EXIT_REFUSED = 2;      // refused request or usage error

constexpr const char *USAGE = "usage: ntp-query [--port LOCALPORT] [--timeout SECONDS] SERVER\n";
constexpr const char *HELP =
    "Asks the NTP server SERVER (a host name or an IPv4 address) for the time,\n"
    "once, and prints the local clock's offset from it. The clock is not changed.\n"
    "\n"
    "  --port LOCALPORT   local UDP port to send from (default 0: any free port)\n"
    "  --timeout SECONDS  how long to wait for the reply (default 0: 5 seconds)\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "  --                 ends the options: a SERVER that starts with '-' follows\n"
    "\n"
    "The first line is the outcome:\n"
    "  Request Complete. Calculated local clock offset (S) secs (MS) milliseconds\n"
    "      followed by the four times (UTC) and the offset to add to this clock;\n"
    "  Invalid Server Reply: (rc=CODE): TEXT\n"
    "      the server answered with a reply that fails the checks;\n"
    "  No reply from NTP server\n"
    "      nothing answered within the timeout;\n"
    "  ERROR: Velnar NTP ERROR (TEXT)\n"
    "      the request could not be made (unknown name, port in use, ...).\n"
    "\n"
    "Exit status: 0 request complete, 1 invalid reply or no reply,\n"
    "2 request refused or usage error.\n";

// The report, posted to the main thread.
struct Completion {
    int32_t status;
    intptr_t code;
    NtpResult result;
};

struct Mailbox {
    std::mutex lock;
    std::condition_variable posted;
    std::optional<Completion> completion;
};

Mailbox mailbox;

int32_t host_on_complete(int32_t, int32_t status, intptr_t value, intptr_t)
{
    Completion completion{status, 0, {}};
    if (status == NTP_COMPLETE)
        completion.result = *reinterpret_cast<const NtpResult *>(value);
    else
        completion.code = value;
    std::lock_guard lock(mailbox.lock);
    mailbox.completion = completion;
    mailbox.posted.notify_all();
    return 0;
}

Completion wait_for_completion()
{
    std::unique_lock lock(mailbox.lock);
    mailbox.posted.wait(lock, [] { return mailbox.completion.has_value(); });
    return *mailbox.completion;
}

int print_completion(const Completion &c)
{
    char status[STATUS_TEXT_SIZE];
    demo_format_report_status(c.status, c.code, &c.result, status, sizeof status);
    std::printf("%s\n", status);
    if (c.status != NTP_COMPLETE)
        return EXIT_NOT_ANSWERED;
    char details[DETAILS_TEXT_SIZE];
    demo_format_details(&c.result, "\n", details, sizeof details);
    std::printf("%s", details);
    return EXIT_COMPLETE;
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

} // namespace

int main(int argc, char **argv)
{
    NtpRequest request{};
    const char *server = nullptr;
    bool options_ended = false;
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
        const bool takes_value = arg.rfind("--port", 0) == 0 || arg.rfind("--timeout", 0) == 0;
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
        if (option == "--help" || option == "-h") {
            std::printf("%s\n%s", USAGE, HELP);
            return EXIT_COMPLETE;
        } else if (option == "--version") {
            std::printf("ntp-query %s\n", VELNAR_VERSION);
            return EXIT_COMPLETE;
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
        } else {
            return usage_error(("unknown option " + arg).c_str());
        }
    }
    if (server == nullptr)
        return usage_error("no SERVER given");
    if (*server == '\0' || std::strlen(server) >= sizeof request.server_name)
        return usage_error("SERVER must have 1 to 79 characters");
    std::memcpy(request.server_name, server, std::strlen(server) + 1);

    const NtpHostCallbacks callbacks{ntp_timer_start, ntp_timer_stop, host_on_complete};
    int32_t rc = ntp_timers_init();
    if (rc == NTP_SUCCESS)
        rc = ntp_init(&callbacks);
    if (rc == NTP_SUCCESS) {
        rc = ntp_request_time(&request);
        if (rc != NTP_SUCCESS)
            ntp_shutdown();
    }
    if (rc != NTP_SUCCESS) {
        ntp_timers_shutdown();
        char refused[STATUS_TEXT_SIZE];
        demo_format_refusal(rc, refused, sizeof refused);
        std::printf("%s\n", refused);
        return EXIT_REFUSED;
    }
    const Completion completion = wait_for_completion();
    ntp_shutdown();
    ntp_timers_shutdown();
    return print_completion(completion);
}
