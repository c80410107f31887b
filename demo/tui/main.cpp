// velnar-demo: the demo program on a Linux terminal.
//
// One thread, the UI thread, owns the terminal and runs the loop: it sleeps
// in poll until a key, a signal, a posted report or the next timer deadline
// (the engine's one-shot timer, the clock's next second), and does nothing
// in between. The engine reports on the socket layer's data thread; the
// report is written into a pipe as a copy and shown when the loop reads it,
// so no thread ever waits for the UI thread and ntp_shutdown cannot meet a
// report half shown.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "ntp/ntp.h"
#include "screen.h"
#include "term.h"

#ifndef VELNAR_VERSION
#define VELNAR_VERSION "0"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_START = 1; // the engine could not start
constexpr int EXIT_USAGE = 2;         // usage error, or no terminal

constexpr const char *USAGE = "usage: velnar-demo [--server NAME] [--port N] [--help] [--version]\n";
constexpr const char *HELP =
    "The Velnar NTP Library's demo on the terminal: asks an NTP server for the\n"
    "time, shows the four protocol times and the clock's offset, and can set the\n"
    "clock to the server's time or shift it by a typed amount.\n"
    "\n"
    "  --server NAME   start with NAME in the server box (host name or IPv4 address)\n"
    "  --port N        start with N in the source port box (0 to 9999)\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "Without options the boxes show what they held at the last exit. Keys:\n"
    "Tab and Shift-Tab move between boxes and buttons, Enter or Space presses a\n"
    "button or ticks the box, F5 GET TIME, F6 ABORT, F7 and F8 force the time\n"
    "forward and back, F2 and F1 open the web pages, Esc, F10, q (outside a box)\n"
    "or Ctrl-C exit and save the boxes. Setting the clock needs the right to\n"
    "set it (root, or CAP_SYS_TIME).\n";

struct Options {
    bool has_server = false;
    std::string server;
    int port = -1; // -1: the stored one
};

// Returns -1 to go on, otherwise the exit status.
int parse_command_line(int argc, char **argv, Options *options)
{
    auto usage_error = [](const std::string &why) {
        std::fprintf(stderr, "velnar-demo: %s\n%s", why.c_str(), USAGE);
        return EXIT_USAGE;
    };
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i], value;
        const bool takes_value = option.rfind("--server", 0) == 0 || option.rfind("--port", 0) == 0;
        if (takes_value) {
            const size_t equals = option.find('=');
            if (equals != std::string::npos) {
                value = option.substr(equals + 1);
                option.resize(equals);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return usage_error(option + " needs a value");
            }
        }
        if (option == "--help" || option == "-h") {
            std::printf("%s\n%s", USAGE, HELP);
            return EXIT_OK;
        } else if (option == "--version") {
            std::printf("velnar-demo %s\n", VELNAR_VERSION);
            return EXIT_OK;
        } else if (option == "--server") {
            // The server box takes 79 characters.
            if (value.empty() || value.size() > 79)
                return usage_error("NAME must have 1 to 79 characters");
            options->has_server = true;
            options->server = value;
        } else if (option == "--port") {
            // The port box holds four digits.
            if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos)
                return usage_error("N must be a whole number from 0 to 9999");
            options->port = std::atoi(value.c_str());
        } else {
            return usage_error("unknown argument " + option);
        }
    }
    return -1;
}

// ---- The engine's host services -------------------------------------------

// The engine's one-shot timer: a deadline the loop sleeps towards. The engine
// starts it on the UI thread (inside ntp_request_time) and may stop it from
// the data thread, hence the lock; a stop that comes after the loop has taken
// the timer is harmless, since the handler runs at once on the UI thread,
// before any new request can be made, and finds the request ended.
struct EngineTimer {
    std::mutex lock;
    bool armed = false;
    Clock::time_point due;
    NtpTimerHandler handler = nullptr;
    int32_t last_id = 0;
};

EngineTimer engine_timer;

int32_t host_start_timer(int32_t seconds, NtpTimerHandler handler)
{
    // A timeout that is not positive, or whose milliseconds do not fit 32
    // bits, is refused: the request then fails with "Timer allocation failed".
    if (handler == nullptr || seconds <= 0 || static_cast<int64_t>(seconds) * 1000 > UINT32_MAX)
        return 0;
    std::lock_guard guard(engine_timer.lock);
    engine_timer.armed = true;
    engine_timer.due = Clock::now() + std::chrono::seconds(seconds);
    engine_timer.handler = handler;
    engine_timer.last_id = engine_timer.last_id == INT32_MAX ? 1 : engine_timer.last_id + 1;
    return engine_timer.last_id;
}

int32_t host_stop_timer(int32_t)
{
    std::lock_guard guard(engine_timer.lock);
    return std::exchange(engine_timer.armed, false) ? 1 : 0;
}

// Takes the handler of a timer that is due.
NtpTimerHandler take_due_timer(Clock::time_point now)
{
    std::lock_guard guard(engine_timer.lock);
    if (!engine_timer.armed || now < engine_timer.due)
        return nullptr;
    engine_timer.armed = false;
    return engine_timer.handler;
}

bool timer_deadline(Clock::time_point *due)
{
    std::lock_guard guard(engine_timer.lock);
    *due = engine_timer.due;
    return engine_timer.armed;
}


// ---- Posted reports -----------------------------------------------------------

// The engine's report, as the data thread (or the timer's handler) posts it.
// A record this small is written into the pipe in one piece.
struct PostedReport {
    int32_t status;
    intptr_t value;
    NtpResult result;
};
static_assert(sizeof(PostedReport) <= PIPE_BUF);

struct Reports {
    int read_end = -1;
    int write_end = -1;
};

Reports reports;

bool make_report_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    reports.read_end = fds[0];
    reports.write_end = fds[1];
    return true;
}

// Never blocks: one report is in flight at a time, and the pipe holds
// hundreds.
void post_report(const PostedReport &report)
{
    ssize_t n;
    do
        n = write(reports.write_end, &report, sizeof report);
    while (n < 0 && errno == EINTR);
}

int32_t host_on_complete(int32_t, int32_t status, intptr_t value, intptr_t)
{
    PostedReport report{status, value, {}};
    if (status == NTP_COMPLETE)
        report.result = *reinterpret_cast<const NtpResult *>(value);
    post_report(report);
    return 0;
}

bool take_report(PostedReport *report)
{
    ssize_t n;
    do
        n = read(reports.read_end, report, sizeof *report);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof *report);
}

// ---- Provisional core ------------------------------------------------------

const char *const month_abbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void core_clock_tick()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[80];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d\n%02d %s %d", local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_mday, month_abbreviations[local.tm_mon], local.tm_year + 1900);
    screen_set_text(1021, text);
}

void core_init_dialog()
{
    screen_set_text(1002, "pool.ntp.org");
    screen_set_text(1007, "1000");
    screen_set_text(1001, "This is a demo application for the Velnar NTP source code library by Brenmoor Software.\n"
                          "The library comes with full source code and gets the current time from any NTP server.\n"
                          "Built-in interfaces to Winsock or BSD sockets; ports easily to any environment. Further information:\n"
                          "https://www.brenmoor.example/velnar_ntp_details.htm email: support@brenmoor.example");
    screen_set_text(1025, "0");
    screen_set_text(1026, "0");
    core_clock_tick();
}

void core_command(int) {}
void core_report(const PostedReport &) {}

// ---- The loop ------------------------------------------------------------------

// The next turn of the wall clock's second, as a deadline on the steady
// clock, so the clock shows each second as it begins.
Clock::time_point next_clock_tick()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000;
    return Clock::now() + milliseconds(1000 - ms + 2);
}

int poll_timeout(Clock::time_point now, Clock::time_point due)
{
    using namespace std::chrono;
    if (due <= now)
        return 0;
    // Rounded up: waking a little early would only go round again.
    return static_cast<int>(duration_cast<milliseconds>(due - now + microseconds(999)).count());
}

// Runs until the user or a signal ends the program.
void run_loop()
{
    Clock::time_point clock_due = next_clock_tick();
    bool dirty = true;
    for (;;) {
        if (dirty) {
            screen_draw();
            refresh();
            dirty = false;
        }
        Clock::time_point due = clock_due, timer_due;
        if (timer_deadline(&timer_due))
            due = std::min(due, timer_due);
        pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {term_signal_fd(), POLLIN, 0}, {reports.read_end, POLLIN, 0}};
        if (poll(fds, 3, poll_timeout(Clock::now(), due)) < 0 && errno != EINTR)
            return;

        if (fds[1].revents & POLLIN) {
            const TermEvent event = term_take_event();
            if (event == TERM_EVENT_QUIT)
                return;
            if (event == TERM_EVENT_RESIZE) {
                term_update_size();
                dirty = true;
            }
        }
        if (fds[2].revents & POLLIN) {
            PostedReport report;
            while (take_report(&report))
                core_report(report);
            dirty = true;
        }
        const Clock::time_point now = Clock::now();
        if (NtpTimerHandler handler = take_due_timer(now)) {
            handler();
            dirty = true;
        }
        if (now >= clock_due) {
            core_clock_tick();
            clock_due = next_clock_tick();
            dirty = true;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return; // the terminal is gone
        if (fds[0].revents & POLLIN) {
            for (int key; (key = getch()) != ERR;) {
                ScreenAction action{0, false};
                MEVENT mouse{};
                if (key == KEY_MOUSE) {
                    if (getmouse(&mouse) == OK)
                        action = screen_mouse(mouse);
                } else if (key != KEY_RESIZE) {
                    action = screen_key(key);
                }
                dirty = true;
                if (action.quit)
                    return;
                if (action.command != 0)
                    core_command(action.command);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    const int status = parse_command_line(argc, argv, &options);
    if (status >= 0)
        return status;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "velnar-demo: needs a terminal (for a plain query without one, use ntp-query)\n");
        return EXIT_USAGE;
    }
    if (!make_report_pipe()) {
        std::perror("velnar-demo: pipe");
        return EXIT_FAILURE_START;
    }
    const char *why = nullptr;
    if (!term_start(&why)) {
        std::fprintf(stderr, "velnar-demo: cannot use this terminal: %s\n", why);
        return EXIT_USAGE;
    }
    screen_init();
    core_init_dialog();
    if (options.has_server)
        screen_set_text(1002, options.server.c_str());
    if (options.port >= 0)
        screen_set_text(1007, std::to_string(options.port).c_str());

    const NtpHostCallbacks callbacks{host_start_timer, host_stop_timer, host_on_complete};
    const int32_t rc = ntp_init(&callbacks);
    if (rc != NTP_SUCCESS) {
        term_stop();
        std::fprintf(stderr, "Velnar NTP Initialisation failure code [%d]\n", static_cast<int>(rc));
        return EXIT_FAILURE_START;
    }
    run_loop();
    ntp_shutdown();
    term_stop();
    return EXIT_OK;
}
