// NTS-KE records: the request's bytes, and a server's response decoded from
// bytes written here by hand: good responses, every way one can be wrong,
// the bounds, and the same response cut into pieces at every place.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nts/nts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One record, laid out byte by byte here rather than with the codec's own
// helpers, so a fault in those cannot hide behind itself.
Bytes rec(uint16_t type, const Bytes &body, bool critical = true)
{
    // The critical flag is the top bit of the type word. Cookies (type 5) are built non-critical
    // here.
    const uint16_t word = static_cast<uint16_t>(type | (critical ? 0x8000 : 0));
    // Header: type word, then body length, both big-endian. Unlike an NTP extension field, the
    // length leaves out the 4-byte header.
    Bytes b = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
               static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// Only the characters are copied, with no terminating NUL.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cookie(uint8_t fill, size_t length = 100) { return Bytes(length, fill); }

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Protocol 0 and algorithm 15, the same values the request test checks for NTPv4 and
// AEAD_AES_SIV_CMAC_256. kEnd is type 0 with no body.
const Bytes kNextProtocol = rec(1, u16(0));
const Bytes kAead = rec(4, u16(15));
const Bytes kEnd = rec(0, {});

Bytes cookies(int n)
{
    Bytes all;
    for (int i = 0; i < n; ++i)
        all = all + rec(5, cookie(static_cast<uint8_t>(0xC0 + i)), false);
    return all;
}

Bytes good_response() { return kNextProtocol + kAead + cookies(8) + kEnd; }

struct Decoded {
    int32_t status;
    int32_t consumed;
    NtsKeResult result;
};

// Hands the whole buffer to one call on a fresh decoder, then copies the decoder's result out.
Decoded decode(const Bytes &bytes)
{
    NtsKeDecoder d;
    nts_ke_decoder_init(&d);
    Decoded out{};
    out.status = nts_ke_decode(&d, bytes.data(), static_cast<int32_t>(bytes.size()), &out.consumed);
    out.result = d.result;
    return out;
}

TEST(NtsKeRequest, IsNextProtocolAeadAndEndOfMessageAllCritical)
{
    uint8_t request[NTS_KE_REQUEST_SIZE];
    ASSERT_EQ(nts_ke_build_request(request), NTS_KE_REQUEST_SIZE);
    const Bytes expected = {0x80, 0x01, 0x00, 0x02, 0x00, 0x00,  // Next Protocol: NTPv4
                            0x80, 0x04, 0x00, 0x02, 0x00, 0x0F,  // AEAD: AEAD_AES_SIV_CMAC_256
                            0x80, 0x00, 0x00, 0x00};             // End of Message
    EXPECT_EQ(Bytes(request, request + NTS_KE_REQUEST_SIZE), expected);
}

TEST(NtsKeResponse, GoodResponseGivesProtocolAlgorithmCookiesAndDefaults)
{
    const Decoded d = decode(good_response());
    ASSERT_EQ(d.status, NTS_OK) << nts_error_text(d.status);
    EXPECT_EQ(d.consumed, static_cast<int32_t>(good_response().size()));
    EXPECT_EQ(d.result.protocol, NTS_PROTOCOL_NTPV4);
    EXPECT_EQ(d.result.algorithm, NTS_AEAD_AES_SIV_CMAC_256);
    // With no Server or Port record the result stays at an empty server and port 123.
    EXPECT_STREQ(d.result.server, "");
    EXPECT_EQ(d.result.port, 123);
    ASSERT_EQ(d.result.cookie_count, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(d.result.cookies[i].length, 100);
        EXPECT_EQ(d.result.cookies[i].bytes[0], 0xC0 + i) << "cookie " << i << " out of order";
        EXPECT_EQ(d.result.cookies[i].bytes[99], 0xC0 + i);
    }
}

TEST(NtsKeResponse, NegotiatedServerAndPortAreTaken)
{
    const Decoded d =
        decode(kNextProtocol + kAead + rec(6, text("ntp.example.com")) + rec(7, u16(1234)) + cookies(1) + kEnd);
    ASSERT_EQ(d.status, NTS_OK);
    EXPECT_STREQ(d.result.server, "ntp.example.com");
    EXPECT_EQ(d.result.port, 1234);
}

TEST(NtsKeResponse, MoreThanEightCookiesKeepsTheFirstEight)
{
    const Decoded d = decode(kNextProtocol + kAead + cookies(11) + kEnd);
    ASSERT_EQ(d.status, NTS_OK);
    ASSERT_EQ(d.result.cookie_count, 8);
    // 0xC7 is the eighth cookie, so it is cookies nine to eleven that are dropped.
    EXPECT_EQ(d.result.cookies[7].bytes[0], 0xC7);
}

TEST(NtsKeResponse, CookiesThatCannotTravelAreSkippedNotFatal)
{
    // 13 bytes: no whole words; 8: with its header shorter than any field
    // may be; 260: longer than a cookie may be.
    const Bytes odd = rec(5, cookie(1, 13), false) + rec(5, cookie(2, 8), false) + rec(5, cookie(3, 260), false);
    const Decoded with_good = decode(kNextProtocol + kAead + odd + rec(5, cookie(9, 12), false) + kEnd);
    ASSERT_EQ(with_good.status, NTS_OK);
    ASSERT_EQ(with_good.result.cookie_count, 1);
    EXPECT_EQ(with_good.result.cookies[0].length, 12);
    EXPECT_EQ(with_good.result.cookies[0].bytes[0], 9);

    // With only unusable cookies, no cookies are left and the response fails.
    EXPECT_EQ(decode(kNextProtocol + kAead + odd + kEnd).status, NTS_ERR_KE_NO_COOKIES);
}

struct BadCase {
    const char *name;
    Bytes bytes;
    int32_t status;
};

TEST(NtsKeResponse, EveryWayAResponseIsRefused)
{
    // Some responses here end before End of Message or hold no cookies. The Error, duplicate and
    // length faults are reported in their place, as soon as they are read. The last case gives a
    // second header declaring 0xFFFF body bytes with none following, and is refused rather than
    // left waiting for more.
    const std::vector<BadCase> cases = {
        {"server's Error record", kNextProtocol + rec(2, u16(1)) + kAead + cookies(1) + kEnd, NTS_ERR_KE_SERVER_ERROR},
        {"Error before anything else", rec(2, u16(2)), NTS_ERR_KE_SERVER_ERROR},
        {"Warning", kNextProtocol + kAead + rec(3, u16(7)) + cookies(1) + kEnd, NTS_ERR_KE_WARNING},
        {"unknown critical record", kNextProtocol + kAead + rec(0x4000, {1, 2}) + cookies(1) + kEnd,
         NTS_ERR_KE_UNKNOWN_CRITICAL},
        {"no cookies", kNextProtocol + kAead + kEnd, NTS_ERR_KE_NO_COOKIES},
        {"empty Next Protocol (none in common)", rec(1, {}) + kAead + cookies(1) + kEnd, NTS_ERR_KE_NO_PROTOCOL},
        {"Next Protocol not offered", rec(1, u16(1)) + kAead + cookies(1) + kEnd, NTS_ERR_KE_NO_PROTOCOL},
        {"no Next Protocol record", kAead + cookies(1) + kEnd, NTS_ERR_KE_NO_PROTOCOL},
        {"empty AEAD (none in common)", kNextProtocol + rec(4, {}) + cookies(1) + kEnd, NTS_ERR_KE_NO_ALGORITHM},
        {"AEAD not offered", kNextProtocol + rec(4, u16(30)) + cookies(1) + kEnd, NTS_ERR_KE_NO_ALGORITHM},
        {"no AEAD record", kNextProtocol + cookies(1) + kEnd, NTS_ERR_KE_NO_ALGORITHM},
        {"two protocols chosen", rec(1, u16(0) + u16(0)) + kAead + cookies(1) + kEnd, NTS_ERR_KE_BAD_RECORD},
        {"odd Next Protocol body", rec(1, {0, 0, 0}) + kAead + cookies(1) + kEnd, NTS_ERR_KE_BAD_RECORD},
        {"End of Message with a body", kNextProtocol + kAead + cookies(1) + rec(0, {0, 0}), NTS_ERR_KE_BAD_RECORD},
        {"Error of three bytes", rec(2, {0, 1, 2}), NTS_ERR_KE_BAD_RECORD},
        {"Port of three bytes", kNextProtocol + kAead + rec(7, {0, 1, 2}) + cookies(1) + kEnd, NTS_ERR_KE_BAD_RECORD},
        {"second Next Protocol", kNextProtocol + kAead + kNextProtocol + cookies(1) + kEnd, NTS_ERR_KE_DUPLICATE},
        {"second AEAD", kNextProtocol + kAead + kAead + cookies(1) + kEnd, NTS_ERR_KE_DUPLICATE},
        {"second Server", kNextProtocol + kAead + rec(6, text("a.example")) + rec(6, text("b.example")) + kEnd,
         NTS_ERR_KE_DUPLICATE},
        {"second Port", kNextProtocol + kAead + rec(7, u16(123)) + rec(7, u16(124)) + kEnd, NTS_ERR_KE_DUPLICATE},
        {"port 0", kNextProtocol + kAead + rec(7, u16(0)) + cookies(1) + kEnd, NTS_ERR_KE_BAD_SERVER},
        {"empty Server", kNextProtocol + kAead + rec(6, {}) + cookies(1) + kEnd, NTS_ERR_KE_BAD_SERVER},
        {"Server of 256 bytes", kNextProtocol + kAead + rec(6, Bytes(256, 'a')) + cookies(1) + kEnd,
         NTS_ERR_KE_BAD_SERVER},
        {"record announcing more than the bound", kNextProtocol + rec(0x2000, Bytes(10), false) + Bytes{0x20, 0x01,
                                                                                                         0xFF, 0xFF},
         NTS_ERR_KE_TOO_LONG},
    };
    for (const BadCase &c : cases) {
        const Decoded d = decode(c.bytes);
        EXPECT_EQ(d.status, c.status) << c.name << ": " << nts_error_text(d.status);
    }
    // server_code holds the code carried by the Error or Warning record.
    EXPECT_EQ(decode(rec(2, u16(2))).result.server_code, 2);
    EXPECT_EQ(decode(kNextProtocol + kAead + rec(3, u16(7))).result.server_code, 7);
}

TEST(NtsKeResponse, UnknownNonCriticalRecordsAreIgnored)
{
    // A 300-byte and an empty unknown record, placed before, between and after the known ones.
    const Bytes unknown = rec(0x1234, Bytes(300, 7), false) + rec(0x7FFF, {}, false);
    const Decoded d = decode(unknown + kNextProtocol + unknown + kAead + cookies(2) + unknown + kEnd);
    ASSERT_EQ(d.status, NTS_OK);
    EXPECT_EQ(d.result.cookie_count, 2);
}

TEST(NtsKeResponse, TotalSizeAndRecordCountAreBounded)
{
    // Many small records that are each fine: the count ends it.
    Bytes many = kNextProtocol + kAead;
    // NTS_KE_RECORDS_MAX empty records plus Next Protocol, AEAD, a cookie and End of Message
    // exceed the record count.
    for (int i = 0; i < NTS_KE_RECORDS_MAX; ++i)
        many = many + rec(0x1000, {}, false);
    EXPECT_EQ(decode(many + cookies(1) + kEnd).status, NTS_ERR_KE_TOO_LONG);

    // Large unknown records that are each fine: the size ends it.
    Bytes large = kNextProtocol + kAead;
    // Adds 4004-byte records until the bytes pass NTS_KE_RESPONSE_MAX, even though each record on
    // its own is accepted.
    while (large.size() <= static_cast<size_t>(NTS_KE_RESPONSE_MAX))
        large = large + rec(0x1000, Bytes(4000, 1), false);
    EXPECT_EQ(decode(large + cookies(1) + kEnd).status, NTS_ERR_KE_TOO_LONG);

    // Just within both bounds is still a good response.
    Bytes within = kNextProtocol + kAead + cookies(1);
    // 104 records in all and 6 + 6 + 104 + 100 × 104 + 4 = 10520 bytes, which must still decode.
    for (int i = 0; i < 100; ++i)
        within = within + rec(0x1000, Bytes(100, 2), false);
    EXPECT_EQ(decode(within + kEnd).status, NTS_OK);
}

TEST(NtsKeResponse, DecodesTheSameWhateverThePiecesAreCut)
{
    const Bytes all = kNextProtocol + kAead + rec(6, text("192.0.2.7")) + rec(7, u16(4123)) +
                      rec(0x1234, Bytes(40, 7), false) + cookies(8) + kEnd;
    const Decoded whole = decode(all);
    ASSERT_EQ(whole.status, NTS_OK);

    auto same = [&](const NtsKeDecoder &d) {
        // memcmp compares the whole cookie array, unused slots included, so any stray write past
        // the eighth cookie shows up too.
        return d.status == NTS_OK && std::strcmp(d.result.server, "192.0.2.7") == 0 && d.result.port == 4123 &&
               d.result.cookie_count == 8 && std::memcmp(d.result.cookies, whole.result.cookies,
                                                         sizeof whole.result.cookies) == 0;
    };
    // Two pieces, cut at every place.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        NtsKeDecoder d;
        nts_ke_decoder_init(&d);
        int32_t first = 0, second = 0;
        // The first piece may be empty (cut 0). The second may be empty too, when the whole
        // response came first.
        const int32_t s1 = nts_ke_decode(&d, all.data(), static_cast<int32_t>(cut), &first);
        // When the whole response is in the first piece it already ends with a final status, so
        // only shorter pieces must report NTS_PENDING.
        if (cut < all.size()) {
            EXPECT_EQ(s1, NTS_PENDING) << "cut at " << cut;
        }
        nts_ke_decode(&d, all.data() + cut, static_cast<int32_t>(all.size() - cut), &second);
        // Counts taken across the two calls add up to the whole, so no byte is lost or counted
        // twice at the cut.
        EXPECT_EQ(first + second, static_cast<int32_t>(all.size())) << "cut at " << cut;
        EXPECT_TRUE(same(d)) << "cut at " << cut;
    }
    // One byte at a time.
    NtsKeDecoder d;
    nts_ke_decoder_init(&d);
    for (size_t i = 0; i < all.size(); ++i)
        nts_ke_decode(&d, &all[i], 1, nullptr);
    EXPECT_TRUE(same(d));
}

TEST(NtsKeResponse, StopsAtEndOfMessageAndAtAFailure)
{
    // Bytes after End of Message are not taken.
    const Bytes response = good_response();
    // The Error record after End of Message is not read: the status stays OK and consumed stops at
    // the response's end.
    const Decoded tail = decode(response + rec(2, u16(1)));
    EXPECT_EQ(tail.status, NTS_OK);
    EXPECT_EQ(tail.consumed, static_cast<int32_t>(response.size()));

    // Once ended it answers the same and takes nothing more.
    NtsKeDecoder d;
    nts_ke_decoder_init(&d);
    const Bytes error = rec(2, u16(0));
    // The Error record ends the decoder. A later good response gets the same error back, and
    // consumed is 0.
    EXPECT_EQ(nts_ke_decode(&d, error.data(), static_cast<int32_t>(error.size()), nullptr), NTS_ERR_KE_SERVER_ERROR);
    int32_t consumed = -1;
    EXPECT_EQ(nts_ke_decode(&d, response.data(), static_cast<int32_t>(response.size()), &consumed),
              NTS_ERR_KE_SERVER_ERROR);
    EXPECT_EQ(consumed, 0);

    // A response that stops short waits for more.
    EXPECT_EQ(decode(kNextProtocol + kAead + cookies(2)).status, NTS_PENDING);
}

// Three labels of 63 characters and one of last_label.
std::string long_name(size_t last_label)
{
    // Three 63-character labels and three dots make 192 characters, so last_label 61 gives 253 and
    // 62 gives 254.
    return std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(last_label, 'd');
}

TEST(NtsKeResponse, ServerTextMustBeAnAddressOrAName)
{
    struct Case {
        std::string server;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"ntp.example.com", true},
        {"ntp.example.com.", true},
        {"a-b.example", true},
        {"xn--bcher-kva.example", true},
        {"localhost", true},
        {"192.0.2.1", true},
        {"2001:db8::1", true},
        {"::1", true},
        {"ntp example.com", false},        // a space
        {"ntp.example.com\n", false},      // a control character
        {"-ntp.example.com", false},       // a label that begins with a hyphen
        {"ntp-.example", false},           // or ends with one
        {"a..example", false},             // an empty label
        {".", false},
        {"1.2.3", false},                  // a number the resolver would take for an address
        {"192.0.2.256", false},
        {"fe80::1%eth0", false},           // a zone
        {"2001:db8:::1", false},
        {"host_name.example", false},      // not a host name character
        {"b\xC3\xBC" "cher.example", false}, // not ASCII: an A-label is required
        {std::string(64, 'a') + ".example", false},
        {std::string(63, 'a') + ".example", true},
        {long_name(61), true},             // 253 characters
        {long_name(62), false},            // 254
        {std::string("ntp.example.com\0.evil", 21), false}, // a NUL inside
    };
    for (const Case &c : cases) {
        const Decoded d = decode(kNextProtocol + kAead + rec(6, text(c.server)) + cookies(1) + kEnd);
        EXPECT_EQ(d.status, c.valid ? NTS_OK : NTS_ERR_KE_BAD_SERVER) << "\"" << c.server << "\"";
        // On rejection the server text is left empty rather than holding the refused name.
        EXPECT_EQ(std::string(d.result.server), c.valid ? c.server : "") << "\"" << c.server << "\"";
    }
}

TEST(NtsTexts, EveryCodeHasItsOwnText)
{
    std::vector<std::string> seen;
    // Walks every code from NTS_OK to NTS_REJECT_NAK, expecting each one to have a non-empty text
    // that no other code shares.
    for (int32_t code = NTS_OK; code <= NTS_REJECT_NAK; ++code) {
        const std::string t = nts_error_text(code);
        EXPECT_FALSE(t.empty());
        EXPECT_EQ(std::count(seen.begin(), seen.end(), t), 0) << t;
        seen.push_back(t);
    }
    // Codes outside that range, on either side, share the fallback text.
    EXPECT_STREQ(nts_error_text(-1), "unknown NTS code");
    EXPECT_STREQ(nts_error_text(NTS_REJECT_NAK + 1), "unknown NTS code");
}

} // namespace
