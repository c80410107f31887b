// Every text of the demo's own, in one place; the reports' texts are
// report/ntp_report.cpp's.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "demo/core/demo_core.h"
#include "demo/core/demo_internal.h"
#include "demo/core/demo_texts.h"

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

constexpr const char *CLOCK = "%02d:%02d:%02d\n%02d %s %d";
constexpr char month_abbreviations[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Short enough lines for an 80-column terminal, but for the address line.
constexpr const char *ABOUT = "Demo application for the Velnar NTP source code library by Brenmoor Software.\n"
                              "Comes with full source code; a program receives the time from any NTP server.\n"
                              "Built-in Winsock and BSD socket interfaces; ports easily. Further information:\n"
                              PRODUCT_PAGE_ADDRESS " email: " MAKER_EMAIL;

constexpr const char *INIT_FAILURE = "Velnar NTP Initialisation failure code [%d]";

// snprintf that tolerates a missing buffer and always terminates. The
// attribute keeps the compiler checking each format against its arguments.
__attribute__((format(printf, 3, 4))) void format(char *buf, size_t size, const char *fmt, ...)
{
    if (buf == nullptr || size == 0)
        return;
    std::va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, size, fmt, args);
    va_end(args);
}

int h(const SYSTEMTIME &st) { return st.wHour; }
int m(const SYSTEMTIME &st) { return st.wMinute; }
int s(const SYSTEMTIME &st) { return st.wSecond; }
int ms(const SYSTEMTIME &st) { return st.wMilliseconds; }

} // namespace

extern "C" void demo_format_clock(const SYSTEMTIME *local, char *buf, size_t size)
{
    format(buf, size, CLOCK, h(*local), m(*local), s(*local), static_cast<int>(local->wDay),
           month_abbreviation(local->wMonth - 1), static_cast<int>(local->wYear));
}

extern "C" const char *demo_about_text(void)
{
    return ABOUT;
}

extern "C" const char *month_abbreviation(int32_t index)
{
    if (index < 0 || index >= static_cast<int32_t>(std::size(month_abbreviations)))
        return "";
    return month_abbreviations[index];
}

const char *text_in_progress() { return STATUS_IN_PROGRESS; }
const char *text_aborted() { return STATUS_ABORTED; }
const char *text_offset_too_large() { return STATUS_OFFSET_TOO_LARGE; }

void format_forced(const SYSTEMTIME &before, const SYSTEMTIME &after, char *buf, size_t size)
{
    format(buf, size, STATUS_FORCED, h(before), m(before), s(before), ms(before), h(after), m(after), s(after),
           ms(after));
}

void format_not_shifted(ShiftOutcome outcome, int32_t error, char *buf, size_t size)
{
    if (outcome == ShiftOutcome::OutOfRange) {
        format(buf, size, "%s", STATUS_OUT_OF_RANGE);
        return;
    }
    char text[256];
    plat_error_text(error, text, sizeof text);
    format(buf, size, STATUS_SET_FAILED, static_cast<int>(error), text);
}

void append_before_adjust(const SYSTEMTIME &now, const SYSTEMTIME &set, char *buf, size_t size)
{
    const size_t used = std::strlen(buf);
    if (used + 1 >= size)
        return;
    format(buf + used, size - used, BEFORE_ADJUST, h(now), m(now), s(now), ms(now), h(set), m(set), s(set), ms(set));
}

void format_init_failure(int32_t code, char *buf, size_t size)
{
    format(buf, size, INIT_FAILURE, static_cast<int>(code));
}
