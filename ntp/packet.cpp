// The NTP packet codec: the client request and the checks and evaluation of a
// server's reply. Bytes and values in, values out: the clock reading T4 is
// taken by the caller when the reply is read, and handed in.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |LI | VN  |Mode |    Stratum    |     Poll      |   Precision   |  0
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                          Root delay                           |  4
//  |                       Root dispersion                         |  8
//  |                     Reference identifier                      | 12
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 Reference timestamp (64 bits)                 | 16
//  |                 Originate timestamp (64 bits)                 | 24  echo of our transmit
//  |                  Receive timestamp (64 bits)                  | 32  T2
//  |                  Transmit timestamp (64 bits)                 | 40  T3
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Every field is big-endian; a timestamp is 32 bits of seconds since 1900
// and 32 bits of fraction.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"

namespace {

// Leap indicator 0, version 1, mode 3 (client). Servers answer a request of
// any version in their own, so a reply of version 1 to 4 is taken.
constexpr uint8_t NTP_REQUEST_HEADER = 0x0B;

constexpr uint8_t NTP_LI_ALARM = 3;    // the server's clock is not synchronised
constexpr uint8_t NTP_MODE_SERVER = 4;
constexpr uint8_t NTP_STRATUM_KISS = 0; // RFC 4330: "unspecified or invalid", the kiss code in the reference id
constexpr uint8_t NTP_STRATUM_MAX = 15; // 16 and above: unsynchronised
constexpr uint8_t NTP_VERSION_MIN = 1;
constexpr uint8_t NTP_VERSION_MAX = 4;

bool version_known(const NtpHeaderInfo &info)
{
    return info.vn >= NTP_VERSION_MIN && info.vn <= NTP_VERSION_MAX;
}

// NTP short format (RFC 5905 section 6): 16 bits of seconds, 16 of fraction.
double short_to_seconds(uint32_t value) { return static_cast<double>(value) / 65536.0; }

} // namespace

NtpHeaderInfo ntp_decode_header(const uint8_t *packet)
{
    const uint32_t w = ntp_load_be32(packet);
    NtpHeaderInfo info;
    info.li = static_cast<uint8_t>((w >> 30) & 3);
    info.vn = static_cast<uint8_t>((w >> 27) & 7);
    info.mode = static_cast<uint8_t>((w >> 24) & 7);
    info.stratum = static_cast<uint8_t>((w >> 16) & 0xFF);
    info.poll = static_cast<uint8_t>((w >> 8) & 0xFF);
    info.precision = static_cast<uint8_t>(w & 0xFF);
    return info;
}

void ntp_build_request(uint8_t packet[NTP_PACKET_SIZE], uint64_t transmit_value)
{
    std::memset(packet, 0, NTP_PACKET_SIZE);
    packet[0] = NTP_REQUEST_HEADER;
    // Not the clock but a random value from the caller: the server copies it
    // into the reply's originate timestamp, so a reply that does not carry it
    // was not sent in answer to us, and an off-path sender cannot guess it.
    // It also keeps the send time off the wire.
    ntp_store_be64(packet + NTP_OFFSET_TRANSMIT, transmit_value);
}

void ntp_split_offset(double offset, int32_t *seconds, int32_t *ms)
{
    // Plain arithmetic in place of modf and round: this is the one place the
    // library would need libm for, and loading it costs a program that
    // makes one request more time than the request itself.
    // A double of magnitude 2^52 or more has no fraction; below that, the
    // truncation fits int64_t and x - trunc(x) is exact.
    double intpart = offset;
    double frac = 0.0;
    if (offset > -4503599627370496.0 && offset < 4503599627370496.0) {
        intpart = static_cast<double>(static_cast<int64_t>(offset));
        frac = offset - intpart;
    }
    // Converting a double outside the int32 range is undefined behaviour.
    // Clocks 68 years apart saturate instead, and callers that act on the
    // offset refuse INT32_MAX and INT32_MIN as out of range. -2^31 itself
    // would fit, but it is as far out as +2^31, so it is marked the same way.
    if (intpart >= 2147483648.0)
        *seconds = INT32_MAX;
    else if (intpart <= -2147483648.0)
        *seconds = INT32_MIN;
    else
        *seconds = static_cast<int32_t>(intpart);
    // Halves go away from zero. |frac| < 1, so the result lies in
    // -1000..1000; 1000 is kept rather than carried into the seconds.
    const double scaled = frac * 1000.0;
    int32_t rounded = static_cast<int32_t>(scaled);
    const double rest = scaled - rounded; // exact
    if (rest >= 0.5)
        ++rounded;
    else if (rest <= -0.5)
        --rounded;
    *ms = rounded;
}

double ntp_root_distance_of(uint32_t root_delay, uint32_t root_dispersion)
{
    return short_to_seconds(root_delay) / 2.0 + short_to_seconds(root_dispersion);
}

bool ntp_is_kiss(const uint8_t *data, int32_t length)
{
    if (length != NTP_PACKET_SIZE)
        return false;
    const NtpHeaderInfo info = ntp_decode_header(data);
    return info.mode == NTP_MODE_SERVER && version_known(info) && info.stratum == NTP_STRATUM_KISS;
}

int32_t ntp_evaluate_reply(const uint8_t *data, int32_t length, const NtpClockReading *t4_reading, NtpResult *result)
{
    assert(data != nullptr && t4_reading != nullptr && result != nullptr);

    // The checks run in this order and the first that fails decides the code.
    // None writes to result.
    if (length != NTP_PACKET_SIZE) return NTP_ERR_REPLY_LENGTH;          // truncated datagrams, extension fields, MACs
    const NtpHeaderInfo info = ntp_decode_header(data);
    // A server reply of stratum 0 is a kiss-o'-death: the server sends us away
    // (DENY, RSTR) or asks us to slow down (RATE). ntpd sets leap 3 in it, so
    // it is recognised before the leap indicator is looked at.
    if (ntp_is_kiss(data, length)) return NTP_ERR_KISS_OF_DEATH;
    if (info.li == NTP_LI_ALARM) return NTP_ERR_NOT_SYNCHRONISED;         // a server that says its clock is unsynchronised
    if (info.mode != NTP_MODE_SERVER) return NTP_ERR_INVALID_MODE;        // broadcasts, symmetric peers, reflected requests
    if (!version_known(info)) return NTP_ERR_UNSUPPORTED_VERSION;         // a layout we cannot read (0, 5..7)
    if (info.stratum > NTP_STRATUM_MAX) return NTP_ERR_NOT_SYNCHRONISED;  // a server without a working reference (16+);
                                                                          // stratum 0 was a kiss above
    if (ntp_load_be32(data + NTP_OFFSET_TRANSMIT) == 0) return NTP_ERR_NOT_SYNCHRONISED; // a clock never set
    const uint32_t root_delay = ntp_load_be32(data + NTP_OFFSET_ROOT_DELAY);
    const uint32_t root_dispersion = ntp_load_be32(data + NTP_OFFSET_ROOT_DISPERSION);
    // A server that is not sure of its own time within 16 s has none to give:
    // believed, it would set the clock by a guess.
    if (ntp_root_distance_of(root_delay, root_dispersion) > NTP_MAX_ROOT_DISTANCE) return NTP_ERR_TOO_UNCERTAIN;

    const NtpTimestamp t4 = t4_reading->stamp;
    const NtpTimestamp t3 = ntp_read_timestamp(data + NTP_OFFSET_TRANSMIT);
    NtpTimestamp t2 = ntp_read_timestamp(data + NTP_OFFSET_RECEIVE);
    // Some servers leave the receive timestamp empty; the transmit time is the
    // nearest stand-in. Only the all-zero value counts as empty.
    if (t2 == 0)
        t2 = t3;

    // Clock offset = ((T2 - T1) + (T3 - T4)) / 2: the mean of the two one-way
    // differences, exact when the path is symmetric. Round-trip delay =
    // (T4 - T1) - (T3 - T2): the time on the wire, without the server's own;
    // an asymmetric path can move the offset by up to half of it.
    const double d1 = ntp_timestamp_diff(t2, result->t1);
    const double d2 = ntp_timestamp_diff(t3, t4);
    const double offset = (d1 + d2) / 2.0;
    const double delay = ntp_timestamp_diff(t4, result->t1) - ntp_timestamp_diff(t3, t2);

    result->t2 = t2;
    result->t3 = t3;
    result->t4 = t4;
    ntp_split_offset(offset, &result->offset_seconds, &result->offset_ms);
    result->t4_time = t4_reading->time;
    ntp_timestamp_to_systemtime(t3, &result->t3_time);
    ntp_timestamp_to_systemtime(t2, &result->t2_time);

    result->offset = offset;
    result->delay = delay;
    result->leap = info.li;
    result->version = info.vn;
    result->stratum = info.stratum;
    result->poll = static_cast<int8_t>(info.poll);
    result->precision = static_cast<int8_t>(info.precision);
    result->reference_id = ntp_load_be32(data + NTP_OFFSET_REFERENCE_ID);
    result->root_delay = short_to_seconds(root_delay);
    result->root_dispersion = short_to_seconds(root_dispersion);
    result->reference_time = ntp_read_timestamp(data + NTP_OFFSET_REFERENCE);
    return NTP_SUCCESS;
}
