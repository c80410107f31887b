// The engine's private operations: timestamp and calendar arithmetic, the
// packet codec, and the two functions handed to the socket layer. Reachable
// from the tests; not installed.
#ifndef VELNAR_NTP_INTERNAL_H
#define VELNAR_NTP_INTERNAL_H

#include <array>
#include <cstdint>
#include <cstdio>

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

// Byte offsets of the packet's fields after the first word; timestamps are
// seconds, then fraction.
inline constexpr int NTP_OFFSET_ROOT_DELAY = 4;
inline constexpr int NTP_OFFSET_ROOT_DISPERSION = 8;
inline constexpr int NTP_OFFSET_REFERENCE_ID = 12;
inline constexpr int NTP_OFFSET_REFERENCE = 16;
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
// reply was read. Returns NTP_SUCCESS with result completed (all but t1,
// t1_time and server_address, which the request wrote), or the code of the
// first check that fails (10 to 15) with result untouched:
//   length 48                      NTP_ERR_REPLY_LENGTH
//   not a kiss (see ntp_is_kiss)   NTP_ERR_KISS_OF_DEATH
//   leap indicator not 3           NTP_ERR_NOT_SYNCHRONISED
//   mode 4                         NTP_ERR_INVALID_MODE
//   version 1..4                   NTP_ERR_UNSUPPORTED_VERSION
//   stratum 1..15                  NTP_ERR_NOT_SYNCHRONISED
//   transmit seconds not 0         NTP_ERR_NOT_SYNCHRONISED
//   root distance at most 16 s     NTP_ERR_TOO_UNCERTAIN
int32_t ntp_evaluate_reply(const uint8_t *data, int32_t length, const NtpClockReading *t4, NtpResult *result);

// A kiss-o'-death: 48 bytes, mode 4 (server), version 1..4 and stratum 0.
// Its kiss code is the reference id (bytes 12-15).
bool ntp_is_kiss(const uint8_t *data, int32_t length);

// root delay / 2 + root dispersion in seconds, from the two fields as sent.
double ntp_root_distance_of(uint32_t root_delay, uint32_t root_dispersion);

// An address text into a fixed buffer: cut if need be, always terminated.
inline void ntp_copy_address(char (&to)[NTP_ADDRESS_TEXT_SIZE], const char *from)
{
    std::snprintf(to, sizeof to, "%s", from);
}

// Kiss-o'-Death (RFC 5905 section 7.4): what each server address said,
// keyed by its text, so that an IPv6 address is just a longer text.
struct NtpKissEntry {
    char address[NTP_ADDRESS_TEXT_SIZE]; // "": a free entry
    uint32_t denied_by;                  // DENY or RSTR: no request until ntp_shutdown; 0: none
    int32_t backoff_seconds;             // the last RATE back-off; 0: no RATE yet
    uint64_t backoff_until;              // monotonic ms: no request before this
    uint64_t last_kiss;                  // monotonic ms of its last kiss
};

// Bounded, so that a program that asks many servers cannot grow it. A new
// address takes a free entry, else the oldest that no longer refuses
// anything, else the oldest of all.
struct NtpKissTable {
    std::array<NtpKissEntry, NTP_KISS_TABLE_SIZE> entries;
};

// Kiss codes as the reference id carries them, the first letter on top.
constexpr uint32_t ntp_kiss_code(const char (&letters)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 8 | static_cast<uint8_t>(letters[3]);
}
inline constexpr uint32_t NTP_KISS_DENY = ntp_kiss_code("DENY"); // access denied
inline constexpr uint32_t NTP_KISS_RSTR = ntp_kiss_code("RSTR"); // access denied by the server's restrictions
inline constexpr uint32_t NTP_KISS_RATE = ntp_kiss_code("RATE"); // too many requests: slow down

// A kiss with this code came from address at now (monotonic ms). DENY and
// RSTR refuse the address from now on; RATE refuses it for a back-off that
// starts at NTP_KISS_BACKOFF_FIRST and doubles with each RATE, up to
// NTP_KISS_BACKOFF_MAX; other codes change nothing. *kiss says what the kiss
// was (seconds_left: the back-off just begun).
void ntp_kiss_note(NtpKissTable *table, const char *address, uint32_t code, uint64_t now, NtpKissInfo *kiss);

// NTP_ERR_KISS_DENIED or NTP_ERR_KISS_RATE, with *kiss saying why, when a
// request to address must not go out at now; otherwise NTP_SUCCESS with
// *kiss untouched.
int32_t ntp_kiss_refusal(const NtpKissTable *table, const char *address, uint64_t now, NtpKissInfo *kiss);

// The running engine's kiss table, copied out and back in under its lock.
// ntp_shutdown forgets every kiss, but ntp_query_time runs an engine of its
// own for each call, and a caller may call it again at once: it keeps the
// table across its calls, so that a server that sent DENY is not asked again.
void ntp_kisses_save(NtpKissTable *table);
void ntp_kisses_restore(const NtpKissTable &table);

// The engine's side of the socket layer. ntp_init hands ntp_get_rx_buffer to
// sock_init as the buffer provider; ntp_request_time registers
// ntp_on_socket_event with each request's socket. Both run on the socket
// layer's data thread.
extern "C" void *ntp_get_rx_buffer(void *context, int32_t size);
extern "C" intptr_t ntp_on_socket_event(void *context, int32_t event, intptr_t length, intptr_t sender_port,
                                        intptr_t sender_address);

#endif
