// The packet codec: the request's bytes, the header decode, the reply checks
// in their order, and the offset, with the client clock fixed by the fake
// clock so every offset is exact.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"
#include "support/fake_clock.h"

namespace {

constexpr NtpTimestamp ts(uint32_t seconds, uint32_t fraction)
{
    return static_cast<NtpTimestamp>(seconds) << 32 | fraction;
}

// Written byte by byte here rather than with the codec's own helpers, so a
// fault in those cannot hide behind itself.
void put_timestamp(uint8_t *p, NtpTimestamp t)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(t >> (56 - 8 * i));
}

NtpTimestamp stamp(const SYSTEMTIME &st)
{
    NtpTimestamp t = 0;
    ntp_systemtime_to_timestamp(&st, &t);
    return t;
}

// A server's reply, field by field; bytes() lays it out on the wire with a
// spare 49th byte so over-long datagrams need no other buffer.
struct Reply {
    uint8_t li = 0, vn = 4, mode = 4, stratum = 2, poll = 6, precision = 0xEC;
    // 0.5 s and 1/256 s in NTP's 16.16 short format; every byte differs, so a
    // field read from the wrong offset or in the wrong order shows.
    uint32_t root_delay = 0x00008000, root_dispersion = 0x00000100;
    uint32_t reference_id = 0xC0000201; // 192.0.2.1
    NtpTimestamp reference = 0xD6790000'12345678, receive = 0, transmit = 0;

    std::array<uint8_t, NTP_PACKET_SIZE + 1> bytes() const
    {
        std::array<uint8_t, NTP_PACKET_SIZE + 1> b{};
        b[0] = static_cast<uint8_t>(li << 6 | vn << 3 | mode);
        b[1] = stratum;
        b[2] = poll;
        b[3] = precision;
        const uint32_t words[] = {root_delay, root_dispersion, reference_id};
        for (int w = 0; w < 3; ++w)
            for (int i = 0; i < 4; ++i)
                b[4 + 4 * w + i] = static_cast<uint8_t>(words[w] >> (24 - 8 * i));
        put_timestamp(&b[16], reference);
        // The originate timestamp is the engine's to match, never the
        // evaluation's: noise.
        for (int i = 24; i < 32; ++i)
            b[i] = static_cast<uint8_t>(0x5A + i);
        put_timestamp(&b[32], receive);
        put_timestamp(&b[40], transmit);
        b[48] = 0x77;
        return b;
    }
};

// The engine's side of an exchange: T1 read from the clock just before the
// request goes out, T4 queued for the reading taken when the reply is read.
void request_sent(FakeClock &clock, const SYSTEMTIME &t1_time, const SYSTEMTIME &t4_time, NtpResult *result)
{
    clock.set(t1_time);
    clock.push(t4_time);
    const NtpClockReading t1 = ntp_read_clock();
    result->t1_time = t1.time;
    result->t1 = t1.stamp;
}

int32_t evaluate(const Reply &reply, NtpResult *result, int32_t length = NTP_PACKET_SIZE)
{
    const auto bytes = reply.bytes();
    const NtpClockReading t4 = ntp_read_clock();
    return ntp_evaluate_reply(bytes.data(), length, &t4, result);
}

const SYSTEMTIME T1_TIME = FakeClock::make(2014, 1, 9, 11, 30, 56, 0);
const SYSTEMTIME T4_TIME = FakeClock::make(2014, 1, 9, 11, 30, 56, 200);

std::string show(const SYSTEMTIME &st)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u (dow %u) %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay,
                  st.wDayOfWeek, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

} // namespace

TEST(Request, HeaderZerosAndTransmitValueBigEndian)
{
    std::array<uint8_t, NTP_PACKET_SIZE> packet;
    packet.fill(0xFF);
    ntp_build_request(packet.data(), 0x0123456789ABCDEFull);

    std::array<uint8_t, NTP_PACKET_SIZE> expected{};
    expected[0] = 0x0B;
    const uint8_t value[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::memcpy(&expected[40], value, sizeof value);
    EXPECT_EQ(packet, expected);

    const NtpHeaderInfo info = ntp_decode_header(packet.data());
    EXPECT_EQ(info.li, 0);
    EXPECT_EQ(info.vn, 1) << "the request always carries version 1";
    EXPECT_EQ(info.mode, 3);
}

// Every leap/version/mode combination, with poll and precision bytes that
// have their top bits set: a wrong mask or shift in any field shows here.
TEST(Header, DecodesEveryFieldOfTheFirstWord)
{
    for (int li = 0; li < 4; ++li) {
        for (int vn = 0; vn < 8; ++vn) {
            for (int mode = 0; mode < 8; ++mode) {
                const uint8_t word[4] = {static_cast<uint8_t>(li << 6 | vn << 3 | mode), 0xF1, 0x8A, 0xEC};
                const NtpHeaderInfo info = ntp_decode_header(word);
                SCOPED_TRACE(testing::Message() << "li " << li << " vn " << vn << " mode " << mode);
                EXPECT_EQ(info.li, li);
                EXPECT_EQ(info.vn, vn);
                EXPECT_EQ(info.mode, mode);
                EXPECT_EQ(info.stratum, 0xF1);
                EXPECT_EQ(info.poll, 0x8A);
                EXPECT_EQ(info.precision, 0xEC);
            }
        }
    }
}

// One table of crafted replies. Refused replies must leave the result as it
// was, to the byte, and must not read the clock; accepted ones get t2 as the
// row says.
TEST(Reply, RepliesAndTheirCodes)
{
    const NtpTimestamp t2 = ts(3598255856u, 0x19999999);
    const NtpTimestamp t3 = ts(3598255856u, 0x33333333);
    struct Case {
        const char *what;
        std::function<void(Reply &)> craft;
        int32_t length;
        int32_t code;
        std::optional<NtpTimestamp> t2; // for accepted replies
    };
    auto nothing = [](Reply &) {};
    const std::vector<Case> cases = {
        {"well-formed", nothing, 48, NTP_SUCCESS, t2},
        {"47 bytes", nothing, 47, NTP_ERR_REPLY_LENGTH, {}},
        {"49 bytes, first 48 valid", nothing, 49, NTP_ERR_REPLY_LENGTH, {}},
        {"empty", nothing, 0, NTP_ERR_REPLY_LENGTH, {}},
        {"negative length", nothing, -1, NTP_ERR_REPLY_LENGTH, {}},
        {"length checked first", [](Reply &r) { r.li = 3; r.mode = 5; }, 47, NTP_ERR_REPLY_LENGTH, {}},
        {"LI 3", [](Reply &r) { r.li = 3; }, 48, NTP_ERR_NOT_SYNCHRONISED, {}},
        {"LI 3 is tested before mode 3", [](Reply &r) { r.li = 3; r.mode = 3; }, 48, NTP_ERR_NOT_SYNCHRONISED, {}},
        {"LI 1 (leap second ahead)", [](Reply &r) { r.li = 1; }, 48, NTP_SUCCESS, t2},
        {"LI 2 (leap second removed)", [](Reply &r) { r.li = 2; }, 48, NTP_SUCCESS, t2},
        {"mode 0", [](Reply &r) { r.mode = 0; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"mode 1 (symmetric active)", [](Reply &r) { r.mode = 1; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"mode 2 (symmetric passive)", [](Reply &r) { r.mode = 2; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"mode 3 (our request reflected)", [](Reply &r) { r.mode = 3; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"mode 5 (broadcast)", [](Reply &r) { r.mode = 5; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"mode 6", [](Reply &r) { r.mode = 6; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"mode 7", [](Reply &r) { r.mode = 7; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"mode tested before stratum", [](Reply &r) { r.mode = 5; r.stratum = 0; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"stratum 0: a kiss-o'-death", [](Reply &r) { r.stratum = 0; }, 48, NTP_ERR_KISS_OF_DEATH, {}},
        {"a kiss with LI 3, as ntpd sends it", [](Reply &r) { r.stratum = 0; r.li = 3; }, 48,
         NTP_ERR_KISS_OF_DEATH, {}},
        {"a kiss needs no transmit time", [](Reply &r) { r.stratum = 0; r.transmit = 0; }, 48,
         NTP_ERR_KISS_OF_DEATH, {}},
        {"a kiss is 48 bytes too", [](Reply &r) { r.stratum = 0; }, 49, NTP_ERR_REPLY_LENGTH, {}},
        {"stratum 0 in client mode is no kiss", [](Reply &r) { r.stratum = 0; r.mode = 3; }, 48,
         NTP_ERR_INVALID_MODE, {}},
        {"stratum 0 of version 0 is no kiss", [](Reply &r) { r.stratum = 0; r.vn = 0; }, 48,
         NTP_ERR_UNSUPPORTED_VERSION, {}},
        {"stratum 0 of version 5 with LI 3 is no kiss", [](Reply &r) { r.stratum = 0; r.vn = 5; r.li = 3; }, 48,
         NTP_ERR_NOT_SYNCHRONISED, {}},
        {"stratum 1", [](Reply &r) { r.stratum = 1; }, 48, NTP_SUCCESS, t2},
        {"stratum 15", [](Reply &r) { r.stratum = 15; }, 48, NTP_SUCCESS, t2},
        {"stratum 16", [](Reply &r) { r.stratum = 16; }, 48, NTP_ERR_NOT_SYNCHRONISED, {}},
        {"stratum 255", [](Reply &r) { r.stratum = 255; }, 48, NTP_ERR_NOT_SYNCHRONISED, {}},
        {"transmit seconds 0, fraction not",
         [](Reply &r) { r.transmit = ts(0, 0x80000000); }, 48, NTP_ERR_NOT_SYNCHRONISED, {}},
        {"transmit fraction 0", [](Reply &r) { r.transmit = ts(3598255856u, 0); }, 48, NTP_SUCCESS, t2},
        {"receive all zero takes T3", [](Reply &r) { r.receive = 0; }, 48, NTP_SUCCESS, t3},
        {"receive seconds 0 keeps its fraction",
         [](Reply &r) { r.receive = ts(0, 0x00000001); }, 48, NTP_SUCCESS, ts(0, 1)},
        {"version 0", [](Reply &r) { r.vn = 0; }, 48, NTP_ERR_UNSUPPORTED_VERSION, {}},
        {"version 1", [](Reply &r) { r.vn = 1; }, 48, NTP_SUCCESS, t2},
        {"version 2", [](Reply &r) { r.vn = 2; }, 48, NTP_SUCCESS, t2},
        {"version 3", [](Reply &r) { r.vn = 3; }, 48, NTP_SUCCESS, t2},
        {"version 5", [](Reply &r) { r.vn = 5; }, 48, NTP_ERR_UNSUPPORTED_VERSION, {}},
        {"version 6", [](Reply &r) { r.vn = 6; }, 48, NTP_ERR_UNSUPPORTED_VERSION, {}},
        {"version 7", [](Reply &r) { r.vn = 7; }, 48, NTP_ERR_UNSUPPORTED_VERSION, {}},
        {"mode tested before version", [](Reply &r) { r.vn = 0; r.mode = 3; }, 48, NTP_ERR_INVALID_MODE, {}},
        {"version tested before stratum", [](Reply &r) { r.vn = 7; r.stratum = 16; }, 48,
         NTP_ERR_UNSUPPORTED_VERSION, {}},
        {"poll and precision ignored", [](Reply &r) { r.poll = 0xFF; r.precision = 0x80; }, 48, NTP_SUCCESS, t2},
        // Root distance = root delay / 2 + root dispersion, at most 16 s.
        {"root dispersion 16 s", [](Reply &r) { r.root_delay = 0; r.root_dispersion = 0x00100000; }, 48,
         NTP_SUCCESS, t2},
        {"root dispersion 16 s and 2^-16", [](Reply &r) { r.root_delay = 0; r.root_dispersion = 0x00100001; }, 48,
         NTP_ERR_TOO_UNCERTAIN, {}},
        {"root delay 32 s", [](Reply &r) { r.root_delay = 0x00200000; r.root_dispersion = 0; }, 48, NTP_SUCCESS, t2},
        {"root delay 32 s and 2^-15", [](Reply &r) { r.root_delay = 0x00200002; r.root_dispersion = 0; }, 48,
         NTP_ERR_TOO_UNCERTAIN, {}},
        {"both halves: 8 s + 8 s", [](Reply &r) { r.root_delay = 0x00100000; r.root_dispersion = 0x00080000; }, 48,
         NTP_SUCCESS, t2},
        {"both halves: 8 s + 8 s and 2^-16", [](Reply &r) { r.root_delay = 0x00100000; r.root_dispersion = 0x00080001; },
         48, NTP_ERR_TOO_UNCERTAIN, {}},
        {"largest fields, read unsigned", [](Reply &r) { r.root_delay = r.root_dispersion = 0xFFFFFFFF; }, 48,
         NTP_ERR_TOO_UNCERTAIN, {}},
        {"the server's clock tested before its distance",
         [](Reply &r) { r.transmit = 0; r.root_dispersion = 0xFFFFFFFF; }, 48, NTP_ERR_NOT_SYNCHRONISED, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        NtpResult result;
        std::memset(&result, 0xA5, sizeof result); // a previous reply's leftovers
        request_sent(clock, T1_TIME, T4_TIME, &result);
        NtpResult before;
        std::memcpy(&before, &result, sizeof result);

        Reply reply;
        reply.receive = t2;
        reply.transmit = t3;
        c.craft(reply);
        ASSERT_EQ(evaluate(reply, &result, c.length), c.code);

        if (c.code != NTP_SUCCESS) {
            EXPECT_EQ(std::memcmp(&before, &result, sizeof result), 0) << "a refused reply changed the result";
            continue;
        }
        EXPECT_EQ(result.t1, before.t1);
        EXPECT_EQ(std::memcmp(&result.t1_time, &before.t1_time, sizeof result.t1_time), 0);
        EXPECT_EQ(result.t2, *c.t2);
        EXPECT_EQ(result.t3, reply.transmit);
        EXPECT_EQ(result.t4, stamp(T4_TIME));
    }
}

// Identical clocks, 100 ms each way and 50 ms in the server: T2 = T1 + 0.1 s,
// T3 = T2 + 0.05 s, T4 = T3 + 0.1 s. Checks every field the evaluation writes.
TEST(Reply, SymmetricPathWithEqualClocksGivesZeroOffset)
{
    FakeClock clock;
    NtpResult result{};
    const SYSTEMTIME t4_time = FakeClock::make(2014, 1, 9, 11, 30, 56, 250);
    request_sent(clock, T1_TIME, t4_time, &result);
    Reply reply;
    reply.receive = stamp(FakeClock::make(2014, 1, 9, 11, 30, 56, 100));
    reply.transmit = stamp(FakeClock::make(2014, 1, 9, 11, 30, 56, 150));

    ASSERT_EQ(evaluate(reply, &result), NTP_SUCCESS);
    EXPECT_EQ(result.offset_seconds, 0);
    EXPECT_EQ(result.offset_ms, 0);
    EXPECT_EQ(result.t1, ts(3598255856u, 0));
    EXPECT_EQ(result.t2, ts(3598255856u, ms_to_fraction_table[100]));
    EXPECT_EQ(result.t3, ts(3598255856u, ms_to_fraction_table[150]));
    EXPECT_EQ(result.t4, ts(3598255856u, ms_to_fraction_table[250]));
    EXPECT_EQ(show(result.t2_time), "2014-01-09 (dow 4) 11:30:56.100");
    EXPECT_EQ(show(result.t3_time), "2014-01-09 (dow 4) 11:30:56.150");
    EXPECT_EQ(std::memcmp(&result.t4_time, &t4_time, sizeof t4_time), 0) << "t4_time is the clock reading itself";
}

// What the server said of itself, field by field, and the exchange at full
// precision: T1 12:00:10.000, T2 = T1 + 2.75 s, T3 = T2 + 0.5 s, T4 = T1 + 1 s.
// The server's clock is 2.5 s ahead; the path takes 0.5 s (0.25 s each way).
TEST(Reply, ReportsWhatTheServerSaidAndTheDelay)
{
    const SYSTEMTIME noon = FakeClock::make(2014, 1, 9, 12, 0, 10, 0);
    const uint32_t noon_s = 3598257610u;
    const struct {
        uint8_t li, vn, stratum, poll, precision;
        uint32_t root_delay, root_dispersion, reference_id;
        double root_delay_s, root_dispersion_s;
    } cases[] = {
        {0, 4, 2, 6, 0xEC, 0x00008000, 0x00000100, 0xC0000201, 0.5, 1.0 / 256},
        {1, 3, 1, 0x11, 0x00, 0x00010000, 0x0000FFFF, 0x47505300, 1.0, 65535.0 / 65536}, // leap second ahead, "GPS"
        {2, 1, 15, 0xFA, 0xE7, 0x001FFFFF, 0, 0xFFFFFFFF, 2097151.0 / 65536, 0.0},       // a second to drop
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "li " << int{c.li});
        FakeClock clock;
        NtpResult result{};
        request_sent(clock, noon, FakeClock::make(2014, 1, 9, 12, 0, 11, 0), &result);
        Reply reply;
        reply.li = c.li;
        reply.vn = c.vn;
        reply.stratum = c.stratum;
        reply.poll = c.poll;
        reply.precision = c.precision;
        reply.root_delay = c.root_delay;
        reply.root_dispersion = c.root_dispersion;
        reply.reference_id = c.reference_id;
        reply.receive = ts(noon_s + 2, 0xC0000000);
        reply.transmit = ts(noon_s + 3, 0x40000000);
        ASSERT_EQ(evaluate(reply, &result), NTP_SUCCESS);
        EXPECT_EQ(result.leap, c.li);
        EXPECT_EQ(result.version, c.vn);
        EXPECT_EQ(result.stratum, c.stratum);
        EXPECT_EQ(result.poll, static_cast<int8_t>(c.poll)) << "signed: log2 seconds";
        EXPECT_EQ(result.precision, static_cast<int8_t>(c.precision));
        EXPECT_EQ(result.reference_id, c.reference_id);
        EXPECT_EQ(result.root_delay, c.root_delay_s);
        EXPECT_EQ(result.root_dispersion, c.root_dispersion_s);
        EXPECT_EQ(ntp_root_distance(&result), c.root_delay_s / 2 + c.root_dispersion_s);
        EXPECT_EQ(result.reference_time, reply.reference);
        // The quarter seconds are exact in both the table and the wire.
        EXPECT_NEAR(result.delay, 0.5, 1e-9);
        EXPECT_NEAR(result.offset, 2.5, 1e-9);
        EXPECT_EQ(result.offset_seconds, 2);
        EXPECT_EQ(result.offset_ms, 500);
    }
}

// Offsets made from whole timestamps, so the expected split is plain.
TEST(Reply, OffsetFromTheFourTimestamps)
{
    struct Case {
        const char *what;
        SYSTEMTIME t1_time, t4_time;
        NtpTimestamp t2, t3;
        int32_t seconds, ms;
    };
    const SYSTEMTIME noon = FakeClock::make(2014, 1, 9, 12, 0, 10, 0);
    const uint32_t noon_s = 3598257610u;
    const Case cases[] = {
        {"client 2.5 s behind", noon, noon, ts(noon_s + 2, 0x80000000), ts(noon_s + 2, 0x80000000), 2, 500},
        {"client 1.25 s ahead", noon, noon, ts(noon_s - 2, ms_to_fraction_table[750]),
         ts(noon_s - 2, ms_to_fraction_table[750]), -1, -250},
        {"server answers 3 s later, path 1 s each way", noon, FakeClock::make(2014, 1, 9, 12, 0, 15, 0),
         ts(noon_s + 1, 0), ts(noon_s + 4, 0), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        NtpResult result{};
        request_sent(clock, c.t1_time, c.t4_time, &result);
        ASSERT_EQ(result.t1, ts(noon_s, 0));
        Reply reply;
        reply.receive = c.t2;
        reply.transmit = c.t3;
        ASSERT_EQ(evaluate(reply, &result), NTP_SUCCESS);
        EXPECT_EQ(result.offset_seconds, c.seconds);
        EXPECT_EQ(result.offset_ms, c.ms);
    }
}

// Clocks 68 years or more apart: the whole seconds do not fit 32 bits and
// saturate; the milliseconds keep their own rule.
TEST(Reply, OffsetBeyondInt32Saturates)
{
    FakeClock clock;
    NtpResult result{};
    {
        // Client at the NTP epoch, server at the end of the era.
        const SYSTEMTIME epoch = FakeClock::make(1900, 1, 1, 0, 0, 0, 0);
        request_sent(clock, epoch, epoch, &result);
        Reply reply;
        reply.receive = reply.transmit = ts(0xFFFFFFFF, 0);
        ASSERT_EQ(evaluate(reply, &result), NTP_SUCCESS);
        EXPECT_EQ(result.offset_seconds, INT32_MAX);
        EXPECT_EQ(result.offset_ms, 0);
    }
    {
        // Client at the end of the era, server just after the epoch.
        const SYSTEMTIME late = FakeClock::make(2036, 2, 7, 6, 28, 15, 0);
        request_sent(clock, late, late, &result);
        Reply reply;
        reply.receive = reply.transmit = ts(1, 0x80000000);
        ASSERT_EQ(evaluate(reply, &result), NTP_SUCCESS);
        EXPECT_EQ(result.offset_seconds, INT32_MIN);
        EXPECT_EQ(result.offset_ms, -500);
    }
}

TEST(Offset, SplitIntoSecondsAndMilliseconds)
{
    struct Case {
        double offset;
        int32_t seconds, ms;
    };
    const Case cases[] = {
        {2.0004, 2, 0},
        {-1.25, -1, -250},
        {0.9996, 0, 1000},   // kept, not carried
        {-0.9996, 0, -1000}, // likewise
        {-0.0004, 0, 0},
        {-3.5625, -3, -563}, // a half rounds away from zero
        {3.5625, 3, 563},
        {0.0, 0, 0},
        {2147483647.25, INT32_MAX, 250},
        {2147483648.0, INT32_MAX, 0},
        {4294967296.5, INT32_MAX, 500},
        {-2147483647.75, -2147483647, -750},
        {-2147483648.0, INT32_MIN, 0},
        {-4294967294.25, INT32_MIN, -250},
        // Magnitudes where a double has no fraction left, or barely one.
        {4503599627370495.5, INT32_MAX, 500}, // 2^52 - 0.5
        {4503599627370497.0, INT32_MAX, 0},   // 2^52 + 1
        {-9.3e18, INT32_MIN, 0},              // beyond int64_t
        {1e300, INT32_MAX, 0},
        {-1e300, INT32_MIN, 0},
    };
    for (const Case &c : cases) {
        int32_t seconds = 12345, ms = 12345;
        ntp_split_offset(c.offset, &seconds, &ms);
        EXPECT_EQ(seconds, c.seconds) << "offset " << c.offset;
        EXPECT_EQ(ms, c.ms) << "offset " << c.offset;
    }
}
