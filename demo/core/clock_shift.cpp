// Moving the system clock: the synchronisation to a server and the two
// "Force time" buttons share one computation.
#include <algorithm>

#include "demo/core/demo_core.h"
#include "demo/core/demo_internal.h"

namespace {

// Far beyond the calendar's 1970..3000 (about 2^35 s) either way, yet far
// from the ends of 64 bits: a shift clamped to it lands just as far outside
// the calendar, and the sums below cannot overflow.
constexpr int64_t SHIFT_LIMIT = int64_t{1} << 40;

int64_t clamped(int64_t value) { return std::clamp(value, -SHIFT_LIMIT, SHIFT_LIMIT); }

} // namespace

ShiftOutcome shift_clock(int64_t seconds, int64_t ms, ClockShift *shift)
{
    plat_get_system_time(&shift->now);
    // The seconds come from the same reading as `now`: a second reading of
    // the clock could fall into the next second and move the clock one
    // second too far. force_time is public, so any 64-bit value reaches here.
    int64_t s = clamped(seconds);
    int64_t sum = shift->now.wMilliseconds + clamped(ms);
    // One carry or one borrow, no more: a typed shift of 1000 ms or more
    // beyond that leaves milliseconds that the platform refuses.
    if (sum >= 1000) {
        sum -= 1000;
        s += 1;
    } else if (sum < 0) {
        sum += 1000;
        s -= 1;
    }
    const int64_t t = plat_systemtime_to_time64(&shift->now) + s;
    if (!plat_time64_to_systemtime(t, &shift->set))
        return ShiftOutcome::OutOfRange;
    // Milliseconds outside 0..999 are handed over as they are, for the
    // platform to refuse; one too large for 16 bits becomes 65535, never
    // wrapping round into 0..999 and so setting a time nobody asked for.
    shift->set.wMilliseconds = sum >= 0 && sum <= UINT16_MAX ? static_cast<uint16_t>(sum) : UINT16_MAX;
    shift->error = 0;
    return plat_set_system_time(&shift->set, &shift->error) ? ShiftOutcome::Set : ShiftOutcome::Refused;
}

extern "C" void force_time(int64_t seconds, int64_t ms)
{
    ClockShift shift;
    char text[256] = ""; // room for a long system error text, cut if need be
    const ShiftOutcome outcome = shift_clock(seconds, ms, &shift);
    if (outcome == ShiftOutcome::Set) {
        SYSTEMTIME after{};
        plat_get_system_time(&after);
        format_forced(shift.now, after, text, sizeof text);
    } else {
        format_not_shifted(outcome, shift.error, text, sizeof text);
    }
    // The colour stays: it belongs to the last request.
    show_status_text(text);
}
