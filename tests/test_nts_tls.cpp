// The TLS client and key establishment, against an NTS-KE server inside the
// test over memory buffers (OpenSSL on the server side, with certificates
// the test makes): a good exchange in one piece and in many, the
// certificate and name checks, ALPN, TLS 1.3, the server's error records,
// a connection that ends early, an end in every phase, and sessions on two
// threads.
#include <openssl/err.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/nts_certs.h"
#include "fixtures/tls_test_server.h"
#include "nts/nts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one NTS-KE record: a big-endian 16-bit type word whose top bit is set when critical, a
// big-endian 16-bit body length, then the body. For example, rec(4, {0, 15}) gives 80 04 00 02 00
// 0F.
Bytes rec(uint16_t type, const Bytes &body, bool critical = true)
{
    const uint16_t word = static_cast<uint16_t>(type | (critical ? 0x8000 : 0));
    Bytes b = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word), static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Takes the left side by value and extends that copy, so records can be chained with + without
// changing any operand.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The exact bytes the client must send as its request. GoodExchange compares the server's read
// with it, and its first four bytes serve elsewhere as stray input after a session has ended or
// failed.
const Bytes kRequest = {0x80, 1, 0, 2, 0, 0, 0x80, 4, 0, 2, 0, 15, 0x80, 0, 0, 0};

// Lays out records of types 1 and 4, then extra, then one non-critical type-5 record of 100 bytes
// per cookie, each filled with 0xC0 + i so that no two cookies match, and last an empty type-0
// record.
Bytes response_with(int cookies, const Bytes &extra = {})
{
    Bytes r = rec(1, {0, 0}) + rec(4, {0, 15}) + extra;
    for (int i = 0; i < cookies; ++i)
        r = r + rec(5, Bytes(100, static_cast<uint8_t>(0xC0 + i)), false);
    return r + rec(0, {});
}

class NtsTlsTest : public testing::Test {
protected:
    // Makes the certificates once for the whole suite. make returns an empty string on success, or
    // the reason it failed.
    static void SetUpTestSuite()
    {
        certs_ = new NtsCerts;
        why_ = certs_->make();
    }
    static void TearDownTestSuite()
    {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override
    {
        // A failed make fails every test here with its reason, instead of letting tests run
        // against missing files.
        ASSERT_TRUE(why_.empty()) << why_;
    }

    // Server options from the made server certificate and key. Tests copy these and change alpn or
    // tls12_only.
    TlsTestServer::Options server_options() const { return {certs_->server_cert, certs_->server_key}; }

    static NtsCerts *certs_;
    static std::string why_;
};

NtsCerts *NtsTlsTest::certs_ = nullptr;
std::string NtsTlsTest::why_;

// Moves bytes between the client and the server until neither has more to
// say. The client gets the server's bytes in pieces of chunk bytes (0: all at
// once). Returns the client's last status.
int32_t pump(NtsKeSession &client, TlsTestServer &server, size_t chunk = 0)
{
    // Starts from the session's current status, so a pump in which nothing moves returns that
    // status unchanged.
    int32_t status = client.status;
    // The 100-round cap bounds a client and server that keep answering each other.
    for (int round = 0; round < 100; ++round) {
        bool moved = false;
        const uint8_t *out = nullptr;
        const int32_t n = nts_ke_output(&client, &out);
        if (n > 0) {
            server.receive(out, static_cast<size_t>(n));
            // Tells the session only after the server has taken the bytes, so the same bytes are
            // not offered again in the next round.
            nts_ke_output_sent(&client, n);
            moved = true;
        }
        const Bytes back = server.take_output();
        for (size_t at = 0; at < back.size();) {
            // With chunk 5 and 12 waiting bytes, the pieces are 5, 5 and 2. With chunk 0 there is
            // one piece.
            const size_t piece = chunk == 0 ? back.size() : std::min(chunk, back.size() - at);
            status = nts_ke_received(&client, back.data() + at, static_cast<int32_t>(piece));
            at += piece;
            moved = true;
        }
        if (!moved)
            break;
    }
    return status;
}

// Fields start at -1, or empty, so a step that never ran is easy to tell apart from one that
// returned a real status.
struct Exchange {
    int32_t started = -1;
    int32_t status = -1;
    std::string reason;
    Bytes request;          // what the server read
    NtsKeResult result{};
    NtsKeys server_keys{};
    bool server_keys_exported = false;
};

// One key establishment: the client for name with ca_file against a server
// with these options that answers the request with response.
Exchange exchange(const char *name, const std::string &ca_file, const TlsTestServer::Options &options,
                  const Bytes &response, size_t chunk = 0)
{
    Exchange e;
    TlsTestServer server;
    const std::string why = server.start(options);
    EXPECT_TRUE(why.empty()) << why;
    NtsKeSession s;
    e.started = nts_ke_start(&s, name, ca_file.c_str());
    // Connection and pumping happen only if start returned NTS_PENDING. Otherwise the start status
    // is the outcome.
    if (e.started == NTS_PENDING) {
        // This status is overwritten by pump's, which reflects the handshake.
        e.status = nts_ke_connected(&s);
        e.status = pump(s, server, chunk);
        // The server reads the request and answers only after a finished handshake. Otherwise
        // request stays empty, which tests use to show that nothing reached a refused server.
        if (server.handshake_done()) {
            e.request = server.read();
            e.server_keys_exported = server.export_keys(e.server_keys.c2s, e.server_keys.s2c);
            server.write(response);
            e.status = pump(s, server, chunk);
        }
    } else {
        e.status = e.started;
    }
    // Reason and result are copied before nts_ke_end, because after the end nts_ke_result returns
    // null.
    e.reason = s.reason;
    if (const NtsKeResult *r = nts_ke_result(&s))
        e.result = *r;
    nts_ke_end(&s);
    // The OpenSSL error queue belongs to each thread, so this checks that the session left nothing
    // queued on the thread that ran it.
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the TLS library's error queue was left with an error";
    return e;
}

TEST_F(NtsTlsTest, GoodExchangeGivesTheServersKeysAndCookies)
{
    const Exchange e = exchange("localhost", certs_->ca, server_options(), response_with(8));
    ASSERT_EQ(e.status, NTS_OK) << nts_error_text(e.status) << ": " << e.reason;
    EXPECT_EQ(e.request, kRequest);
    ASSERT_TRUE(e.server_keys_exported);
    // The two sides derived the same keys from the same TLS secret with the
    // exporter label and context of RFC 8915 section 5.1.
    EXPECT_EQ(std::memcmp(e.result.keys.c2s, e.server_keys.c2s, NTS_KEY_SIZE), 0);
    EXPECT_EQ(std::memcmp(e.result.keys.s2c, e.server_keys.s2c, NTS_KEY_SIZE), 0);
    // The two directions' keys must differ from each other.
    EXPECT_NE(std::memcmp(e.result.keys.c2s, e.result.keys.s2c, NTS_KEY_SIZE), 0);
    EXPECT_EQ(e.result.cookie_count, 8);
    // No port record was sent, yet the result reports port 123.
    EXPECT_EQ(e.result.port, 123);
}

TEST_F(NtsTlsTest, ByteByByteAndInSeveralRecordsGivesTheSame)
{
    const Exchange bytewise = exchange("localhost", certs_->ca, server_options(), response_with(8), 1);
    ASSERT_EQ(bytewise.status, NTS_OK) << bytewise.reason;
    EXPECT_EQ(bytewise.result.cookie_count, 8);

    // The response in TLS records of 5 bytes each, so records and TLS records
    // never line up.
    TlsTestServer server;
    ASSERT_EQ(server.start(server_options()), "");
    NtsKeSession s;
    ASSERT_EQ(nts_ke_start(&s, "localhost", certs_->ca.c_str()), NTS_PENDING);
    nts_ke_connected(&s);
    pump(s, server);
    ASSERT_TRUE(server.handshake_done());
    const Bytes response = response_with(3, rec(6, Bytes{'n', 't', 'p', '.', 'e', 'x'}) + rec(7, {0x10, 0x00}));
    // Writes the response to the server in 5-byte slices, pumping after each one.
    for (size_t at = 0; at < response.size(); at += 5) {
        server.write(Bytes(response.begin() + static_cast<long>(at),
                           response.begin() + static_cast<long>(std::min(at + 5, response.size()))));
        const int32_t status = pump(s, server);
        // Every slice but the last leaves the session NTS_PENDING; only the whole response
        // completes it.
        if (at + 5 < response.size()) {
            ASSERT_EQ(status, NTS_PENDING) << "at " << at;
        }
    }
    ASSERT_EQ(s.status, NTS_OK) << s.reason;
    const NtsKeResult *r = nts_ke_result(&s);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->server, "ntp.ex");
    EXPECT_EQ(r->port, 0x1000);
    EXPECT_EQ(r->cookie_count, 3);
    EXPECT_TRUE(server.closed_by_peer()) << "the client ends TLS with close_notify once done";
    EXPECT_EQ(nts_ke_peer_closed(&s), NTS_OK) << "the server's close after the response is no failure";
    nts_ke_end(&s);
    // After nts_ke_end the result is gone.
    EXPECT_EQ(nts_ke_result(&s), nullptr);
}

TEST_F(NtsTlsTest, CertificateMustBeTrustedAndNameTheServer)
{
    struct Case {
        const char *what;
        const char *name;
        std::string ca;
        int32_t status;
        const char *reason; // part of the TLS library's text
    };
    const std::vector<Case> cases = {
        {"the name in the certificate", "localhost", certs_->ca, NTS_OK, ""},
        {"that name fully qualified", "localhost.", certs_->ca, NTS_OK, ""},
        {"the address in the certificate", "127.0.0.1", certs_->ca, NTS_OK, ""},
        {"a name the certificate does not carry", "ntp.example.com", certs_->ca, NTS_ERR_TLS_CERTIFICATE,
         "hostname mismatch"},
        {"a wildcard-looking name", "*.localhost", certs_->ca, NTS_ERR_TLS_CERTIFICATE, "hostname mismatch"},
        {"an address the certificate does not carry", "127.0.0.2", certs_->ca, NTS_ERR_TLS_CERTIFICATE,
         "IP address mismatch"},
        {"another CA", "localhost", certs_->other_ca, NTS_ERR_TLS_CERTIFICATE, "local issuer"},
        {"the system's trust store", "localhost", "", NTS_ERR_TLS_CERTIFICATE, "local issuer"},
    };
    for (const Case &c : cases) {
        const Exchange e = exchange(c.name, c.ca, server_options(), response_with(1));
        EXPECT_EQ(e.status, c.status) << c.what << ": " << nts_error_text(e.status) << ": " << e.reason;
        // For the NTS_OK cases the expected reason is "", which find locates at 0 in any string,
        // so only the failures check their text.
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.what << ": " << e.reason;
        if (c.status != NTS_OK) {
            EXPECT_TRUE(e.request.empty()) << c.what << ": the request went to a server not trusted";
        }
    }
}

TEST_F(NtsTlsTest, CaFileThatCannotBeReadFailsBeforeAnyConnection)
{
    const Exchange missing = exchange("localhost", "/nonexistent/ca.pem", server_options(), response_with(1));
    EXPECT_EQ(missing.started, NTS_ERR_TLS_CA_FILE);
    EXPECT_FALSE(missing.reason.empty());
    // A file that holds no certificate: the server's key.
    const Exchange not_a_ca = exchange("localhost", certs_->server_key, server_options(), response_with(1));
    EXPECT_EQ(not_a_ca.started, NTS_ERR_TLS_CA_FILE);
    NtsKeSession s;
    // An empty name is refused at start, and calling connected on that session is refused too.
    EXPECT_EQ(nts_ke_start(&s, "", certs_->ca.c_str()), NTS_ERR_INVALID_PARAMETER);
    EXPECT_EQ(nts_ke_connected(&s), NTS_ERR_INVALID_PARAMETER);
    nts_ke_end(&s);
}

TEST_F(NtsTlsTest, ServerMustAgreeToNtsKeOverTls13)
{
    TlsTestServer::Options no_alpn = server_options();
    no_alpn.alpn = false;
    const Exchange a = exchange("localhost", certs_->ca, no_alpn, response_with(1));
    EXPECT_EQ(a.status, NTS_ERR_TLS_ALPN) << a.reason;
    EXPECT_TRUE(a.request.empty()) << "the request went to a server that did not agree to NTS-KE";

    TlsTestServer::Options tls12 = server_options();
    tls12.tls12_only = true;
    const Exchange b = exchange("localhost", certs_->ca, tls12, response_with(1));
    // A TLS 1.2-only server fails with the general TLS status, with "protocol" in the reason.
    EXPECT_EQ(b.status, NTS_ERR_TLS);
    EXPECT_NE(b.reason.find("protocol"), std::string::npos) << b.reason;
}

TEST_F(NtsTlsTest, ServerThatSpeaksNoTlsFails)
{
    NtsKeSession s;
    ASSERT_EQ(nts_ke_start(&s, "localhost", certs_->ca.c_str()), NTS_PENDING);
    ASSERT_EQ(nts_ke_connected(&s), NTS_PENDING);
    const char http[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    // Bytes that are not TLS at all make the first received call fail.
    EXPECT_EQ(nts_ke_received(&s, reinterpret_cast<const uint8_t *>(http), sizeof http - 1), NTS_ERR_TLS);
    EXPECT_NE(std::string(s.reason), "");
    EXPECT_EQ(ERR_peek_error(), 0UL);
    nts_ke_end(&s);
}

TEST_F(NtsTlsTest, ServersRecordsDecideTheOutcome)
{
    struct Case {
        const char *what;
        Bytes response;
        int32_t status;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"Error record", rec(2, {0, 1}) + rec(0, {}), NTS_ERR_KE_SERVER_ERROR, "error code 1 (bad request)"},
        {"Warning record", response_with(1, rec(3, {0, 9})), NTS_ERR_KE_WARNING, "warning code 9"},
        {"unknown critical record", response_with(1, rec(0x1234, {})), NTS_ERR_KE_UNKNOWN_CRITICAL, "critical"},
        {"no cookies", response_with(0), NTS_ERR_KE_NO_COOKIES, "no cookies"},
        {"no common algorithm", rec(1, {0, 0}) + rec(4, {}) + rec(0, {}), NTS_ERR_KE_NO_ALGORITHM, "AEAD"},
    };
    for (const Case &c : cases) {
        const Exchange e = exchange("localhost", certs_->ca, server_options(), c.response);
        EXPECT_EQ(e.status, c.status) << c.what << ": " << nts_error_text(e.status);
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.what << ": " << e.reason;
        // Every failure, including one after cookie records had arrived, reports zero cookies.
        EXPECT_EQ(e.result.cookie_count, 0) << c.what;
    }
}

TEST_F(NtsTlsTest, ConnectionThatEndsEarlyIsTruncated)
{
    // The server's close_notify after half the response.
    {
        TlsTestServer server;
        ASSERT_EQ(server.start(server_options()), "");
        NtsKeSession s;
        nts_ke_start(&s, "localhost", certs_->ca.c_str());
        nts_ke_connected(&s);
        pump(s, server);
        server.write(rec(1, {0, 0}) + rec(4, {0, 15}));
        // The server ends TLS after only the first two records, so the end record never comes.
        server.close();
        EXPECT_EQ(pump(s, server), NTS_ERR_KE_TRUNCATED);
        nts_ke_end(&s);
    }
    // The connection's end after half the response, and during the handshake.
    {
        TlsTestServer server;
        ASSERT_EQ(server.start(server_options()), "");
        NtsKeSession s;
        nts_ke_start(&s, "localhost", certs_->ca.c_str());
        nts_ke_connected(&s);
        pump(s, server);
        server.write(rec(1, {0, 0}));
        pump(s, server);
        // The peer's close in the middle of a response counts as truncation, and the session keeps
        // that status.
        EXPECT_EQ(nts_ke_peer_closed(&s), NTS_ERR_KE_TRUNCATED);
        // Input after a failure returns the stored failure instead of being processed.
        EXPECT_EQ(nts_ke_received(&s, kRequest.data(), 4), NTS_ERR_KE_TRUNCATED) << "a failure is final";
        nts_ke_end(&s);
    }
    {
        NtsKeSession s;
        nts_ke_start(&s, "localhost", certs_->ca.c_str());
        nts_ke_connected(&s);
        // A close before any handshake is a TLS failure, not a truncated response.
        EXPECT_EQ(nts_ke_peer_closed(&s), NTS_ERR_TLS);
        nts_ke_end(&s);
    }
}

TEST_F(NtsTlsTest, EndingInAnyPhaseFreesEverything)
{
    // Under AddressSanitizer a leak in any phase fails the run.
    for (int stop = 0; stop < 4; ++stop) {
        TlsTestServer server;
        ASSERT_EQ(server.start(server_options()), "");
        NtsKeSession s;
        nts_ke_start(&s, "localhost", certs_->ca.c_str());
        if (stop >= 1)
            nts_ke_connected(&s); // handshake under way
        if (stop >= 2) {
            pump(s, server); // request sent
            EXPECT_EQ(s.phase, NtsKePhase::Response);
        }
        if (stop >= 3) {
            server.write(response_with(2));
            pump(s, server);
            EXPECT_EQ(s.phase, NtsKePhase::Done);
        }
        nts_ke_end(&s);
        // A second nts_ke_end on the same session must do no harm.
        nts_ke_end(&s);
        EXPECT_EQ(nts_ke_result(&s), nullptr);
        // After the end, received returns the stored status unchanged and output offers no bytes.
        EXPECT_EQ(nts_ke_received(&s, kRequest.data(), 4), s.status) << "stop " << stop;
        const uint8_t *out = nullptr;
        EXPECT_EQ(nts_ke_output(&s, &out), 0);
    }
}

TEST_F(NtsTlsTest, SessionsOnTwoThreadsKeepTheirOwnOutcomes)
{
    // One after another: a failure on one thread leaves nothing behind for
    // the next session there or on the other thread.
    Exchange first, second, third;
    // Each thread is joined before the next starts, so these three run one after another.
    std::thread([&] { first = exchange("localhost", certs_->ca, server_options(), response_with(1)); }).join();
    std::thread([&] { second = exchange("localhost", certs_->other_ca, server_options(), response_with(1)); })
        .join();
    std::thread([&] { third = exchange("localhost", certs_->ca, server_options(), response_with(2)); }).join();
    EXPECT_EQ(first.status, NTS_OK);
    EXPECT_EQ(second.status, NTS_ERR_TLS_CERTIFICATE);
    EXPECT_EQ(third.status, NTS_OK) << third.reason;
    EXPECT_EQ(third.result.cookie_count, 2);

    // At once: good and refused sessions interleaved on two threads.
    std::atomic<int> good{0}, refused{0};
    // Counts how many of ten sessions end with the expected status.
    auto run = [&](const std::string &ca, std::atomic<int> &count, int32_t expected) {
        for (int i = 0; i < 10; ++i)
            if (exchange("localhost", ca, server_options(), response_with(1)).status == expected)
                count++;
    };
    // Both threads run at the same time, one trusting the right CA and one the wrong CA.
    std::thread a(run, certs_->ca, std::ref(good), NTS_OK);
    std::thread b(run, certs_->other_ca, std::ref(refused), NTS_ERR_TLS_CERTIFICATE);
    a.join();
    b.join();
    EXPECT_EQ(good.load(), 10);
    EXPECT_EQ(refused.load(), 10);
}

} // namespace
