// The terminal, owned by this module alone: ncurses set-up and teardown, the
// colour table with its monochrome fallback, window-size changes, and the
// signals that must end the program through its loop rather than inside a
// handler.
#ifndef VELNAR_DEMO_TUI_TERM_H
#define VELNAR_DEMO_TUI_TERM_H

#include <cstdint>

// Colour pairs of the screen; each has a monochrome attribute as well.
enum TermStyle {
    TERM_STYLE_NORMAL,
    TERM_STYLE_FRAME_TITLE,
    TERM_STYLE_FIELD,      // an edit box's text
    TERM_STYLE_FOCUS,      // the focused button or box
    TERM_STYLE_KEY,        // "F5" in the key bar
    TERM_STYLE_KEY_LABEL,  // "GET TIME" beside it
    TERM_STYLE_COUNT
};

// Signals the loop reacts to, read from term_signal_fd().
enum TermEvent { TERM_EVENT_NONE, TERM_EVENT_QUIT, TERM_EVENT_RESIZE };

// Installs the signal handlers and starts ncurses on the controlling
// terminal. Returns false (with the terminal untouched or restored) when the
// terminal cannot be used; `why` then says so.
bool term_start(const char **why);

// Restores the terminal: leaves the alternate screen, shows the cursor, ends
// mouse reporting and puts the line discipline back as it was. Safe to call
// twice.
void term_stop();

// A pipe whose ends are non-blocking and closed on exec: a loop's wake-up.
bool term_make_pipe(int *read_end, int *write_end);

// The read end of the self-pipe the signal handlers write to.
int term_signal_fd();

// Drains the self-pipe; a quit signal wins over a resize.
TermEvent term_take_event();

// The next key (ncurses' code, KEY_MOUSE, KEY_RESIZE), or ERR when none is
// waiting. 27 is a lone Esc: an escape sequence ncurses does not know (a key
// of another terminal type) is read and dropped, never taken for Esc and the
// keys after it.
int term_read_key();

// Asks the terminal for its size and tells ncurses; after a SIGWINCH.
void term_update_size();

// The attribute that draws a style.
int term_attr(TermStyle style);

// The attribute for a status colour 0x00BBGGRR: black is the terminal's own
// foreground (the screen may be dark); any other colour is the nearest the
// terminal has. Plain when NO_COLOR is set or the terminal has no colours.
int term_colour_attr(uint32_t colour);

#endif
