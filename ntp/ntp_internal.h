// The engine's private operations: timestamp and calendar arithmetic, the
// packet codec, and the two functions handed to the socket layer. Reachable
// from the tests; not installed.
#ifndef VELNAR_NTP_INTERNAL_H
#define VELNAR_NTP_INTERNAL_H

#include <array>
#include <cstdint>

#include "ntp/ntp.h"

// Julian Day Number of 1900-01-01, the NTP epoch.
inline constexpr int32_t NTP_EPOCH_DAY = 2415021;

// Entry ms is ms * 2^32 / 1000 rounded to nearest. The fractional part of
// ms * 4294967.296 is a multiple of 1/125, so a tie never occurs.
inline constexpr std::array<uint32_t, 1000> ms_to_fraction_table = [] {
    std::array<uint32_t, 1000> table{};
    for (uint64_t ms = 0; ms < table.size(); ++ms)
        table[ms] = static_cast<uint32_t>(((ms << 32) + 500) / 1000);
    return table;
}();

// Byte order changes only here, at the edge of the wire: in memory every value
// is host order. Shifts, not casts or byte swaps, so the host's own order and
// the buffer's alignment never matter.
constexpr uint32_t ntp_load_be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

constexpr void ntp_store_be32(uint8_t *p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

constexpr void ntp_store_be64(uint8_t *p, uint64_t value)
{
    ntp_store_be32(p, static_cast<uint32_t>(value >> 32));
    ntp_store_be32(p + 4, static_cast<uint32_t>(value));
}

// Calendar and timestamp arithmetic.
void ntp_systemtime_to_timestamp(const SYSTEMTIME *st, NtpTimestamp *ts);
void ntp_timestamp_to_systemtime(NtpTimestamp ts, SYSTEMTIME *st);
NtpTimestamp ntp_read_timestamp(const uint8_t bytes[8]);
int32_t ntp_day_number(uint16_t year, uint16_t month, uint16_t day);
void ntp_date_from_day(int32_t day_number, uint16_t *year, uint16_t *month, uint16_t *day);
// The table entry for ms 0..999. The clock never reads 1000 or more, but the
// calendar form of a fraction can say 1000 (it is not carried); anything from
// 1000 up gives 0xFFFFFFFF, the fraction that reads back as 1000 ms.
uint32_t ntp_ms_to_fraction(uint16_t ms);
uint16_t ntp_fraction_to_ms(uint32_t fraction);
double ntp_fraction_to_seconds(uint32_t fraction);
constexpr uint32_t ntp_timestamp_seconds(NtpTimestamp ts) { return static_cast<uint32_t>(ts >> 32); }
constexpr uint32_t ntp_timestamp_fraction(NtpTimestamp ts) { return static_cast<uint32_t>(ts); }

// A clock reading with the part below the millisecond (nanoseconds,
// 0..999999) in the fraction; 0 gives the table's fraction, as above.
void ntp_clock_to_timestamp(const SYSTEMTIME *st, uint32_t sub_ms_ns, NtpTimestamp *ts);

// One reading of the platform's finest UTC clock: the calendar form to the
// millisecond, as results show it, and the timestamp with all the clock's
// precision, from which offsets are computed. Cutting the clock to the
// millisecond would bias every offset by half a millisecond (T1 and T4 both
// read early).
struct NtpClockReading {
    SYSTEMTIME time;
    NtpTimestamp stamp;
};
NtpClockReading ntp_read_clock();
// The same for a moment the system stamped with its real-time clock (a
// datagram's arrival), through the platform's seam: a test's fixed clock
// answers instead, as it does for ntp_read_clock.
NtpClockReading ntp_stamped_clock(int64_t unix_seconds, int32_t nanoseconds);

// Byte offsets of the packet's timestamp fields (seconds, then fraction).
inline constexpr int NTP_OFFSET_ORIGINATE = 24;
inline constexpr int NTP_OFFSET_RECEIVE = 32;
inline constexpr int NTP_OFFSET_TRANSMIT = 40;

// The reply's first word, decoded.
struct NtpHeaderInfo {
    uint8_t li;
    uint8_t vn;
    uint8_t mode;
    uint8_t stratum;
    uint8_t poll;
    uint8_t precision;
};

NtpHeaderInfo ntp_decode_header(const uint8_t *packet);

// Fills a 48-byte request: 0x0B (version 1, client mode), zeros, and
// transmit_value in the transmit timestamp, which the server echoes as the
// reply's originate timestamp.
void ntp_build_request(uint8_t packet[NTP_PACKET_SIZE], uint64_t transmit_value);

// Splits an offset in seconds into whole seconds and milliseconds of the same
// sign (modf; milliseconds rounded half away from zero, 1000 and -1000 kept,
// not carried). Offsets of 2^31 s or more either way do not fit: seconds then
// saturate at INT32_MAX or INT32_MIN, which callers read as out of range.
void ntp_split_offset(double offset, int32_t *seconds, int32_t *ms);

// Checks and evaluates a reply against result->t1 and t4, the clock when the
// reply was read. Returns NTP_SUCCESS with result completed, or
// NTP_ERR_REPLY_LENGTH / NTP_ERR_NOT_SYNCHRONISED / NTP_ERR_INVALID_MODE with
// result untouched.
int32_t ntp_evaluate_reply(const uint8_t *data, int32_t length, const NtpClockReading *t4, NtpResult *result);

// The engine's side of the socket layer. ntp_init hands ntp_get_rx_buffer to
// sock_init as the buffer provider; ntp_request_time registers
// ntp_on_socket_event with each request's socket. Both run on the socket
// layer's data thread.
extern "C" void *ntp_get_rx_buffer(void *context, int32_t size);
extern "C" intptr_t ntp_on_socket_event(void *context, int32_t event, intptr_t length, intptr_t sender_port,
                                        intptr_t sender_address);

#endif
