// NTS extension fields: the request's bytes field by field, and a server's
// reply written here by hand, good and in every way it can be wrong: each
// way is a reason the datagram is not the reply, and no change to a good
// reply's bytes goes unnoticed.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nts/nts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v high byte first, so extension field types and lengths come out in network byte order,
// the order every header here is read back in.
void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Reads the big-endian word at offsets at and at+1; the caller keeps at+1 inside b.
uint16_t get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// An extension field, by hand: type, length with the header, padded body.
Bytes field(uint16_t type, const Bytes &body)
{
    // The body is rounded up to whole 4-byte words, for example 13 to 16, 32 to 32 and 0 to 0. The
    // length word counts the 4-byte header too, so a 32-byte identifier gives a 36-byte field and
    // a 100-byte cookie gives 104.
    Bytes f;
    const size_t padded = (body.size() + 3) / 4 * 4;
    put16(f, type);
    put16(f, static_cast<uint16_t>(4 + padded));
    f.insert(f.end(), body.begin(), body.end());
    // Zero-fills the padding so the field is exactly as long as its length word says.
    f.resize(4 + padded, 0);
    return f;
}

// a is taken by value, so the left operand is copied, extended and returned, and fields can be
// chained with +.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The identifier that Reply puts in its replies and that check() expects back, so changing
// Reply::uid makes the two disagree.
const Bytes kUid(32, 0xA5);
// Sixteen distinct bytes, 0x10 to 0x1F. Reply takes its nonce as the first nonce_length of them.
const Bytes kNonce = [] {
    Bytes n(16);
    for (size_t i = 0; i < n.size(); ++i)
        n[i] = static_cast<uint8_t>(0x10 + i);
    return n;
}();
// The two directions get different key bytes, so sealing with the wrong key is detected rather
// than happening to match.
NtsKeys keys()
{
    NtsKeys k;
    for (int i = 0; i < NTS_KEY_SIZE; ++i) {
        k.c2s[i] = static_cast<uint8_t>(i);
        k.s2c[i] = static_cast<uint8_t>(0x80 + i);
    }
    return k;
}
const NtsKeys kKeys = keys();

NtsCookie make_cookie(uint8_t fill, uint16_t length = 100)
{
    NtsCookie c{};
    c.length = length;
    // memset writes length bytes into c.bytes, so length must fit that array. The default of 100
    // makes a 104-byte field.
    std::memset(c.bytes, fill, length);
    return c;
}

// A server's reply, built the way RFC 8915 section 5.7 has servers build it,
// with knobs for every way to get it wrong.
struct Reply {
    uint8_t first = 0x24; // version 4, server
    uint8_t stratum = 2;
    Bytes refid = {192, 0, 2, 1};
    bool with_uid = true;
    Bytes uid = kUid;
    Bytes before_auth;                // further fields, authenticated in the clear
    bool with_auth = true;
    std::vector<Bytes> encrypted;     // fields sealed inside the authenticator
    // check() opens with kKeys.s2c, so pointing this at c2s gives a reply the client must not
    // accept.
    const uint8_t *key = kKeys.s2c;
    // The nonce is a prefix of kNonce of this many bytes, so 0 gives an empty nonce.
    int nonce_length = 16;
    int ciphertext_length_change = 0; // added to the true ciphertext length
    // Appended raw rather than through field(), so it can also be a trailer that is not an
    // extension field, such as a legacy MAC.
    Bytes after_auth;

    // Assembles the header, then the identifier field, then before_auth, then the authenticator,
    // then after_auth. Each knob removes or changes one of these steps.
    Bytes bytes() const
    {
        Bytes p(48, 0);
        p[0] = first;
        p[1] = stratum;
        std::memcpy(&p[12], refid.data(), 4);
        // Bytes 24 to 31 are the origin timestamp and 40 to 47 the transmit timestamp. The
        // reference and receive timestamps stay zero.
        for (int i = 0; i < 8; ++i) {
            p[24 + i] = static_cast<uint8_t>(0x30 + i); // origin: echo of the request's transmit value
            p[40 + i] = static_cast<uint8_t>(0xE0 + i); // transmit: T3
        }
        if (with_uid)
            p = p + field(0x0104, uid);
        p = p + before_auth;
        // The associated data is p as it stands here: the header, the identifier and before_auth.
        // after_auth is appended only after sealing, so the tag does not cover it.
        if (with_auth) {
            Bytes plain;
            for (const Bytes &f : encrypted)
                plain = plain + f;
            // The ciphertext is 16 bytes longer than the plaintext, for the SIV tag. With no
            // encrypted fields it is the tag alone.
            Bytes ciphertext(16 + plain.size());
            const Bytes nonce(kNonce.begin(), kNonce.begin() + nonce_length);
            nts_siv_seal(key, NtsBytes{nonce.data(), nonce.size()}, NtsBytes{p.data(), p.size()}, plain.data(),
                         plain.size(), ciphertext.data());
            Bytes body;
            put16(body, static_cast<uint16_t>(nonce.size()));
            // Only the declared length is changed. The ciphertext bytes stay as sealed, so any
            // change makes the length word disagree with what the field actually holds.
            put16(body, static_cast<uint16_t>(ciphertext.size() + ciphertext_length_change));
            Bytes padded_nonce = nonce;
            // The nonce is padded to whole words. 16 stays 16 and 0 stays 0. The ciphertext is 16
            // plus a sum of word-aligned fields, so it needs no padding of its own.
            padded_nonce.resize((nonce.size() + 3) / 4 * 4, 0);
            body = body + padded_nonce + ciphertext;
            p = p + field(0x0404, body);
        }
        return p + after_auth;
    }
};

// A cookie extension field, type 0x0204. At the default length it is 104 bytes.
Bytes cookie_field(uint8_t fill, size_t length = 100) { return field(0x0204, Bytes(length, fill)); }

// Checks against kUid and the server-to-client key. The scratch jar stands in when the caller does
// not look at cookies.
int32_t check(const Bytes &packet, NtsReplyCookies *cookies = nullptr)
{
    NtsReplyCookies scratch;
    return nts_ntp_check_reply(packet.data(), static_cast<int32_t>(packet.size()), kUid.data(), kKeys.s2c,
                               cookies != nullptr ? cookies : &scratch);
}

TEST(NtsNtpRequest, CarriesIdentifierCookiePlaceholdersAndAuthenticatorLast)
{
    const NtsCookie cookie = make_cookie(0xC1);
    NtsNtpRequest r{};
    r.transmit_value = 0x0102030405060708ULL;
    r.uid = kUid.data();
    r.cookie = &cookie;
    r.placeholders = 2;
    r.nonce = kNonce.data();
    r.c2s_key = kKeys.c2s;
    Bytes p(NTS_NTP_PACKET_MAX);
    int32_t length = 0;
    ASSERT_EQ(nts_ntp_build_request(&r, p.data(), static_cast<int32_t>(p.size()), &length), NTS_OK);
    // 48 header + 36 identifier field + three 104-byte fields (the cookie and two placeholders) +
    // 40 for the authenticator (4 header, 4 for the two lengths, 16 nonce, 16 tag) = 436.
    ASSERT_EQ(length, 48 + 36 + 3 * 104 + 40);
    p.resize(static_cast<size_t>(length));

    // 0x23: leap indicator 0, version 4, mode 3.
    EXPECT_EQ(p[0], 0x23) << "an NTPv4 client request";
    EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 40), Bytes(39, 0));
    // The transmit timestamp slot carries transmit_value big-endian, the value the reply must echo
    // as its origin.
    EXPECT_EQ(Bytes(p.begin() + 40, p.begin() + 48), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(p.begin() + 48, p.begin() + 84), field(0x0104, kUid));
    EXPECT_EQ(Bytes(p.begin() + 84, p.begin() + 188), field(0x0204, Bytes(100, 0xC1)));
    // Each placeholder has type 0x0304 and a zero body as long as the cookie sent, so both 104
    // bytes.
    EXPECT_EQ(Bytes(p.begin() + 188, p.begin() + 292), field(0x0304, Bytes(100, 0)));
    EXPECT_EQ(Bytes(p.begin() + 292, p.begin() + 396), field(0x0304, Bytes(100, 0)));

    // 48 + 36 + 3 × 104 = 396, where the authenticator begins.
    const size_t auth = 396;
    EXPECT_EQ(get16(p, auth), 0x0404);
    EXPECT_EQ(get16(p, auth + 2), 40);
    EXPECT_EQ(get16(p, auth + 4), 16) << "nonce length";
    EXPECT_EQ(get16(p, auth + 6), 16) << "ciphertext length: the tag alone";
    // The nonce follows the 4-byte field header and the two 2-byte length words, so it starts at
    // auth + 8 and the tag at auth + 24.
    EXPECT_EQ(Bytes(p.begin() + auth + 8, p.begin() + auth + 24), kNonce);
    // The server's view: the tag opens with the client-to-server key over
    // everything before the authenticator, and over nothing else.
    EXPECT_EQ(nts_siv_open(kKeys.c2s, NtsBytes{kNonce.data(), 16}, NtsBytes{p.data(), auth}, &p[auth + 24], 16,
                           nullptr),
              NTS_OK);
    Bytes altered = p;
    // Byte 200 lies in the first placeholder (188 to 291), so the placeholders belong to the
    // authenticated data.
    altered[200] ^= 1; // inside a placeholder
    EXPECT_EQ(nts_siv_open(kKeys.c2s, NtsBytes{kNonce.data(), 16}, NtsBytes{altered.data(), auth},
                           &altered[auth + 24], 16, nullptr),
              NTS_REJECT_AUTH_FAILED);
    // Keys are per direction: the same tag does not open with the server-to-client key.
    EXPECT_EQ(nts_siv_open(kKeys.s2c, NtsBytes{kNonce.data(), 16}, NtsBytes{p.data(), auth}, &p[auth + 24], 16,
                           nullptr),
              NTS_REJECT_AUTH_FAILED);
}

TEST(NtsNtpRequest, RefusesWhatCannotBeSent)
{
    NtsCookie cookie = make_cookie(1);
    NtsNtpRequest r{};
    r.uid = kUid.data();
    r.cookie = &cookie;
    r.nonce = kNonce.data();
    r.c2s_key = kKeys.c2s;
    uint8_t p[NTS_NTP_PACKET_MAX];
    int32_t length = 0;
    // The request needs 48 + 36 + 104 + 40 = 228 bytes. One byte less is refused, and exactly 228
    // is built.
    EXPECT_EQ(nts_ntp_build_request(&r, p, 48 + 36 + 104 + 39, &length), NTS_ERR_INVALID_PARAMETER) << "no room";
    EXPECT_EQ(nts_ntp_build_request(&r, p, 48 + 36 + 104 + 40, &length), NTS_OK);
    r.placeholders = 1000;
    EXPECT_EQ(nts_ntp_build_request(&r, p, sizeof p, &length), NTS_ERR_INVALID_PARAMETER);
    r.placeholders = 0;
    // 13 bytes would not fill whole words in a cookie field.
    cookie.length = 13;
    EXPECT_EQ(nts_ntp_build_request(&r, p, sizeof p, &length), NTS_ERR_INVALID_PARAMETER);
    cookie.length = 100;
    r.nonce = nullptr;
    EXPECT_EQ(nts_ntp_build_request(&r, p, sizeof p, &length), NTS_ERR_INVALID_PARAMETER);
}

TEST(NtsNtpRequest, PlaceholdersRefillTheJarWithinTheSizeBound)
{
    struct Case {
        int32_t left, length, expected;
    };
    const Case cases[] = {
        {7, 100, 0}, // the cookie sent comes back: the jar is full again
        {0, 100, 7}, // eight cookies of 104-byte fields fit in 864 bytes
        {3, 100, 4},
        {8, 100, 0},
        {0, 104, 7}, // 108-byte fields: exactly eight fit
        {0, 108, 6}, // 112-byte fields: only seven
        {0, 256, 2}, // the longest cookies: three fields
    };
    // Each expected count is the smaller of 7 − left and one less than the number of fields that
    // fit in 864 bytes, and never below zero. For 256-byte cookies the fields are 260 bytes: three
    // fit (780), four would need 1040, so two placeholders are asked for.
    for (const Case &c : cases)
        EXPECT_EQ(nts_placeholders_for(c.left, c.length), c.expected) << c.left << " left, " << c.length << " bytes";
}

TEST(NtsNtpReply, GoodReplyVerifiesAndGivesItsEncryptedCookies)
{
    Reply r;
    // The field of unknown type 0x7777 is passed over, and a 12-byte cookie is taken, so three
    // cookies come out of four fields.
    r.encrypted = {cookie_field(0xD0), cookie_field(0xD1), field(0x7777, Bytes(12, 3)), cookie_field(0xD2, 12)};
    NtsReplyCookies cookies;
    ASSERT_EQ(check(r.bytes(), &cookies), NTS_OK);
    ASSERT_EQ(cookies.count, 3);
    EXPECT_EQ(cookies.cookies[0].length, 100);
    EXPECT_EQ(cookies.cookies[0].bytes[99], 0xD0);
    EXPECT_EQ(cookies.cookies[1].bytes[0], 0xD1);
    EXPECT_EQ(cookies.cookies[2].length, 12);

    // Ten inside: eight are kept. None inside: verified all the same.
    Reply many;
    for (int i = 0; i < 10; ++i)
        many.encrypted.push_back(cookie_field(static_cast<uint8_t>(i)));
    ASSERT_EQ(check(many.bytes(), &cookies), NTS_OK);
    EXPECT_EQ(cookies.count, 8);
    // Reply{} seals nothing. It still verifies, and the jar is emptied rather than keeping the
    // ten-cookie run's contents.
    ASSERT_EQ(check(Reply{}.bytes(), &cookies), NTS_OK);
    EXPECT_EQ(cookies.count, 0);
}

TEST(NtsNtpReply, CookiesInTheClearAreNeverTaken)
{
    Reply r;
    // Covered by the tag but not encrypted, so the check must not take it as a cookie.
    r.before_auth = cookie_field(0xBB);
    NtsReplyCookies cookies;
    ASSERT_EQ(check(r.bytes(), &cookies), NTS_OK);
    EXPECT_EQ(cookies.count, 0);
}

struct RejectCase {
    const char *name;
    Reply reply;
    int32_t expected;
};

// Each case starts from a good reply with one encrypted cookie, so the rejection comes from the
// one change alone.
Reply with(std::function<void(Reply &)> change)
{
    Reply r;
    r.encrypted = {cookie_field(0xD0)};
    change(r);
    return r;
}

TEST(NtsNtpReply, EveryWayADatagramIsNotTheReply)
{
    // Each case expects its own code, not just any failure. The three NTSN cases show that the
    // kiss code is a NAK only at stratum 0, and that a NAK is first matched against the request's
    // identifier.
    const std::vector<RejectCase> cases = {
        {"another request's identifier", with([](Reply &r) { r.uid[31] ^= 1; }), NTS_REJECT_UID_MISMATCH},
        {"identifier cut short", with([](Reply &r) { r.uid.resize(28); }), NTS_REJECT_UID_MISMATCH},
        {"second identifier that differs", with([](Reply &r) { r.before_auth = field(0x0104, Bytes(32, 1)); }),
         NTS_REJECT_UID_MISMATCH},
        {"no identifier", with([](Reply &r) { r.with_uid = false; }), NTS_REJECT_NO_UID},
        {"no authenticator", with([](Reply &r) { r.with_auth = false; }), NTS_REJECT_NO_AUTH},
        {"NTS NAK", with([](Reply &r) {
             r.with_auth = false;
             r.stratum = 0;
             r.refid = {'N', 'T', 'S', 'N'};
         }),
         NTS_REJECT_NAK},
        {"NTSN kiss code with stratum 2", with([](Reply &r) {
             r.with_auth = false;
             r.refid = {'N', 'T', 'S', 'N'};
         }),
         NTS_REJECT_NO_AUTH},
        {"NAK to another request", with([](Reply &r) {
             r.with_auth = false;
             r.stratum = 0;
             r.refid = {'N', 'T', 'S', 'N'};
             r.uid[0] ^= 1;
         }),
         NTS_REJECT_UID_MISMATCH},
        {"field after the authenticator", with([](Reply &r) { r.after_auth = field(0x2005, Bytes(12, 0)); }),
         NTS_REJECT_AUTH_NOT_LAST},
        {"legacy MAC after the authenticator", with([](Reply &r) { r.after_auth = Bytes(20, 0x11); }),
         NTS_REJECT_AUTH_NOT_LAST},
        {"sealed with the client-to-server key", with([](Reply &r) { r.key = kKeys.c2s; }), NTS_REJECT_AUTH_FAILED},
        {"ciphertext shorter than a tag", with([](Reply &r) {
             // With nothing sealed the ciphertext is just the 16-byte tag, so declaring 15 bytes
             // claims less than a tag.
             r.encrypted.clear();
             r.ciphertext_length_change = -1;
         }),
         NTS_REJECT_AUTH_FORMAT},
        {"ciphertext longer than the field", with([](Reply &r) { r.ciphertext_length_change = 8; }),
         NTS_REJECT_AUTH_FORMAT},
        {"empty nonce", with([](Reply &r) { r.nonce_length = 0; }), NTS_REJECT_AUTH_FORMAT},
        {"version 3", with([](Reply &r) { r.first = 0x1C; }), NTS_REJECT_FORMAT},
        {"malformed field inside", with([](Reply &r) { r.encrypted = {Bytes{0x02, 0x04, 0x00, 0x40, 1, 2, 3, 4}}; }),
         NTS_REJECT_ENCRYPTED_FORMAT},
        {"field inside of three bytes", with([](Reply &r) { r.encrypted = {Bytes{0x02, 0x04, 0x00, 0x03}}; }),
         NTS_REJECT_ENCRYPTED_FORMAT},
    };
    for (const RejectCase &c : cases) {
        NtsReplyCookies cookies;
        // Starts each jar at 99, so a result of 0 shows that check() clears the count on every
        // rejection.
        cookies.count = 99;
        EXPECT_EQ(check(c.reply.bytes(), &cookies), c.expected) << c.name;
        EXPECT_EQ(cookies.count, 0) << c.name << ": cookies of a datagram that is not the reply";
    }
}

TEST(NtsNtpReply, MalformedFieldsAreRefusedBeforeAnyDecryption)
{
    const Bytes good = with([](Reply &) {}).bytes();
    ASSERT_EQ(check(good), NTS_OK);
    // The identifier's length word set to lengths that do not tile the packet.
    for (uint16_t length : {0, 4, 12, 34, 0x7FFC}) {
        Bytes b = good;
        // The identifier field starts at byte 48, so bytes 50 and 51 are its length word.
        b[50] = static_cast<uint8_t>(length >> 8);
        b[51] = static_cast<uint8_t>(length);
        EXPECT_EQ(check(b), NTS_REJECT_FORMAT) << "field length " << length;
    }
    // 2 bytes fewer leaves the packet not a multiple of 4 bytes.
    EXPECT_EQ(check(Bytes(good.begin(), good.end() - 2)), NTS_REJECT_FORMAT) << "not whole words";
    EXPECT_EQ(check(Bytes(good.begin(), good.begin() + 47)), NTS_REJECT_FORMAT) << "shorter than a header";
    // A bare 48-byte header is a well-formed NTP reply with no NTS fields, so it fails on the
    // missing identifier.
    EXPECT_EQ(check(Bytes(good.begin(), good.begin() + 48)), NTS_REJECT_NO_UID) << "a plain reply";
    // Four bytes past NTS_NTP_PACKET_MAX.
    EXPECT_EQ(check(Bytes(NTS_NTP_PACKET_MAX + 4, 0x24)), NTS_REJECT_FORMAT) << "longer than any reply";
}

TEST(NtsNtpReply, NoSingleByteOfAGoodReplyCanChange)
{
    Reply r;
    // An unknown field in the clear, so flips also land in authenticated data that nothing parses.
    r.before_auth = field(0x2005, Bytes(12, 9)); // an unknown field, authenticated in the clear
    r.encrypted = {cookie_field(0xD0), cookie_field(0xD1)};
    const Bytes good = r.bytes();
    ASSERT_EQ(check(good), NTS_OK);
    for (size_t i = 0; i < good.size(); ++i) {
        // Flipping the low and the high bit of each byte covers the header, the identifier, the
        // unknown field, every part of the authenticator and the sealed cookies. ASSERT stops at
        // the first byte that gets through.
        for (uint8_t flip : {0x01, 0x80}) {
            Bytes b = good;
            b[i] ^= flip;
            NtsReplyCookies cookies;
            const int32_t status = check(b, &cookies);
            ASSERT_NE(status, NTS_OK) << "byte " << i << " flipped by " << int(flip) << " still verified";
            ASSERT_EQ(cookies.count, 0);
        }
    }
}

} // namespace
