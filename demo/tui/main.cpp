// velnar-demo: the demo program on a Linux terminal.
//
// One thread, the UI thread, owns the terminal and runs the loop: it sleeps
// in poll until a key, a signal, a posted report or the next timer deadline
// (the engine's one-shot timer, the clock's next second), and does nothing
// in between. The engine reports on the socket layer's data thread; the core
// keeps a copy of the report and the front writes one byte into the loop's
// pipe, and the loop has the core show it. No thread ever waits for the UI
// thread, so ntp_shutdown at exit cannot wait on a report half shown.
//
// The screen (screen.cpp) is humble: it maps the core's control ids to its
// widgets, hands presses to the core as commands and draws what the core set.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo/core/demo_core.h"
#include "ntp/ntp.h"
#include "ntp/ntp_version.h"
#include "platform/platform.h"
#include "screen.h"
#include "term.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_START = 1; // the engine could not start
constexpr int EXIT_USAGE = 2;         // usage error, or no terminal

constexpr const char *USAGE =
    "usage: velnar-demo [--server NAME] [--port N] [--nts] [--ca-file FILE] [--help] [--version]\n";
constexpr const char *HELP =
    "The Velnar NTP Library's demo on the terminal: asks an NTP server for the\n"
    "time, shows the four protocol times and the clock's offset, and can set the\n"
    "clock to the server's time or shift it by a typed amount.\n"
    "\n"
    "  --server NAME   start with NAME in the server box (host name or IPv4 address)\n"
    "  --port N        start with N in the source port box (0 to 9999)\n"
    "  --nts           start with \"Authenticated (NTS)\" ticked: the time is asked\n"
    "                  with Network Time Security (RFC 8915), from the server's key\n"
    "                  establishment on TCP port 4460, and taken only authenticated\n"
    "  --ca-file FILE  trust the certificates in FILE (PEM) for NTS instead of the\n"
    "                  system's trust store (a private server, a test)\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "Without options the boxes show what they held at the last exit. Keys:\n"
    "Tab and Shift-Tab move between boxes and buttons, Enter or Space presses a\n"
    "button or ticks a box, F5 GET TIME, F6 ABORT, F7 and F8 force the time\n"
    "forward and back, F2 and F1 open the web pages, Esc, F10, q (outside a box)\n"
    "or Ctrl-C exit and save the boxes. Setting the clock needs the right to\n"
    "set it (root, or CAP_SYS_TIME).\n";

struct Options {
    bool has_server = false;
    std::string server;
    int port = -1; // -1: the stored one
    bool nts = false;
    std::string ca_file;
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
        const bool takes_value =
            option.rfind("--server", 0) == 0 || option.rfind("--port", 0) == 0 || option.rfind("--ca-file", 0) == 0;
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
            if (value.empty() || value.size() > SERVER_NAME_LIMIT)
                return usage_error("NAME must have 1 to 79 characters");
            options->has_server = true;
            options->server = value;
        } else if (option == "--port") {
            // The port box holds four digits.
            if (value.empty() || value.size() > SOURCE_PORT_LIMIT || value.find_first_not_of("0123456789") != std::string::npos)
                return usage_error("N must be a whole number from 0 to 9999");
            options->port = std::atoi(value.c_str());
        } else if (option == "--nts") {
            options->nts = true;
        } else if (option == "--ca-file") {
            if (value.empty() || value.size() >= sizeof NtpRequest{}.ca_file)
                return usage_error("FILE must have 1 to 255 characters");
            options->ca_file = value;
        } else {
            return usage_error("unknown argument " + option);
        }
    }
    return -1;
}

// ---- The front the core talks to ----------------------------------------------

struct Front {
    // The engine's one-shot timer: a deadline the loop sleeps towards. Armed
    // on this thread only (inside ntp_request_time).
    bool timer_armed = false;
    Clock::time_point timer_due;
    // Posted reports wake the loop through this pipe.
    int wake_read = -1;
    int wake_write = -1;
    bool closing = false; // the Exit button
};

Front front;

uint32_t front_get_number(int32_t id, int32_t *translated)
{
    char text[32];
    screen_get_text(id, text, sizeof text);
    return demo_parse_number(text, translated);
}

void front_get_text(int32_t id, char *buf, int32_t size)
{
    if (size > 0)
        screen_get_text(id, buf, static_cast<size_t>(size));
}

int32_t front_is_checked(int32_t id) { return screen_is_checked(id) ? 1 : 0; }

void front_open_page(const char *address) { plat_open_web_page(address); }

int32_t front_start_timer(uint32_t ms)
{
    front.timer_armed = true;
    front.timer_due = Clock::now() + std::chrono::milliseconds(ms);
    return 1;
}

// Any thread: one byte wakes the loop. Never blocks; a full pipe already
// holds a wake-up.
void front_post_report()
{
    const char byte = 'r';
    ssize_t n;
    do
        n = write(front.wake_write, &byte, 1);
    while (n < 0 && errno == EINTR);
}

void front_close() { front.closing = true; }

void drain_wake_pipe()
{
    char bytes[64];
    while (read(front.wake_read, bytes, sizeof bytes) > 0) {
    }
}

constexpr DemoFront DEMO_FRONT = {screen_set_text,   front_get_text,    front_get_number,
                                  front_is_checked,  screen_set_status_colour, front_open_page,
                                  front_start_timer, front_post_report, front_close};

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
    while (!front.closing) {
        if (dirty) {
            screen_draw();
            refresh();
            dirty = false;
        }
        Clock::time_point due = clock_due;
        if (front.timer_armed)
            due = std::min(due, front.timer_due);
        pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {term_signal_fd(), POLLIN, 0}, {front.wake_read, POLLIN, 0}};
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
            drain_wake_pipe();
            demo_deliver_report();
            dirty = true;
        }
        const Clock::time_point now = Clock::now();
        if (front.timer_armed && now >= front.timer_due) {
            front.timer_armed = false;
            demo_engine_timer_expired();
            dirty = true;
        }
        if (now >= clock_due) {
            demo_clock_tick();
            clock_due = next_clock_tick();
            dirty = true;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return; // the terminal is gone
        if (fds[0].revents & POLLIN) {
            for (int key; !front.closing && (key = term_read_key()) != ERR;) {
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
                    demo_command(action.command);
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
    if (!term_make_pipe(&front.wake_read, &front.wake_write)) {
        std::perror("velnar-demo: pipe");
        return EXIT_FAILURE_START;
    }
    demo_startup(&DEMO_FRONT);
    const char *why = nullptr;
    if (!term_start(&why)) {
        std::fprintf(stderr, "velnar-demo: cannot use this terminal: %s\n", why);
        return EXIT_USAGE;
    }
    screen_init();
    demo_init_dialog();
    if (options.has_server)
        screen_set_text(IDC_SERVER_NAME, options.server.c_str());
    if (options.port >= 0)
        screen_set_text(IDC_SOURCE_PORT, std::to_string(options.port).c_str());
    screen_set_checked(IDC_NTS, options.nts);
    demo_set_ca_file(options.ca_file.c_str());

    char failure[100] = "";
    if (demo_start_engine(failure, sizeof failure) != NTP_SUCCESS) {
        term_stop();
        std::fprintf(stderr, "velnar-demo: %s\n", failure);
        return EXIT_FAILURE_START;
    }
    run_loop();
    // The boxes still hold their texts: the settings are saved from them.
    demo_shutdown();
    term_stop();
    return EXIT_OK;
}
