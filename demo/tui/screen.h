// The dialog on the terminal: its controls, laid out in 80 x 24 after the
// dialog's template and in its tab order, drawn with ncurses. The screen only
// holds texts and turns keys and clicks into commands; what a command does is
// the core's business.
#ifndef VELNAR_DEMO_TUI_SCREEN_H
#define VELNAR_DEMO_TUI_SCREEN_H

#include <curses.h>

#include <cstddef>
#include <cstdint>

// The screen's size; a smaller terminal shows a message instead.
constexpr int SCREEN_ROWS = 24;
constexpr int SCREEN_COLS = 80;

// What a key or a click asks of the program.
struct ScreenAction {
    int32_t command; // a control id to hand to the core as a command, or 0
    bool quit;       // Esc, q, F10: end the program as closing a window does
};

void screen_init();

// Texts of the controls by id; unknown ids hold nothing. Reading copies at
// most size - 1 bytes and always terminates.
void screen_set_text(int32_t id, const char *text);
size_t screen_get_text(int32_t id, char *buffer, size_t size);
bool screen_is_checked(int32_t id);
void screen_set_checked(int32_t id, bool checked);

void screen_set_status_colour(uint32_t colour);

// Draws everything into stdscr (or the size message) and places the cursor.
void screen_draw();

ScreenAction screen_key(int key);
ScreenAction screen_mouse(const MEVENT &event);

// True when the terminal is too small for the screen.
bool screen_too_small();

#endif
