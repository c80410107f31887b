// Every text of the demo's own, in one place; the reports' texts are
// report/ntp_report.cpp's.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "demo/core/demo_core.h"
#include "demo/core/demo_internal.h"
#include "demo/core/demo_texts.h"
#include "report/text_format.h"

namespace {

// The status line.
constexpr const char *STATUS_IN_PROGRESS = "NTP REQUEST IN PROGRESS";
constexpr const char *STATUS_ABORTED = "NTP REQUEST ABORTED";
constexpr const char *STATUS_FORCED = "Force time: before %02d.%02d.%02d.%03d after %02d.%02d.%02d.%03d";
constexpr const char *STATUS_SET_FAILED = "SetSystemTime failed, error %d: %s";
constexpr const char *STATUS_OUT_OF_RANGE = "Clock not changed: the new time would lie before 1970 or after 3000";
constexpr const char *STATUS_OFFSET_TOO_LARGE = "Clock not changed: the server's offset is 68 years or more";

// The details box, after the report's lines.
constexpr const char *BEFORE_ADJUST = "Before adjust: %02d.%02d.%02d.%03d after adjust: %02d.%02d.%02d.%03d";

// The time goes on the first line. The day, the month's abbreviation and the year go on the second
// line, so the clock fills two rows.
constexpr const char *CLOCK = "%02d:%02d:%02d\n%02d %s %d";
constexpr char month_abbreviations[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Short enough lines for an 80-column terminal, but for the address line.
constexpr const char *ABOUT = "Demo application for the Velnar NTP source code library by Brenmoor Software.\n"
                              "Comes with full source code; a program receives the time from any NTP server.\n"
                              "Built-in Winsock and BSD socket interfaces; ports easily. Further information:\n"
                              PRODUCT_PAGE_ADDRESS " email: " MAKER_EMAIL;

constexpr const char *INIT_FAILURE = "Velnar NTP Initialisation failure code [%d]";

} // namespace

extern "C" void demo_format_clock(const SYSTEMTIME *local, char *buf, size_t size)
{
    // wMonth counts from 1, so subtracting 1 gives the table index. Month 3 becomes index 2, which
    // is "Mar". A month outside 1..12 prints an empty abbreviation instead of reading past the
    // table.
    text_format(buf, size, CLOCK, text_hour(*local), text_minute(*local), text_second(*local),
                static_cast<int>(local->wDay), month_abbreviation(local->wMonth - 1), static_cast<int>(local->wYear));
}

extern "C" const char *demo_about_text(void)
{
    return ABOUT;
}

extern "C" const char *month_abbreviation(int32_t index)
{
    // The bound is the table's size, 12. A negative index or one of 12 or more returns an empty
    // string, so callers always get a string they can print.
    if (index < 0 || index >= static_cast<int32_t>(std::size(month_abbreviations)))
        return "";
    return month_abbreviations[index];
}

const char *text_in_progress() { return STATUS_IN_PROGRESS; }
const char *text_aborted() { return STATUS_ABORTED; }
const char *text_offset_too_large() { return STATUS_OFFSET_TOO_LARGE; }

void format_forced(const SYSTEMTIME &before, const SYSTEMTIME &after, char *buf, size_t size)
{
    text_format(buf, size, STATUS_FORCED, text_hour(before), text_minute(before), text_second(before), text_ms(before),
                text_hour(after), text_minute(after), text_second(after), text_ms(after));
}

void format_not_shifted(ShiftOutcome outcome, int32_t error, char *buf, size_t size)
{
    // An out-of-range outcome ignores error. Every other outcome is reported as a SetSystemTime
    // failure, with the platform's text for the error code.
    if (outcome == ShiftOutcome::OutOfRange) {
        text_format(buf, size, "%s", STATUS_OUT_OF_RANGE);
        return;
    }
    char text[256];
    plat_error_text(error, text, sizeof text);
    text_format(buf, size, STATUS_SET_FAILED, static_cast<int>(error), text);
}

void append_before_adjust(const SYSTEMTIME &now, const SYSTEMTIME &set, char *buf, size_t size)
{
    // The new line goes after the text already in buf, so buf must hold a terminated string before
    // the call.
    const size_t used = std::strlen(buf);
    // The function returns when there is no room for one more character plus the terminator. For
    // example, with size 100 and 99 characters used, nothing is written.
    if (used + 1 >= size)
        return;
    text_format(buf + used, size - used, BEFORE_ADJUST, text_hour(now), text_minute(now), text_second(now),
                text_ms(now), text_hour(set), text_minute(set), text_second(set), text_ms(set));
}

void format_init_failure(int32_t code, char *buf, size_t size)
{
    // The cast matches the %d conversion in INIT_FAILURE.
    text_format(buf, size, INIT_FAILURE, static_cast<int>(code));
}
