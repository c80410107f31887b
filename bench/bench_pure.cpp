// The engine's pure functions under Google Benchmark: timestamp and calendar
// conversions, the clock reading that T1 and T4 take, building a request and
// evaluating a reply. They run once per request; these figures show they
// are a small part of one (microseconds of loopback round trip).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"

namespace {

// Every field but the day of the week is set, so the conversions below get a full date with
// milliseconds; all callers share this one instant.
SYSTEMTIME sample_time()
{
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 15;
    st.wHour = 8;
    st.wMinute = 30;
    st.wSecond = 56;
    st.wMilliseconds = 500;
    return st;
}

void SystemtimeToTimestamp(benchmark::State &state)
{
    SYSTEMTIME st = sample_time();
    NtpTimestamp ts = 0;
    for (auto _ : state) {
        // Passing st through DoNotOptimize on each turn stops the compiler from treating the
        // conversion as loop-invariant and running it once; the second call keeps ts from being
        // discarded.
        benchmark::DoNotOptimize(st);
        ntp_systemtime_to_timestamp(&st, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(SystemtimeToTimestamp);

void ClockToTimestamp(benchmark::State &state)
{
    SYSTEMTIME st = sample_time();
    uint32_t ns = 123456;
    NtpTimestamp ts = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ns);
        ntp_clock_to_timestamp(&st, ns, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(ClockToTimestamp);

void TimestampToSystemtime(benchmark::State &state)
{
    NtpTimestamp ts = 0xEDB4D1F880000000ull;
    SYSTEMTIME st{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ts);
        ntp_timestamp_to_systemtime(ts, &st);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(TimestampToSystemtime);

void TimestampDiff(benchmark::State &state)
{
    NtpTimestamp a = 0xEDB4D1F880000000ull, b = 0xEDB4D1F7C0000000ull;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(ntp_timestamp_diff(a, b));
    }
}
BENCHMARK(TimestampDiff);

void ReadClock(benchmark::State &state)
{
    // Only the clock read is timed here, with no conversion around it.
    for (auto _ : state)
        benchmark::DoNotOptimize(ntp_read_clock());
}
BENCHMARK(ReadClock);

void BuildRequest(benchmark::State &state)
{
    // The packet buffer is reused on every turn, so only ntp_build_request's own writes are timed.
    std::array<uint8_t, NTP_PACKET_SIZE> packet{};
    uint64_t value = 0x0123456789ABCDEFull;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        ntp_build_request(packet.data(), value);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BuildRequest);

void EvaluateReply(benchmark::State &state)
{
    std::array<uint8_t, NTP_PACKET_SIZE> reply{};
    reply[0] = 0x24; // leap 0, version 4, server
    reply[1] = 2;
    // Both stamps are stored big-endian at their wire offsets, with the transmit stamp a little
    // above the receive stamp.
    ntp_store_be64(reply.data() + NTP_OFFSET_RECEIVE, 0xEDB4D1F880000000ull);
    ntp_store_be64(reply.data() + NTP_OFFSET_TRANSMIT, 0xEDB4D1F880100000ull);
    NtpResult result{};
    result.t1_time = sample_time();
    // T1 comes from the shared sample instant, and T4 from the same instant with wMilliseconds one
    // higher plus 250000 passed as the extra part.
    ntp_systemtime_to_timestamp(&result.t1_time, &result.t1);
    NtpClockReading t4{};
    t4.time = sample_time();
    t4.time.wMilliseconds = 501;
    ntp_clock_to_timestamp(&t4.time, 250000, &t4.stamp);
    // Every turn evaluates the identical reply against the same T4 and the same result record.
    for (auto _ : state) {
        benchmark::DoNotOptimize(reply);
        benchmark::DoNotOptimize(ntp_evaluate_reply(reply.data(), NTP_PACKET_SIZE, &t4, &result));
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(EvaluateReply);

void DayNumberRoundTrip(benchmark::State &state)
{
    // The round trip writes year, month and day back, so each turn starts from the date the
    // previous turn produced.
    uint16_t year = 2026, month = 12, day = 15;
    for (auto _ : state) {
        benchmark::DoNotOptimize(year);
        const int32_t jdn = ntp_day_number(year, month, day);
        ntp_date_from_day(jdn, &year, &month, &day);
        benchmark::DoNotOptimize(day);
    }
}
BENCHMARK(DayNumberRoundTrip);

} // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
