// What the core's files share among themselves: the front, the status line,
// the settings module's start values and the texts without a public use.
#ifndef VELNAR_DEMO_INTERNAL_H
#define VELNAR_DEMO_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "demo/core/demo_core.h"
#include "platform/platform.h"

// The front given to demo_startup, with no null member.
const DemoFront &demo_front();

// A control's text, read into buf: zeroed first, always terminated.
void read_text(int32_t id, char *buf, int32_t size);
// A box's unsigned number; *translated 0 when it holds none.
uint32_t read_number(int32_t id, int32_t *translated);

// The status line: a new colour and text, or a new text in the colour it has.
void show_status(uint32_t colour, const char *text);
void show_status_text(const char *text);

// The settings module: start values, and what the dialog shows when it opens.
void settings_reset();
int32_t settings_display_port();
const char *settings_display_server_name();

// The clock shift shared by force_time and the synchronisation.
enum class ShiftOutcome {
    Set,        // the clock was set to `set`
    Refused,    // the platform refused; `error` holds its number
    OutOfRange, // the new time has no calendar form; nothing was set
};
struct ClockShift {
    SYSTEMTIME now{}; // the clock when the shift began
    SYSTEMTIME set{}; // the time handed to the platform
    int32_t error = 0;
};
// Moves the clock by seconds and ms: one carry or borrow between the two,
// then the calendar conversion. In 64 bits, so no typed shift wraps round.
ShiftOutcome shift_clock(int64_t seconds, int64_t ms, ClockShift *shift);

// Texts (texts.cpp).
const char *text_in_progress();
const char *text_aborted();
const char *text_offset_too_large();
void format_forced(const SYSTEMTIME &before, const SYSTEMTIME &after, char *buf, size_t size);
// Why a shift set nothing: the platform's refusal, or no calendar time.
void format_not_shifted(ShiftOutcome outcome, int32_t error, char *buf, size_t size);
void append_before_adjust(const SYSTEMTIME &now, const SYSTEMTIME &set, char *buf, size_t size);
void format_init_failure(int32_t code, char *buf, size_t size);

#endif
