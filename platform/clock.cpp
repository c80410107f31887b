// The clock seam shared by both back ends.
#include <atomic>

#include "platform/platform.h"
#include "platform/platform_private.h"

namespace {
std::atomic<PlatClockReader> clock_reader{nullptr};
}

extern "C" void plat_get_system_time(SYSTEMTIME *st)
{
    PlatClockReader reader = clock_reader.load(std::memory_order_acquire);
    if (reader != nullptr)
        reader(st);
    else
        plat_read_real_clock(st);
}

extern "C" PlatClockReader plat_set_clock_reader(PlatClockReader reader)
{
    return clock_reader.exchange(reader, std::memory_order_acq_rel);
}
