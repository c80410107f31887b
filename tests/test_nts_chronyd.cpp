// Interoperation with chronyd as NTS server, in the test's namespace: key
// establishment over a plain TCP connection written here, then NTS-protected
// NTP requests built by the codec over a plain UDP socket. chronyd runs with
// a certificate the test makes, -x and without CAP_SYS_TIME.
#include <sys/socket.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/chronyd_runner.h"
#include "fixtures/fixture_socket.h"
#include "fixtures/nts_certs.h"
#include "ntp/ntp_internal.h"
#include "nts/nts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Not the default, so nothing here works by accident of a default.
constexpr uint16_t kKePort = 14460;
constexpr int kWaitMs = 3000;

Bytes random_bytes(size_t n)
{
    static std::random_device device;
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(device());
    return b;
}

struct KeOutcome {
    int32_t status = -1;
    std::string reason;
    NtsKeResult result{};
    int bytes_sent = 0;
};

// Key establishment over a blocking TCP connection: what the session gives
// goes out, what arrives goes in, until the session has an outcome.
KeOutcome key_establishment(const char *name, const std::string &ca_file)
{
    KeOutcome o;
    NtsKeSession s;
    o.status = nts_ke_start(&s, name, ca_file.c_str());
    FxSocket tcp = FX_NO_SOCKET;
    if (o.status == NTS_PENDING) {
        tcp = fx_tcp_connect("127.0.0.1", kKePort);
        o.status = tcp == FX_NO_SOCKET ? NTS_ERR_TLS : nts_ke_connected(&s);
    }
    while (o.status == NTS_PENDING) {
        const uint8_t *out = nullptr;
        const int32_t n = nts_ke_output(&s, &out);
        if (n > 0) {
            const ssize_t sent = send(tcp, out, static_cast<size_t>(n), MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            nts_ke_output_sent(&s, static_cast<int32_t>(sent));
            o.bytes_sent += static_cast<int>(sent);
            continue;
        }
        uint8_t buffer[2048];
        const int got = fx_receive(tcp, buffer, sizeof buffer, kWaitMs, nullptr, nullptr);
        if (got < 0)
            break; // chronyd went silent: the caller sees NTS_PENDING
        o.status = got == 0 ? nts_ke_peer_closed(&s) : nts_ke_received(&s, buffer, got);
    }
    // The close_notify, as a transport sends it before closing.
    const uint8_t *out = nullptr;
    if (const int32_t n = nts_ke_output(&s, &out); n > 0 && tcp != FX_NO_SOCKET)
        send(tcp, out, static_cast<size_t>(n), MSG_NOSIGNAL);
    fx_close(tcp);
    o.reason = s.reason;
    if (const NtsKeResult *r = nts_ke_result(&s))
        o.result = *r;
    nts_ke_end(&s);
    return o;
}

struct NtpOutcome {
    int32_t status = -1;     // of nts_ntp_check_reply
    Bytes reply;
    NtsReplyCookies cookies{};
    Bytes transmit;          // the request's transmit value, as sent
    NtpClockReading t1{};
    NtpClockReading t4{};
};

// One NTS-protected request to chronyd's NTP port and its check.
NtpOutcome ntp_exchange(const NtsCookie &cookie, int32_t placeholders, const NtsKeys &keys,
                        const uint8_t *c2s_key = nullptr)
{
    NtpOutcome o;
    const Bytes uid = random_bytes(NTS_UID_SIZE), nonce = random_bytes(NTS_NONCE_SIZE);
    o.transmit = random_bytes(8);
    uint64_t transmit = 0;
    for (uint8_t b : o.transmit)
        transmit = transmit << 8 | b;
    NtsNtpRequest r{};
    r.transmit_value = transmit;
    r.uid = uid.data();
    r.cookie = &cookie;
    r.placeholders = placeholders;
    r.nonce = nonce.data();
    r.c2s_key = c2s_key != nullptr ? c2s_key : keys.c2s;
    uint8_t packet[NTS_NTP_PACKET_MAX];
    int32_t length = 0;
    EXPECT_EQ(nts_ntp_build_request(&r, packet, sizeof packet, &length), NTS_OK);

    FxSocket udp = fx_udp_bind("127.0.0.1", 0);
    o.t1 = ntp_read_clock();
    EXPECT_TRUE(fx_send_to(udp, "127.0.0.1", NTS_NTP_PORT, packet, static_cast<size_t>(length)));
    uint8_t reply[NTS_NTP_PACKET_MAX];
    const int got = fx_receive(udp, reply, sizeof reply, kWaitMs, nullptr, nullptr);
    o.t4 = ntp_read_clock();
    fx_close(udp);
    if (got <= 0)
        return o;
    o.reply.assign(reply, reply + got);
    o.status = nts_ntp_check_reply(reply, got, uid.data(), keys.s2c, &o.cookies);
    return o;
}

class NtsChronydTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certs_ = new NtsCerts;
        chronyd_ = new ChronydRunner;
        why_ = certs_->make();
        if (why_.empty()) {
            ChronydNts nts;
            nts.cert = certs_->server_cert;
            nts.key = certs_->server_key;
            nts.ke_port = kKePort;
            why_ = chronyd_->start(&nts);
        }
    }
    static void TearDownTestSuite()
    {
        delete chronyd_;
        delete certs_;
        chronyd_ = nullptr;
        certs_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(why_.empty()) << why_; }

    static NtsCerts *certs_;
    static ChronydRunner *chronyd_;
    static std::string why_;
};

NtsCerts *NtsChronydTest::certs_ = nullptr;
ChronydRunner *NtsChronydTest::chronyd_ = nullptr;
std::string NtsChronydTest::why_;

TEST_F(NtsChronydTest, ChronydHasNoRightToSetTheClock)
{
    // CapPrm, CapEff and CapBnd in /proc/PID/status: CAP_SYS_TIME (bit 25)
    // in none of them.
    std::ifstream status("/proc/" + std::to_string(chronyd_->pid()) + "/status");
    std::string line;
    int sets = 0;
    while (std::getline(status, line)) {
        for (const char *set : {"CapPrm:", "CapEff:", "CapBnd:"}) {
            if (line.rfind(set, 0) != 0)
                continue;
            const unsigned long long caps = std::stoull(line.substr(std::strlen(set)), nullptr, 16);
            EXPECT_EQ(caps >> 25 & 1, 0u) << line;
            sets++;
        }
    }
    EXPECT_EQ(sets, 3);
}

TEST_F(NtsChronydTest, KeyEstablishmentThenAuthenticatedTime)
{
    const KeOutcome ke = key_establishment("localhost", certs_->ca);
    ASSERT_EQ(ke.status, NTS_OK) << nts_error_text(ke.status) << ": " << ke.reason;
    EXPECT_EQ(ke.result.protocol, NTS_PROTOCOL_NTPV4);
    EXPECT_EQ(ke.result.algorithm, NTS_AEAD_AES_SIV_CMAC_256);
    EXPECT_EQ(ke.result.cookie_count, 8);
    EXPECT_STREQ(ke.result.server, "") << "chronyd names no other server unless told to";
    EXPECT_EQ(ke.result.port, 123);

    // The first cookie, no placeholders: one new cookie back.
    const NtpOutcome first = ntp_exchange(ke.result.cookies[0], 0, ke.result.keys);
    ASSERT_FALSE(first.reply.empty()) << "chronyd did not answer the NTS request";
    ASSERT_EQ(first.status, NTS_OK) << nts_error_text(first.status);
    EXPECT_EQ(first.cookies.count, 1);

    // The header is an ordinary reply: the server's mode, chronyd's stratum,
    // our transmit value echoed, and the time of this machine's clock,
    // which chronyd serves.
    const NtpHeaderInfo info = ntp_decode_header(first.reply.data());
    EXPECT_EQ(info.vn, 4);
    EXPECT_EQ(info.mode, 4);
    EXPECT_EQ(info.stratum, 10);
    EXPECT_EQ(Bytes(first.reply.begin() + 24, first.reply.begin() + 32), first.transmit);
    NtpResult result{};
    result.t1 = first.t1.stamp;
    ASSERT_EQ(ntp_evaluate_reply(first.reply.data(), NTP_PACKET_SIZE, &first.t4, &result), NTP_SUCCESS);
    EXPECT_EQ(result.offset_seconds, 0);
    EXPECT_LT(std::abs(result.offset_ms), 100);

    // A cookie from that reply, three placeholders: four new cookies.
    const NtpOutcome second = ntp_exchange(first.cookies.cookies[0], 3, ke.result.keys);
    ASSERT_EQ(second.status, NTS_OK) << nts_error_text(second.status);
    EXPECT_EQ(second.cookies.count, 4);
}

TEST_F(NtsChronydTest, JarCarriesRequestsWithoutNewKeyEstablishment)
{
    const KeOutcome ke = key_establishment("127.0.0.1", certs_->ca);
    ASSERT_EQ(ke.status, NTS_OK) << ke.reason;
    const int32_t jar = nts_jar_open("127.0.0.1", kKePort, certs_->ca.c_str());
    nts_jar_store(jar, &ke.result);
    // Twenty requests on the cookies the replies bring: the jar stays full.
    for (int i = 0; i < 20; ++i) {
        NtsJarDraw draw;
        ASSERT_EQ(nts_jar_take(jar, &draw), 1) << "request " << i;
        const int32_t placeholders = nts_placeholders_for(draw.cookies_left, draw.cookie.length);
        const NtpOutcome o = ntp_exchange(draw.cookie, placeholders, draw.keys);
        ASSERT_EQ(o.status, NTS_OK) << "request " << i << ": " << nts_error_text(o.status);
        nts_jar_add(jar, draw.generation, &o.cookies);
        EXPECT_EQ(nts_jar_count(jar), 8) << "request " << i;
    }
    nts_jar_reset();
}

TEST_F(NtsChronydTest, AlteredRepliesAndOtherRequestsRepliesAreRefused)
{
    const KeOutcome ke = key_establishment("localhost", certs_->ca);
    ASSERT_EQ(ke.status, NTS_OK) << ke.reason;
    const NtpOutcome o = ntp_exchange(ke.result.cookies[0], 0, ke.result.keys);
    ASSERT_EQ(o.status, NTS_OK);
    // Recheck chronyd's reply with the identifier it echoed: then change it.
    const Bytes uid(o.reply.begin() + 52, o.reply.begin() + 84);
    NtsReplyCookies cookies;
    auto check = [&](Bytes reply, const uint8_t *key, const Bytes &with_uid) {
        return nts_ntp_check_reply(reply.data(), static_cast<int32_t>(reply.size()), with_uid.data(), key,
                                   &cookies);
    };
    ASSERT_EQ(check(o.reply, ke.result.keys.s2c, uid), NTS_OK);
    for (size_t at : {size_t{1}, size_t{32}, size_t{40}, size_t{47}, o.reply.size() - 1}) {
        Bytes altered = o.reply;
        altered[at] ^= 0x01;
        EXPECT_EQ(check(altered, ke.result.keys.s2c, uid), NTS_REJECT_AUTH_FAILED) << "byte " << at;
    }
    EXPECT_EQ(check(o.reply, ke.result.keys.c2s, uid), NTS_REJECT_AUTH_FAILED);
    EXPECT_EQ(check(o.reply, ke.result.keys.s2c, random_bytes(32)), NTS_REJECT_UID_MISMATCH);
    // The reply without its authenticator, as a relay would strip it.
    size_t at = 48;
    while (at + 4 <= o.reply.size() && (o.reply[at] << 8 | o.reply[at + 1]) != 0x0404)
        at += static_cast<size_t>(o.reply[at + 2] << 8 | o.reply[at + 3]);
    ASSERT_LT(at, o.reply.size()) << "no authenticator in chronyd's reply";
    EXPECT_EQ(check(Bytes(o.reply.begin(), o.reply.begin() + static_cast<long>(at)), ke.result.keys.s2c, uid),
              NTS_REJECT_NO_AUTH);
}

TEST_F(NtsChronydTest, ServerAnswersACookieItCannotOpenWithANak)
{
    const KeOutcome ke = key_establishment("localhost", certs_->ca);
    ASSERT_EQ(ke.status, NTS_OK) << ke.reason;
    NtsCookie damaged = ke.result.cookies[0];
    damaged.bytes[damaged.length - 1] ^= 0xFF;
    const NtpOutcome nak = ntp_exchange(damaged, 0, ke.result.keys);
    ASSERT_FALSE(nak.reply.empty());
    EXPECT_EQ(nak.status, NTS_REJECT_NAK);
    EXPECT_EQ(nak.cookies.count, 0);

    // A request sealed with the wrong key: chronyd cannot verify it.
    const NtpOutcome wrong_key = ntp_exchange(ke.result.cookies[1], 0, ke.result.keys, ke.result.keys.s2c);
    ASSERT_FALSE(wrong_key.reply.empty());
    EXPECT_EQ(wrong_key.status, NTS_REJECT_NAK);
}

TEST_F(NtsChronydTest, CertificateChecksHoldAgainstChronyd)
{
    const KeOutcome address = key_establishment("127.0.0.1", certs_->ca);
    EXPECT_EQ(address.status, NTS_OK) << address.reason;

    const KeOutcome name = key_establishment("ntp.example.com", certs_->ca);
    EXPECT_EQ(name.status, NTS_ERR_TLS_CERTIFICATE);
    EXPECT_EQ(name.reason, "hostname mismatch");

    const KeOutcome ca = key_establishment("localhost", certs_->other_ca);
    EXPECT_EQ(ca.status, NTS_ERR_TLS_CERTIFICATE);
    EXPECT_EQ(ca.reason, "unable to get local issuer certificate");
}

} // namespace
