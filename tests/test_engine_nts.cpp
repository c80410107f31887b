// The engine's NTS requests (RFC 8915), all on loopback in the test's
// namespace: against chronyd as NTS server (its certificate made by the
// test, without the right to set the clock), with a TCP relay in front of
// its key-establishment port that counts connections and a UDP relay in
// front of its NTP port (the one its key establishment names) that can
// tamper; and against a key-establishment server scripted here. The host's
// timers never fire by themselves: a test runs one out with ntp_timeout.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fake_ntp_server.h"
#include "fixtures/fixture_socket.h"
#include "fixtures/nts_certs.h"
#include "fixtures/nts_peers.h"
#include "ntp/ntp.h"
#include "support/fake_host.h"

namespace {

using namespace fake_host;

// chronyd: key establishment on 14460 behind the counting relay on 24460;
// NTP on 11123, and its key establishment names 127.0.0.2 (the UDP relay,
// also on 11123) as the NTP server. The scripted server listens on 24461.
constexpr uint16_t CHRONYD_KE_PORT = 14460;
constexpr uint16_t RELAY_KE_PORT = 24460;
constexpr uint16_t CHRONYD_NTP_PORT = 11123;
constexpr const char *RELAY_ADDRESS = "127.0.0.2";
constexpr uint16_t TEST_KE_PORT = 24461;

// Everything the suite runs against, started once.
struct Peers {
    NtsServer nts;
    const NtsCerts &certs = nts.certs;
    std::string why; // empty: all ready
    std::unique_ptr<TcpRelay> ke_relay;
    std::unique_ptr<UdpRelay> ntp_relay;
    std::unique_ptr<KeTestServer> ke_server;
};

Peers *peers = nullptr;

NtpRequest nts_request(uint16_t ke_port, const std::string &ca_file, const char *name = "localhost",
                       const char *ip = "127.0.0.1")
{
    NtpRequest r{};
    std::snprintf(r.server_name, sizeof r.server_name, "%s", name);
    std::snprintf(r.server_ip, sizeof r.server_ip, "%s", ip);
    r.context = 7;
    r.nts = 1;
    r.nts_port = ke_port;
    std::snprintf(r.ca_file, sizeof r.ca_file, "%s", ca_file.c_str());
    return r;
}

// A request to chronyd through both relays.
NtpRequest chronyd_request() { return nts_request(RELAY_KE_PORT, peers->certs.ca); }

// A request to the scripted key-establishment server.
NtpRequest scripted_request() { return nts_request(TEST_KE_PORT, peers->certs.ca); }

// The body of the first NTP extension field of this type, or nothing.
Bytes extension_field(const Bytes &packet, uint16_t type)
{
    for (size_t at = 48; at + 4 <= packet.size();) {
        const uint16_t t = static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]);
        const size_t length = static_cast<size_t>(packet[at + 2] << 8 | packet[at + 3]);
        if (length < 4 || at + length > packet.size())
            break;
        if (t == type)
            return Bytes(packet.begin() + static_cast<long>(at + 4), packet.begin() + static_cast<long>(at + length));
        at += length;
    }
    return {};
}
constexpr uint16_t EF_UNIQUE_IDENTIFIER = 0x0104, EF_COOKIE = 0x0204, EF_AUTHENTICATOR = 0x0404;

// A plain reply to request from "the server", its clock an hour ahead: what
// an attacker on the path can send, the request's origin echoed.
Bytes forged_reply(const Bytes &request)
{
    FakeRequest r;
    r.bytes = request;
    r.arrival = fake_ntp_now(0.0);
    FakeReply reply;
    reply.stratum = 1;
    reply.reference_id = 0x47505300; // "GPS"
    reply.offset_seconds = 3600.0;
    return fake_reply_bytes(r, reply);
}

class EngineNts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        peers = new Peers;
        ChronydNts settings;
        settings.ke_port = CHRONYD_KE_PORT;
        settings.ntp_port = CHRONYD_NTP_PORT;
        settings.ntp_server = RELAY_ADDRESS;
        peers->why = peers->nts.start(settings);
        if (!peers->why.empty())
            return;
        peers->ke_relay = std::make_unique<TcpRelay>("127.0.0.1", RELAY_KE_PORT, "127.0.0.1", CHRONYD_KE_PORT);
        peers->ntp_relay = std::make_unique<UdpRelay>(RELAY_ADDRESS, CHRONYD_NTP_PORT, "127.0.0.1", CHRONYD_NTP_PORT);
        peers->ke_server = std::make_unique<KeTestServer>("127.0.0.1", TEST_KE_PORT, peers->certs.server_cert,
                                                          peers->certs.server_key);
        if (peers->why.empty() &&
            !(peers->ke_relay->ready() && peers->ntp_relay->ready() && peers->ke_server->ready()))
            peers->why = "cannot bind the relays or the key-establishment server";
    }
    static void TearDownTestSuite()
    {
        delete peers;
        peers = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(peers->why.empty()) << peers->why;
        host.reset();
        peers->ntp_relay->set_hooks(nullptr, nullptr);
        threads_before_ = process_thread_count();
        ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    }
    void TearDown() override
    {
        ntp_shutdown();
        expect_no_engine_threads();
        peers->ntp_relay->set_hooks(nullptr, nullptr);
        host.reset();
    }

    // Makes the request and waits for its one report.
    Reported ask(const NtpRequest &request)
    {
        const size_t before = host.report_count();
        EXPECT_EQ(ntp_request_time(&request), NTP_SUCCESS);
        EXPECT_TRUE(host.wait_reports(before + 1)) << "no report";
        return host.report_count() > before ? host.report(before) : Reported{};
    }
    void expect_sockets_closed() { EXPECT_TRUE(wait_until([] { return socket_count() == 0; })); }
    // The engine leaves no thread of its own behind. A thread that has been
    // joined can still be listed in /proc for a moment, while the kernel
    // finishes its exit (the joiner is woken first, and on a busy machine
    // runs first), so the count is waited for.
    void expect_no_engine_threads()
    {
        EXPECT_TRUE(wait_until([this] { return process_thread_count() == threads_before_; }))
            << process_thread_count() << " threads, " << threads_before_ << " before the engine started";
    }

    int threads_before_ = 0;
};

// ---------------------------------------------------------------------------
// Against chronyd

TEST_F(EngineNts, AuthenticatedTimeOnCookiesAfterOneKeyEstablishment)
{
    const size_t seen = peers->ntp_relay->requests_seen().size();
    const int connections = peers->ke_relay->connections();
    const int requests = peers->ntp_relay->requests();
    constexpr int ROUNDS = 12; // more than a jar holds: the replies refill it
    for (int i = 0; i < ROUNDS; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const Reported r = ask(chronyd_request());
        ASSERT_EQ(r.status, NTP_COMPLETE) << r.status << " " << r.value << ": " << ntp_error_text(int32_t(r.value))
                                          << ": " << r.detail;
        EXPECT_EQ(r.result.authenticated, 1);
        EXPECT_EQ(r.result.offset_seconds, 0);
        EXPECT_LT(std::abs(r.result.offset_ms), 100);
        EXPECT_EQ(r.result.version, 4);
        EXPECT_EQ(r.result.stratum, 10);
        EXPECT_STREQ(r.result.server_address, RELAY_ADDRESS) << "the NTP server key establishment named";
        // One timer per request, stopped by the reply.
        EXPECT_EQ(host.started().size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(host.stopped().size(), static_cast<size_t>(i + 1));
    }
    EXPECT_EQ(peers->ke_relay->connections() - connections, 1) << "one key establishment for every request";
    EXPECT_EQ(peers->ntp_relay->requests() - requests, ROUNDS);
    // Each request carried a cookie of its own, and an identifier of its own.
    std::set<Bytes> cookies, identifiers;
    const std::vector<Bytes> sent = peers->ntp_relay->requests_seen();
    for (size_t i = seen; i < sent.size(); ++i) {
        const Bytes &request = sent[i];
        EXPECT_EQ(request[0], 0x23) << "NTPv4, client";
        cookies.insert(extension_field(request, EF_COOKIE));
        identifiers.insert(extension_field(request, EF_UNIQUE_IDENTIFIER));
    }
    EXPECT_EQ(cookies.size(), static_cast<size_t>(ROUNDS));
    EXPECT_EQ(identifiers.size(), static_cast<size_t>(ROUNDS));
    expect_sockets_closed();

    // ntp_shutdown forgets the cookies: the next engine runs key
    // establishment again.
    ntp_shutdown();
    ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    EXPECT_EQ(ask(chronyd_request()).status, NTP_COMPLETE);
    EXPECT_EQ(peers->ke_relay->connections() - connections, 2);
}

TEST_F(EngineNts, WrongTrustIsRefusedBeforeAnythingGoesToAnNtpPort)
{
    // Where an NTP request would go without a negotiated server.
    const FxSocket port_123 = fx_udp_bind("127.0.0.1", 123);
    ASSERT_NE(port_123, FX_NO_SOCKET);
    struct Case {
        const char *what;
        std::string ca_file;
        const char *name;
        const char *reason;
    };
    const Case cases[] = {
        {"another CA", peers->certs.other_ca, "localhost", "unable to get local issuer certificate"},
        {"a name the certificate does not carry", peers->certs.ca, "ntp.example.com", "hostname mismatch"},
    };
    const int requests = peers->ntp_relay->requests();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Reported r = ask(nts_request(RELAY_KE_PORT, c.ca_file, c.name));
        EXPECT_EQ(r.status, NTP_REQUEST_FAILED);
        EXPECT_EQ(r.value, NTP_ERR_NTS_CERTIFICATE);
        EXPECT_EQ(r.detail, c.reason);
        EXPECT_EQ(r.context, 7);
    }
    uint8_t buffer[2048];
    EXPECT_EQ(fx_receive(port_123, buffer, sizeof buffer, 200, nullptr, nullptr), -1);
    EXPECT_EQ(peers->ntp_relay->requests(), requests);
    fx_close(port_123);

    // A CA file that cannot be read refuses the request at once: no timer,
    // no connection, no report.
    const int connections = peers->ke_relay->connections();
    const size_t timers = host.started().size();
    NtpRequest missing = nts_request(RELAY_KE_PORT, "/nonexistent/ca.pem");
    EXPECT_EQ(ntp_request_time(&missing), NTP_ERR_NTS_CA_FILE);
    char detail[NTP_ERROR_DETAIL_SIZE];
    ASSERT_EQ(ntp_last_error_detail(detail, sizeof detail), NTP_SUCCESS);
    EXPECT_STRNE(detail, "");
    EXPECT_EQ(host.started().size(), timers);
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(peers->ke_relay->connections(), connections);
    EXPECT_EQ(host.report_count(), 2u);
    expect_sockets_closed();
}

// What a relay on the path can do to the reply: none of it completes the
// request, which waits on until its timeout.
TEST_F(EngineNts, TamperedOrForgedRepliesNeverCompleteTheRequest)
{
    // A byte flipped in the header (T3), in the Unique Identifier, in the
    // authenticator; the authenticator stripped; a plain reply of the
    // relay's own with the right origin, with and without the identifier.
    auto flip_at = [](long at) { // from the end when negative
        return [at](const Bytes &, const Bytes &reply) {
            Bytes changed = reply;
            changed[static_cast<size_t>(at >= 0 ? at : static_cast<long>(changed.size()) + at)] ^= 0x01;
            return std::vector<Bytes>{changed};
        };
    };
    auto strip = [](const Bytes &, const Bytes &reply) {
        const Bytes auth = extension_field(reply, EF_AUTHENTICATOR);
        return std::vector<Bytes>{Bytes(reply.begin(), reply.end() - static_cast<long>(auth.size() + 4))};
    };
    auto forge = [](bool with_identifier) {
        return [with_identifier](UdpRelay::RequestAction &a) {
            Bytes forged = forged_reply(a.request);
            if (with_identifier)
                forged.insert(forged.end(), a.request.begin() + 48, a.request.begin() + 48 + 36);
            a.answer_first.push_back(forged);
            a.forward = false;
        };
    };
    struct Case {
        const char *what;
        UdpRelay::RequestHook on_request;
        UdpRelay::ReplyHook on_reply;
    };
    const Case cases[] = {
        {"T3 flipped", nullptr, flip_at(40)},
        {"identifier flipped", nullptr, flip_at(60)},
        {"authenticator flipped", nullptr, flip_at(-20)},
        {"authenticator stripped", nullptr, strip},
        {"forged plain reply", forge(false), nullptr},
        {"forged reply with the identifier", forge(true), nullptr},
    };
    // Key establishment first, so each case's request goes out at once.
    ASSERT_EQ(ask(chronyd_request()).status, NTP_COMPLETE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.reset();
        peers->ntp_relay->set_hooks(c.on_request, c.on_reply);
        const int requests = peers->ntp_relay->requests();
        const NtpRequest request = chronyd_request();
        ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
        ASSERT_TRUE(wait_until([&] { return peers->ntp_relay->requests() > requests; }));
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(host.report_count(), 0u) << "the datagram ended the request";
        ntp_timeout();
        ASSERT_EQ(host.report_count(), 1u);
        EXPECT_EQ(host.report(0).status, NTP_NO_REPLY);
    }

    // A forged reply that comes first does not hide the real one after it.
    host.reset();
    peers->ntp_relay->set_hooks([](UdpRelay::RequestAction &a) { a.answer_first.push_back(forged_reply(a.request)); },
                                nullptr);
    const Reported r = ask(chronyd_request());
    ASSERT_EQ(r.status, NTP_COMPLETE);
    EXPECT_EQ(r.result.authenticated, 1);
    EXPECT_EQ(r.result.offset_seconds, 0) << "the forged hour was not taken";
}

TEST_F(EngineNts, NakDropsTheCookiesAndTheNextRequestRunsKeyEstablishmentAgain)
{
    ASSERT_EQ(ask(chronyd_request()).status, NTP_COMPLETE);
    const int connections = peers->ke_relay->connections();

    // The cookie damaged on the way: chronyd cannot open it and answers with
    // an NTS NAK, which ends nothing.
    host.reset();
    peers->ntp_relay->set_hooks(
        [](UdpRelay::RequestAction &a) {
            a.request[48 + 36 + 4 + 8] ^= 0xFF; // inside the cookie, after the identifier's field
        },
        nullptr);
    const int replies = peers->ntp_relay->replies();
    NtpRequest request = chronyd_request();
    ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return peers->ntp_relay->replies() > replies; })) << "chronyd sent no NAK";
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(host.report_count(), 0u);
    ntp_timeout();
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(host.report(0).status, NTP_NO_REPLY);
    EXPECT_NE(host.report(0).detail.find("NTS NAK"), std::string::npos) << host.report(0).detail;

    peers->ntp_relay->set_hooks(nullptr, nullptr);
    const Reported r = ask(chronyd_request());
    EXPECT_EQ(r.status, NTP_COMPLETE);
    EXPECT_EQ(r.result.authenticated, 1);
    EXPECT_EQ(peers->ke_relay->connections() - connections, 1) << "key establishment ran again";
}

TEST_F(EngineNts, AbortOrShutdownDuringTheNtpExchange)
{
    ASSERT_EQ(ask(chronyd_request()).status, NTP_COMPLETE);
    host.reset();
    peers->ntp_relay->set_hooks([](UdpRelay::RequestAction &a) { a.forward = false; }, nullptr);
    const int requests = peers->ntp_relay->requests();
    NtpRequest request = chronyd_request();
    ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return peers->ntp_relay->requests() > requests; }));
    EXPECT_EQ(ntp_abort(), NTP_SUCCESS);
    EXPECT_EQ(host.stopped().size(), 1u);
    ntp_timeout();
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(host.report_count(), 0u);
    expect_sockets_closed();

    ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return peers->ntp_relay->requests() > requests + 1; }));
    EXPECT_EQ(ntp_shutdown(), NTP_SUCCESS);
    EXPECT_EQ(host.report_count(), 0u);
    expect_no_engine_threads();
    ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
}

// ---------------------------------------------------------------------------
// Against the scripted key-establishment server

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes END = ke_record(KE_END_OF_MESSAGE, true);
const Bytes COOKIE = ke_record(KE_NEW_COOKIE, false, Bytes(100, 0xC0));

Bytes text_bytes(const char *text) { return Bytes(text, text + std::strlen(text)); }

TEST_F(EngineNts, KeyEstablishmentFailuresEachEndWithTheirCode)
{
    using B = KeTestServer::Behaviour;
    struct Case {
        const char *what;
        KeTestServer::Script script;
        bool needs_timeout;
        int32_t code;
        const char *detail; // a part of it
    };
    const Case cases[] = {
        {"Error record", {B::Respond, cat({ke_record(KE_ERROR, true, ke_u16(1)), END})}, false,
         NTP_ERR_NTS_SERVER_ERROR, "error code 1 (bad request)"},
        {"Warning record", {B::Respond, cat({ke_agreement(), ke_record(KE_WARNING, true, ke_u16(7)), COOKIE, END})},
         false, NTP_ERR_NTS_SERVER_ERROR, "warning code 7"},
        {"unknown critical record", {B::Respond, cat({ke_agreement(), ke_record(0x4000, true, ke_u16(1)), COOKIE, END})},
         false, NTP_ERR_NTS_BAD_RESPONSE, "unknown critical record (type 16384)"},
        {"no cookies", {B::Respond, cat({ke_agreement(), END})}, false, NTP_ERR_NTS_NO_COOKIES, "no cookies"},
        {"no common algorithm",
         {B::Respond, cat({ke_record(KE_NEXT_PROTOCOL, true, ke_u16(0)), ke_record(KE_AEAD_ALGORITHM, true, ke_u16(30)),
                           COOKIE, END})},
         false, NTP_ERR_NTS_NO_ALGORITHM, "AEAD"},
        {"an NTP server at an IPv6 address",
         {B::Respond, cat({ke_agreement(), ke_record(KE_SERVER, true, text_bytes("2001:db8::1")), COOKIE, END})},
         false, NTP_ERR_NTS_BAD_RESPONSE, "\"2001:db8::1\", an IPv6 address"},
        {"the end before End of Message", {B::EndEarly, cat({ke_agreement(), COOKIE})}, false,
         NTP_ERR_NTS_BAD_RESPONSE, "End of Message"},
        {"no ALPN", {B::Respond, cat({ke_agreement(), COOKIE, END}), false}, false, NTP_ERR_NTS_TLS, "ntske/1"},
        {"a stall after the request", {B::StallAtResponse, {}}, true, NTP_ERR_NTS_KE_TIMEOUT, "response"},
        {"a stall at accept", {B::StallAtAccept, {}}, true, NTP_ERR_NTS_KE_TIMEOUT, "TLS handshake"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.reset();
        peers->ke_server->set_script(c.script);
        const int connections = peers->ke_server->connections();
        const int ended = peers->ke_server->ended_by_client();
        const NtpRequest request = scripted_request();
        ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
        if (c.needs_timeout) {
            ASSERT_TRUE(wait_until([&] { return peers->ke_server->connections() > connections; }));
            std::this_thread::sleep_for(QUIET);
            EXPECT_EQ(host.report_count(), 0u);
            ntp_timeout();
        }
        ASSERT_TRUE(host.wait_reports(1));
        const Reported r = host.report(0);
        EXPECT_EQ(r.status, NTP_REQUEST_FAILED);
        EXPECT_EQ(r.value, c.code) << ntp_error_text(static_cast<int32_t>(r.value)) << ": " << r.detail;
        EXPECT_NE(r.detail.find(c.detail), std::string::npos) << r.detail;
        // A timeout's timer is the one that ran out; a failure stops it.
        EXPECT_EQ(host.stopped().size(), c.needs_timeout ? 0u : 1u);
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(host.report_count(), 1u) << "one report";
        expect_sockets_closed();
        EXPECT_TRUE(wait_until([&] { return peers->ke_server->ended_by_client() > ended; }))
            << "the connection was left open";
    }

    // No server on the port at all.
    host.reset();
    const FxSocket closed = fx_tcp_bind("127.0.0.1", 0);
    const Reported r = ask(nts_request(fx_local_port(closed), peers->certs.ca));
    EXPECT_EQ(r.status, NTP_REQUEST_FAILED);
    EXPECT_EQ(r.value, NTP_ERR_NTS_CONNECT);
    EXPECT_NE(r.detail.find("127.0.0.1 port"), std::string::npos) << r.detail;
    fx_close(closed);
}

// The NTP server and port that key establishment names (RFC 8915 sections
// 4.1.7, 4.1.8): the request goes there, authenticated with a cookie from
// the response, and so does the next one, on the next cookie, without a new
// key establishment.
TEST_F(EngineNts, RequestGoesWhereKeyEstablishmentSays)
{
    struct Case {
        const char *what;
        const char *asked; // the server's name in the request; "": its address only
        Bytes records;
        const char *address;
        uint16_t port;
    };
    const Case cases[] = {
        {"no Server or Port record", "localhost", {}, "127.0.0.1", 123},
        {"its own name, written otherwise", "localhost", ke_record(KE_SERVER, true, text_bytes("LocalHost.")),
         "127.0.0.1", 123},
        {"an address and a port", "localhost",
         cat({ke_record(KE_SERVER, true, text_bytes("127.0.0.3")), ke_record(KE_PORT, true, ke_u16(1123))}),
         "127.0.0.3", 1123},
        // Looked up on the engine's lookup thread, not on the data thread.
        {"a name to look up, and a port", "",
         cat({ke_record(KE_SERVER, true, text_bytes("localhost")), ke_record(KE_PORT, true, ke_u16(1124))}),
         "127.0.0.1", 1124},
    };
    const Bytes second_cookie = ke_record(KE_NEW_COOKIE, false, Bytes(100, 0xC1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.reset();
        const FxSocket ntp = fx_udp_bind(c.address, c.port);
        ASSERT_NE(ntp, FX_NO_SOCKET);
        peers->ke_server->set_script(
            {KeTestServer::Behaviour::Respond, cat({ke_agreement(), c.records, COOKIE, second_cookie, END})});
        const int connections = peers->ke_server->connections();
        const NtpRequest request = nts_request(TEST_KE_PORT, peers->certs.ca, c.asked);
        for (const Bytes &cookie : {Bytes(100, 0xC0), Bytes(100, 0xC1)}) {
            ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
            uint8_t buffer[2048];
            const int got = fx_receive(ntp, buffer, sizeof buffer, WAIT_MS, nullptr, nullptr);
            ASSERT_GT(got, 48);
            const Bytes sent(buffer, buffer + got);
            EXPECT_EQ(sent[0], 0x23);
            EXPECT_EQ(extension_field(sent, EF_COOKIE), cookie) << "the response's cookies in turn";
            EXPECT_EQ(ntp_abort(), NTP_SUCCESS);
            expect_sockets_closed();
        }
        EXPECT_EQ(peers->ke_server->connections() - connections, 1);
        fx_close(ntp);
        ntp_shutdown(); // the next case's key establishment starts afresh
        ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    }
    EXPECT_EQ(host.report_count(), 0u);
}

// A name for the NTP server that has no address: the request ends with its
// own code, and so does the next, which looks the name up again on the
// cookies the first left (no new key establishment); a timer that runs out
// first ends the request too.
TEST_F(EngineNts, NamedNtpServerWithoutAnAddress)
{
    peers->ke_server->set_script(
        {KeTestServer::Behaviour::Respond,
         cat({ke_agreement(), ke_record(KE_SERVER, true, text_bytes("no-such-host.invalid")), COOKIE, COOKIE, COOKIE,
              END})});
    const int connections = peers->ke_server->connections();
    const NtpRequest request = scripted_request();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "after key establishment" : "on a cookie in hand");
        host.reset();
        const Reported r = ask(request);
        EXPECT_EQ(r.status, NTP_REQUEST_FAILED);
        EXPECT_EQ(r.value, NTP_ERR_UNKNOWN_SERVER);
        EXPECT_NE(r.detail.find("no-such-host.invalid, named by key establishment, has no IPv4 address"),
                  std::string::npos)
            << r.detail;
        EXPECT_EQ(host.stopped().size(), 1u) << "the timer is stopped";
        expect_sockets_closed();
    }
    EXPECT_EQ(peers->ke_server->connections() - connections, 1);

    host.reset();
    host.inside_start_timer = [] { ntp_timeout(); };
    ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(host.report(0).status, NTP_REQUEST_FAILED);
    EXPECT_EQ(host.report(0).value, NTP_ERR_UNKNOWN_SERVER);
    EXPECT_NE(host.report(0).detail.find("not found in time"), std::string::npos) << host.report(0).detail;
    EXPECT_TRUE(host.stopped().empty());
    expect_sockets_closed();
}

TEST_F(EngineNts, AbortOrShutdownDuringKeyEstablishment)
{
    for (const auto behaviour : {KeTestServer::Behaviour::StallAtAccept, KeTestServer::Behaviour::StallAtResponse}) {
        host.reset();
        peers->ke_server->set_script({behaviour, {}});
        const int connections = peers->ke_server->connections();
        const int ended = peers->ke_server->ended_by_client();
        const NtpRequest request = scripted_request();
        ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
        ASSERT_TRUE(wait_until([&] { return peers->ke_server->connections() > connections; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ntp_abort(), NTP_SUCCESS);
        EXPECT_EQ(host.stopped().size(), 1u) << "the timer is stopped";
        ntp_timeout(); // a timer that fired anyway finds nothing to end
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(host.report_count(), 0u);
        expect_sockets_closed();
        EXPECT_TRUE(wait_until([&] { return peers->ke_server->ended_by_client() > ended; }));
    }

    // A new request right after, and a shutdown in the middle of it.
    host.reset();
    const int ended = peers->ke_server->ended_by_client();
    const int connections = peers->ke_server->connections();
    const NtpRequest request = scripted_request();
    ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return peers->ke_server->connections() > connections; }));
    EXPECT_EQ(ntp_shutdown(), NTP_SUCCESS);
    EXPECT_EQ(host.report_count(), 0u);
    expect_no_engine_threads();
    EXPECT_TRUE(wait_until([&] { return peers->ke_server->ended_by_client() > ended; }));
    ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
}

// A host whose timer runs out before start_timer has returned: the request
// ends as a key establishment that timed out, and no connection is made.
TEST_F(EngineNts, TimerThatRunsOutBeforeKeyEstablishmentStarts)
{
    const int connections = peers->ke_server->connections();
    host.inside_start_timer = [] { ntp_timeout(); };
    const NtpRequest request = scripted_request();
    ASSERT_EQ(ntp_request_time(&request), NTP_SUCCESS);
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(host.report(0).status, NTP_REQUEST_FAILED);
    EXPECT_EQ(host.report(0).value, NTP_ERR_NTS_KE_TIMEOUT);
    EXPECT_TRUE(host.stopped().empty());
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(peers->ke_server->connections(), connections);
    expect_sockets_closed();
}

} // namespace
