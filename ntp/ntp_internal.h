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

// Calendar and timestamp arithmetic.
void ntp_systemtime_to_timestamp(const SYSTEMTIME *st, NtpTimestamp *ts);
void ntp_timestamp_to_systemtime(NtpTimestamp ts, SYSTEMTIME *st);
NtpTimestamp ntp_read_timestamp(const uint8_t bytes[8]);
int32_t ntp_day_number(uint16_t year, uint16_t month, uint16_t day);
void ntp_date_from_day(int32_t day_number, uint16_t *year, uint16_t *month, uint16_t *day);
uint32_t ntp_ms_to_fraction(uint16_t ms);
uint16_t ntp_fraction_to_ms(uint32_t fraction);
double ntp_fraction_to_seconds(uint32_t fraction);
constexpr uint32_t ntp_timestamp_seconds(NtpTimestamp ts) { return static_cast<uint32_t>(ts >> 32); }
constexpr uint32_t ntp_timestamp_fraction(NtpTimestamp ts) { return static_cast<uint32_t>(ts); }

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

// Checks and evaluates a reply against result->t1. Returns NTP_SUCCESS with
// result completed, or NTP_ERR_REPLY_LENGTH / NTP_ERR_NOT_SYNCHRONISED /
// NTP_ERR_INVALID_MODE with result untouched.
int32_t ntp_evaluate_reply(const uint8_t *data, int32_t length, NtpResult *result);

// The engine's side of the socket layer. ntp_init hands ntp_get_rx_buffer to
// sock_init as the buffer provider; ntp_request_time registers
// ntp_on_socket_event with each request's socket. Both run on the socket
// layer's data thread.
extern "C" void *ntp_get_rx_buffer(void *context, int32_t size);
extern "C" intptr_t ntp_on_socket_event(void *context, int32_t event, intptr_t length, intptr_t sender_port,
                                        intptr_t sender_address);

#endif
