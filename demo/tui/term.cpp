// The terminal module. Signals reach the loop through a self-pipe: a handler
// only writes one byte, and the loop ends the program (saving the settings,
// restoring the terminal) the same way as a key would.
#include "term.h"

#include <curses.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <cerrno>
#include <clocale>
#include <cstdlib>

namespace {

// Status colours get colour pairs on first use, from this number up.
constexpr short FIRST_STATUS_PAIR = 8;
constexpr int MAX_STATUS_PAIRS = 16;

struct Term {
    bool started;
    bool colour;       // colours in use: the terminal has them and NO_COLOR is not set
    SCREEN *screen;
    int pipe_read;
    int pipe_write;
    std::array<uint32_t, MAX_STATUS_PAIRS> pair_colours; // colour of pair FIRST_STATUS_PAIR + i
    int pairs_used;
};

Term term{false, false, nullptr, -1, -1, {}, 0};

constexpr int QUIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int signo)
{
    const int saved = errno;
    const char byte = signo == SIGWINCH ? 'w' : 'q';
    // A full pipe already holds a wake-up; the byte may be dropped.
    [[maybe_unused]] const ssize_t n = write(term.pipe_write, &byte, 1);
    errno = saved;
}

// Installed before ncurses starts: ncurses then leaves these signals alone
// (it only takes those still at their default), so neither it nor the default
// action ends the program behind the loop's back.
void install_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signo : QUIT_SIGNALS)
        sigaction(signo, &sa, nullptr);
    sigaction(SIGWINCH, &sa, nullptr);
    // A write to a closed pipe (a web browser's helper, a hung-up terminal)
    // is an error to ignore, not a reason to die without saving.
    signal(SIGPIPE, SIG_IGN);
}

void restore_handlers()
{
    for (int signo : QUIT_SIGNALS)
        signal(signo, SIG_DFL);
    signal(SIGWINCH, SIG_DFL);
}

bool no_color_requested()
{
    // no-color.org: present and not empty.
    const char *value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

void init_colours()
{
    term.colour = has_colors() && !no_color_requested() && start_color() == OK;
    if (!term.colour)
        return;
    use_default_colors(); // -1: the terminal's own foreground and background
    init_pair(1, COLOR_BLACK, COLOR_CYAN);
}

// The nearest colour the terminal has to red, green, blue (0..255 each).
short nearest_colour(int red, int green, int blue)
{
    if (COLORS >= 256) {
        // The 6x6x6 cube of the 256-colour palette, levels 0, 95, 135, ... 255.
        auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
        return static_cast<short>(16 + 36 * level(red) + 6 * level(green) + level(blue));
    }
    // Eight colours: a channel counts when it is clearly there.
    const short r = red >= 0x50 ? COLOR_RED : 0;
    const short g = green >= 0x50 ? COLOR_GREEN : 0;
    const short b = blue >= 0x50 ? COLOR_BLUE : 0;
    return static_cast<short>(r | g | b);
}

} // namespace

bool term_start(const char **why)
{
    if (term.started)
        return true;
    if (term.pipe_read < 0 && !term_make_pipe(&term.pipe_read, &term.pipe_write)) {
        *why = "cannot make a pipe";
        return false;
    }
    // The user's locale: in a UTF-8 one the frames are drawn with its line
    // characters, elsewhere with the terminal's own line set.
    std::setlocale(LC_ALL, "");
    install_handlers();
    term.screen = newterm(nullptr, stdout, stdin);
    if (term.screen == nullptr) {
        restore_handlers();
        *why = "the terminal type in TERM is unknown";
        return false;
    }
    set_term(term.screen);
    term.started = true;
    cbreak(); // Ctrl-C and Ctrl-Z still raise their signals
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // A lone Esc is a key here; escape sequences arrive at once.
    set_escdelay(25);
    // Presses and releases come as they happen; the loop never waits for a
    // click to be assembled.
    mouseinterval(0);
    mousemask(BUTTON1_PRESSED | BUTTON4_PRESSED | BUTTON5_PRESSED, nullptr);
    // Home and End as terminals other than TERM's send them (tmux, screen
    // and xterm's two modes), so a mismatched TERM still gets them.
    const std::pair<const char *, int> extra_keys[] = {
        {"\033[1~", KEY_HOME}, {"\033[H", KEY_HOME}, {"\033OH", KEY_HOME},
        {"\033[4~", KEY_END},  {"\033[F", KEY_END},  {"\033OF", KEY_END},
    };
    for (const auto &[sequence, key] : extra_keys)
        if (key_defined(sequence) == 0)
            define_key(sequence, key);
    init_colours();
    curs_set(0);
    return true;
}

void term_stop()
{
    if (!term.started)
        return;
    term.started = false;
    mousemask(0, nullptr);
    curs_set(1);
    endwin();
    delscreen(term.screen);
    term.screen = nullptr;
    restore_handlers();
}

bool term_make_pipe(int *read_end, int *write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    *read_end = fds[0];
    *write_end = fds[1];
    return true;
}

int term_signal_fd() { return term.pipe_read; }

TermEvent term_take_event()
{
    TermEvent event = TERM_EVENT_NONE;
    char bytes[64];
    ssize_t n;
    while ((n = read(term.pipe_read, bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == 'q')
                event = TERM_EVENT_QUIT;
            else if (event == TERM_EVENT_NONE)
                event = TERM_EVENT_RESIZE;
        }
    }
    return event;
}

int term_read_key()
{
    const int key = getch();
    if (key != 27)
        return key;
    int next = getch();
    if (next == ERR)
        return 27; // nothing follows within the escape delay: the Esc key
    // ESC [ or ESC O starts a sequence: parameters, then one final byte.
    if (next == '[' || next == 'O') {
        do
            next = getch();
        while (next != ERR && next >= 0x20 && next < 0x40);
    }
    // Alt with a key, or an unknown sequence: dropped whole.
    return term_read_key();
}

void term_update_size()
{
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resizeterm(ws.ws_row, ws.ws_col);
}

int term_attr(TermStyle style)
{
    switch (style) {
    case TERM_STYLE_FRAME_TITLE:
    case TERM_STYLE_KEY:
        return A_BOLD;
    case TERM_STYLE_FIELD:
        return A_UNDERLINE;
    case TERM_STYLE_FOCUS:
        return A_REVERSE;
    case TERM_STYLE_KEY_LABEL:
        return term.colour ? static_cast<int>(COLOR_PAIR(1)) : A_REVERSE;
    default:
        return A_NORMAL;
    }
}

int term_colour_attr(uint32_t colour)
{
    colour &= 0xFFFFFF;
    if (!term.colour || colour == 0)
        return A_NORMAL;
    for (int i = 0; i < term.pairs_used; ++i)
        if (term.pair_colours[i] == colour)
            return static_cast<int>(COLOR_PAIR(FIRST_STATUS_PAIR + i));
    if (term.pairs_used == MAX_STATUS_PAIRS || FIRST_STATUS_PAIR + term.pairs_used >= COLOR_PAIRS)
        return A_NORMAL;
    const int red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
    const short pair = static_cast<short>(FIRST_STATUS_PAIR + term.pairs_used);
    if (init_pair(pair, nearest_colour(red, green, blue), -1) != OK)
        return A_NORMAL;
    term.pair_colours[term.pairs_used++] = colour;
    return static_cast<int>(COLOR_PAIR(pair));
}
