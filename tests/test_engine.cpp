// The engine's request lifecycle against a fake NTP server (and chronyd,
// natively), with fake host services that record every call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/chronyd_runner.h"
#include "fixtures/fake_ntp_server.h"
#include "fixtures/fixture_socket.h"
#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"
#include "sockets/sock.h"
#include "sockets/sock_test_seams.h"
#include "support/fake_clock.h"
#include "support/fake_host.h"

#if VELNAR_SOCK_POLLER_EPOLL
#include "support/high_descriptors.h"
#endif

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

using namespace fake_host;

NtpRequest request_for(const std::string &server_ip, int32_t context = 7)
{
    NtpRequest r{};
    std::snprintf(r.server_name, sizeof r.server_name, "%s", "name.not.used.invalid");
    std::snprintf(r.server_ip, sizeof r.server_ip, "%s", server_ip.c_str());
    r.context = context;
    return r;
}

// The client's clock is fixed at this time (T1 and T4); the fake server's
// replies carry this time plus the offset as T2 and T3.
const SYSTEMTIME CLIENT_TIME = FakeClock::make(2024, 5, 17, 12, 0, 0, 250);

uint64_t client_timestamp()
{
    NtpTimestamp ts = 0;
    ntp_systemtime_to_timestamp(&CLIENT_TIME, &ts);
    return ts;
}

FakeReply reply_with_offset(double seconds)
{
    FakeReply reply;
    const auto shift = static_cast<uint64_t>(static_cast<int64_t>(seconds * 4294967296.0));
    reply.receive = client_timestamp() + shift;
    reply.transmit = client_timestamp() + shift;
    return reply;
}

std::vector<uint8_t> valid_reply(const FakeRequest &request, double offset = 10.0)
{
    return fake_reply_bytes(request, reply_with_offset(offset));
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.reset();
        clock.set(CLIENT_TIME);
        ASSERT_TRUE(server.ready()) << "cannot bind the fake server at " << server.address();
        server.answer(reply_with_offset(10.0));
        ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    }
    void TearDown() override
    {
        ntp_shutdown();
        host.reset();
    }

    // Makes a request to the fake server and expects it to be under way.
    void request(int32_t context = 7)
    {
        const NtpRequest r = request_for(server.address(), context);
        ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
    }
    // No report beyond the `reports` already made.
    void expect_no_report_for_a_while(size_t reports = 0)
    {
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(host.report_count(), reports);
    }
    void expect_sockets_closed() { EXPECT_TRUE(wait_until([] { return socket_count() == 0; })); }

    FakeClock clock;
    FakeNtpServer server;
};

// ---------------------------------------------------------------------------
// Start and stop

TEST(EngineStart, InitAndShutdownCodes)
{
    EXPECT_EQ(ntp_shutdown(), NTP_ERR_NOT_INITIALISED);
    NtpRequest r = request_for("127.0.0.1");
    EXPECT_EQ(ntp_request_time(&r), NTP_ERR_NOT_INITIALISED);
    EXPECT_EQ(ntp_abort(), NTP_ERR_NOT_INITIALISED);

    EXPECT_EQ(ntp_init(nullptr), NTP_ERR_INVALID_PARAMETERS);
    const NtpHostCallbacks missing[] = {
        {nullptr, fake_stop_timer, fake_on_complete},
        {fake_start_timer, nullptr, fake_on_complete},
        {fake_start_timer, fake_stop_timer, nullptr},
    };
    for (const auto &callbacks : missing)
        EXPECT_EQ(ntp_init(&callbacks), NTP_ERR_INVALID_PARAMETERS);

    ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    EXPECT_EQ(ntp_init(&fake_callbacks), NTP_ERR_ALREADY_INITIALISED);
    EXPECT_EQ(ntp_shutdown(), NTP_SUCCESS);
    EXPECT_EQ(ntp_shutdown(), NTP_ERR_NOT_INITIALISED);
    EXPECT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS) << "the engine starts again after a shutdown";
    EXPECT_EQ(ntp_shutdown(), NTP_SUCCESS);
}

TEST(EngineStart, SocketLayerStartedBySomeoneElse)
{
    const SocketInit init{ntp_get_rx_buffer};
    ASSERT_EQ(sock_init(&init), SK_OK);
    EXPECT_EQ(ntp_init(&fake_callbacks), NTP_ERR_SOCKET_INIT);
    NtpRequest r = request_for("127.0.0.1");
    EXPECT_EQ(ntp_request_time(&r), NTP_ERR_NOT_INITIALISED) << "the engine stays uninitialised";
    sock_shutdown();
    EXPECT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS) << "and may be initialised again";
    EXPECT_EQ(ntp_shutdown(), NTP_SUCCESS);
}

TEST(EngineTexts, EveryCodeHasItsText)
{
    const std::pair<int32_t, const char *> texts[] = {
        {0, "SUCCESS"},
        {1, "Velnar NTP not initialised"},
        {2, "Velnar NTP already initialised"},
        {3, "Socket init failure"},
        {4, "UDP Socket Open Failed"},
        {5, "UDP Socket Send Failed"},
        {6, "Invalid parameters"},
        {7, "NTP Request Already in Progress"},
        {8, "Unknown server name"},
        {9, "Timer allocation failed"},
        {10, "Invalid NTP reply packet length"},
        {11, "Server time not synchronised"},
        {12, "Invalid Mode"},
        {13, "Unsupported NTP version"},
        {14, "Server time too uncertain (root distance over 16 s)"},
        {15, "Server refused: kiss code"},
        {16, "Request not sent: server refused with kiss code"},
        {17, "Request not sent: server sent kiss code RATE"},
        {18, "No reply from NTP server"},
        {19, "No address of the requested family"},
        {20, "Invalid server name or address"},
        {21, "NTS is not available in this build"},
        {22, "NTS CA file could not be read"},
        {23, "NTS key establishment server not reachable"},
        {24, "NTS TLS handshake failed"},
        {25, "NTS server certificate not trusted"},
        {26, "NTS server offers no common algorithm"},
        {27, "NTS server reported an error"},
        {28, "NTS server sent no cookies"},
        {29, "Invalid NTS key establishment response"},
        {30, "No reply from NTS key establishment server"},
        {31, "unknown return code"},
        {1000, "unknown return code"},
        {-1, "unknown return code"},
        {INT32_MIN, "unknown return code"},
    };
    for (const auto &[code, text] : texts)
        EXPECT_STREQ(ntp_error_text(code), text) << "code " << code;
}

TEST(EngineBuffer, HandsOutItsBufferUpTo2048Bytes)
{
    void *buffer = ntp_get_rx_buffer(nullptr, NTP_RX_BUFFER_SIZE);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(ntp_get_rx_buffer(nullptr, 48), buffer) << "one buffer, handed out again";
    EXPECT_EQ(ntp_get_rx_buffer(nullptr, NTP_RX_BUFFER_SIZE + 1), nullptr);
}

// ---------------------------------------------------------------------------
// Refused requests: the first failure in the order 1, 6, 7, 8, 4, 5, 9, with
// no report and no socket left behind.

struct RefusalCase {
    const char *name;
    bool uninitialised, null_request, outstanding, unknown_name, port_taken, unsendable, no_timer;
    int32_t expected;
};

TEST_F(Engine, RefusalsComeInTheirOrder)
{
    const RefusalCase cases[] = {
        {"uninitialised before null", true, true, false, false, false, false, false, NTP_ERR_NOT_INITIALISED},
        {"null before in progress", false, true, true, false, false, false, false, NTP_ERR_INVALID_PARAMETERS},
        {"in progress before unknown name", false, false, true, true, true, true, true, NTP_ERR_IN_PROGRESS},
        {"unknown name before port", false, false, false, true, true, false, true, NTP_ERR_UNKNOWN_SERVER},
        {"port before send", false, false, false, false, true, true, true, NTP_ERR_UDP_OPEN},
        {"send before timer", false, false, false, false, false, true, true, NTP_ERR_UDP_SEND},
        {"timer", false, false, false, false, false, false, true, NTP_ERR_TIMER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        if (c.uninitialised)
            ntp_shutdown();
        if (c.outstanding) {
            server.answer_nothing();
            request();
        }
        FxSocket taken = FX_NO_SOCKET;
        NtpRequest r = request_for(server.address());
        if (c.unknown_name) {
            r.server_ip[0] = '\0';
            r.server_name[0] = '\0';
        }
        if (c.port_taken) {
            taken = fx_udp_bind("0.0.0.0", 0);
            ASSERT_NE(taken, FX_NO_SOCKET);
            r.local_port = fx_local_port(taken);
        }
        if (c.unsendable) // a given address is used as it is, so this excludes an unknown name
            std::snprintf(r.server_ip, sizeof r.server_ip, "255.255.255.255"); // broadcast, not allowed
        host.refuse_timers = c.no_timer;
        const size_t timers_before = host.started().size();

        EXPECT_EQ(ntp_request_time(c.null_request ? nullptr : &r), c.expected);

        if (c.expected != NTP_ERR_TIMER) {
            EXPECT_EQ(host.started().size(), timers_before) << "no timer before the last step";
        }
        fx_close(taken);
        if (c.outstanding) {
            EXPECT_EQ(ntp_abort(), NTP_SUCCESS);
            server.answer(reply_with_offset(10.0));
        }
        if (c.uninitialised) {
            ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
        }
        expect_sockets_closed();
        expect_no_report_for_a_while();
        EXPECT_TRUE(host.stopped().size() <= (c.outstanding ? 1u : 0u));
    }
}

// A build without a TLS library (Windows here) refuses an NTS request, after
// the checks that come before it and before the name is looked up, and never
// sends it as plain NTP. A build with one makes it (test_engine_nts).
#if !VELNAR_TEST_HAVE_NTS
TEST_F(Engine, NtsRequestIsRefusedWhereTheBuildHasNoTls)
{
    NtpRequest r = request_for(server.address());
    r.nts = 1;
    std::snprintf(r.ca_file, sizeof r.ca_file, "%s", "ca.pem");
    EXPECT_EQ(ntp_request_time(&r), NTP_ERR_NTS_UNAVAILABLE);
    EXPECT_STREQ(ntp_error_text(NTP_ERR_NTS_UNAVAILABLE), "NTS is not available in this build");
    r.server_ip[0] = r.server_name[0] = '\0';
    EXPECT_EQ(ntp_request_time(&r), NTP_ERR_NTS_UNAVAILABLE) << "before the name is looked up";
    EXPECT_TRUE(host.started().empty());
    expect_no_report_for_a_while();
    EXPECT_EQ(server.requests(), 0);
    expect_sockets_closed();

    // After the in-progress check; and a plain request is made as ever.
    server.answer_nothing();
    request();
    r = request_for(server.address());
    r.nts = 1;
    EXPECT_EQ(ntp_request_time(&r), NTP_ERR_IN_PROGRESS);
    EXPECT_EQ(ntp_abort(), NTP_SUCCESS);
}
#endif

TEST_F(Engine, UnresolvableNameIsUnknownServer)
{
    NtpRequest r{};
    std::snprintf(r.server_name, sizeof r.server_name, "no-such-host.invalid");
    EXPECT_EQ(ntp_request_time(&r), NTP_ERR_UNKNOWN_SERVER);
    EXPECT_TRUE(host.started().empty());
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(Engine, NoTimerMeansNoReportEvenWhenTheServerAnswers)
{
    // The reply is already waiting when start_timer gives up.
    host.refuse_timers = true;
    host.inside_start_timer = [this] {
        server.wait_for_sent(1, WAIT_MS);
        std::this_thread::sleep_for(5ms);
    };
    NtpRequest r = request_for(server.address());
    EXPECT_EQ(ntp_request_time(&r), NTP_ERR_TIMER);
    ASSERT_TRUE(server.wait_for_sent(1, WAIT_MS)) << "the request went out and was answered";
    expect_sockets_closed();
    expect_no_report_for_a_while();
    host.refuse_timers = false;
    host.inside_start_timer = nullptr;
    request();
    ASSERT_TRUE(host.wait_reports(1));
    EXPECT_EQ(host.report(0).status, NTP_COMPLETE) << "the engine is free again";
}

TEST_F(Engine, TimerThatRunsOutBeforeStartTimerReturns)
{
    // A host whose timer thread outruns start_timer: the request is
    // unanswered, reported once, and its socket closed.
    server.answer_nothing();
    host.inside_start_timer = [] { ntp_timeout(); };
    request(5);
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(host.report(0).status, NTP_NO_REPLY);
    EXPECT_EQ(host.report(0).context, 5);
    EXPECT_TRUE(host.stopped().empty());
    ntp_timeout();
    EXPECT_EQ(host.report_count(), 1u);
    expect_sockets_closed();
}

TEST_F(Engine, TimerStartedWhileShutdownOverlapsIsStopped)
{
    // ntp_shutdown runs while start_timer has not returned, so it finds no
    // timer to stop. The timer is the request's own: left running, it would
    // fire ntp_timeout into the next request and end it as unanswered.
    const std::pair<const char *, std::function<void()>> cases[] = {
        {"shutdown", [] { ntp_shutdown(); }},
        {"shutdown and a new start", [] {
             ntp_shutdown();
             ntp_init(&fake_callbacks);
         }},
    };
    for (const auto &[name, overlap] : cases) {
        SCOPED_TRACE(name);
        host.reset();
        host.inside_start_timer = overlap;
        NtpRequest r = request_for(server.address());
        EXPECT_EQ(ntp_request_time(&r), NTP_ERR_NOT_INITIALISED);
        const int32_t id = host.last_timer_id();
        EXPECT_EQ(host.stopped(), std::vector<int32_t>{id});
        expect_no_report_for_a_while();
        ntp_shutdown();
        ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    }
}

// ---------------------------------------------------------------------------
// The request that goes out

TEST_F(Engine, ServerIpIsUsedWithoutLookup)
{
    NtpRequest r = request_for(server.address(), 42);
    std::snprintf(r.server_name, sizeof r.server_name, "no-such-host.invalid");
    ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
    ASSERT_TRUE(host.wait_reports(1));
    EXPECT_EQ(host.report(0).context, 42);
    EXPECT_EQ(host.report(0).status, NTP_COMPLETE);
}

TEST_F(Engine, ResolvesIntoItsOwnCopyEachTime)
{
    NtpRequest r{};
    std::snprintf(r.server_name, sizeof r.server_name, "%s", server.address().c_str());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
        ASSERT_TRUE(host.wait_reports(static_cast<size_t>(i + 1)));
        EXPECT_EQ(r.server_ip[0], '\0') << "the caller's record is not written";
    }
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(Engine, RequestCarriesAFreshRandomTransmitValue)
{
    // More requests than the engine reads random values for at once.
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        request();
        ASSERT_TRUE(host.wait_reports(static_cast<size_t>(i + 1)));
    }
    ASSERT_EQ(server.requests(), count);
    std::vector<uint64_t> values;
    for (int i = 0; i < count; ++i) {
        const FakeRequest q = server.request(i);
        ASSERT_EQ(q.bytes.size(), 48u);
        EXPECT_EQ(q.bytes[0], 0x0B);
        EXPECT_TRUE(std::all_of(q.bytes.begin() + 1, q.bytes.begin() + 40, [](uint8_t b) { return b == 0; }));
        EXPECT_NE(q.transmit(), client_timestamp()) << "not the clock";
        values.push_back(q.transmit());
    }
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::unique(values.begin(), values.end()), values.end()) << "a new value per request";
}

TEST_F(Engine, TimeoutHandedToTheTimer)
{
    const std::pair<int32_t, int32_t> cases[] = {{0, 5}, {30, 30}, {1, 1}, {-3, -3}};
    for (const auto &[timeout, seconds] : cases) {
        host.reset();
        server.answer_nothing();
        NtpRequest r = request_for(server.address());
        r.timeout = timeout;
        ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
        ASSERT_EQ(host.started().size(), 1u);
        EXPECT_EQ(host.started()[0], seconds) << "timeout " << timeout;
        ASSERT_EQ(ntp_abort(), NTP_SUCCESS);
    }
}

// ---------------------------------------------------------------------------
// The reply

TEST_F(Engine, CompletesWithTheEnginesResult)
{
    request(1234);
    ASSERT_TRUE(host.wait_reports(1));
    const Reported r = host.report(0);
    EXPECT_EQ(r.context, 1234);
    EXPECT_EQ(r.status, NTP_COMPLETE);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.result.offset_seconds, 10);
    EXPECT_EQ(r.result.offset_ms, 0);
    EXPECT_EQ(r.result.t1, client_timestamp());
    EXPECT_EQ(r.result.t1_time.wMilliseconds, CLIENT_TIME.wMilliseconds);
    EXPECT_EQ(r.result.t2_time.wSecond, 10);
    EXPECT_EQ(r.result.authenticated, 0) << "a plain request";
    EXPECT_EQ(r.detail, "");
    EXPECT_EQ(host.stopped(), std::vector<int32_t>{host.last_timer_id()}) << "its timer stopped once";
    expect_sockets_closed();
}

TEST_F(Engine, OnlyTheRealReplyEndsTheRequest)
{
    // From another address, from another port, with another originate value,
    // too short to carry one: all ignored; then the reply itself.
    server.set_script([this](const FakeRequest &q) {
        FakeReply wrong_origin = reply_with_offset(-99.0);
        wrong_origin.originate = q.transmit() ^ 1;
        std::vector<uint8_t> truncated = valid_reply(q, -99.0);
        truncated.resize(31);
        return std::vector<FakeDatagram>{
            {valid_reply(q, -99.0), FakeSource::OtherAddress, 0},
            {valid_reply(q, -99.0), FakeSource::OtherPort, 0},
            {fake_reply_bytes(q, wrong_origin), FakeSource::Server, 0},
            {truncated, FakeSource::Server, 0},
            {valid_reply(q, 10.0), FakeSource::Server, 200},
        };
    });
    request();
    ASSERT_TRUE(host.wait_reports(1));
    EXPECT_EQ(host.report(0).status, NTP_COMPLETE);
    EXPECT_EQ(host.report(0).result.offset_seconds, 10) << "the real reply, not a stray datagram";
    EXPECT_EQ(server.sent(), 5);
    EXPECT_EQ(host.stopped().size(), 1u);
    expect_sockets_closed();
}

TEST_F(Engine, StrayDatagramsLeaveTheRequestToItsTimeout)
{
    server.set_script([this](const FakeRequest &q) {
        FakeReply wrong_origin = reply_with_offset(3.0);
        wrong_origin.originate = 0;
        return std::vector<FakeDatagram>{
            {valid_reply(q), FakeSource::OtherAddress, 0},
            {valid_reply(q), FakeSource::OtherPort, 0},
            {fake_reply_bytes(q, wrong_origin), FakeSource::Server, 0},
        };
    });
    request();
    ASSERT_TRUE(server.wait_for_sent(3, WAIT_MS));
    expect_no_report_for_a_while();
    ntp_timeout();
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(host.report(0).status, NTP_NO_REPLY);
}

// One table of replies through the engine: what each is reported as, which
// kiss it leaves in ntp_last_kiss, and what becomes of the next request to
// the same server. Each case starts a fresh engine, whose kiss table is empty.
TEST_F(Engine, RepliesAndWhatTheyLeaveBehind)
{
    constexpr uint32_t FAKE = 0x46414B45;
    struct Case {
        const char *name;
        std::function<void(FakeReply &)> craft;
        int32_t status, code;
        uint32_t kiss;          // in ntp_last_kiss after the report
        int32_t next;             // what ntp_request_time answers next
        int32_t seconds_left = 0; // the refusal's, for RATE
        uint8_t leap = 0;         // for a completed request
    };
    auto kiss = [](const char (&code)[5], uint8_t header = 0x24) {
        return [&code, header](FakeReply &r) {
            r.stratum = 0;
            r.header = header;
            r.reference_id = ntp_kiss_code(code);
        };
    };
    const Case cases[] = {
        {"47 bytes", [](FakeReply &r) { r.length = 47; }, NTP_INVALID_REPLY, NTP_ERR_REPLY_LENGTH, 0, NTP_SUCCESS},
        {"49 bytes", [](FakeReply &r) { r.length = 49; }, NTP_INVALID_REPLY, NTP_ERR_REPLY_LENGTH, 0, NTP_SUCCESS},
        {"leap indicator 3", [](FakeReply &r) { r.header = 0xE4; }, NTP_INVALID_REPLY, NTP_ERR_NOT_SYNCHRONISED, 0,
         NTP_SUCCESS},
        {"stratum 16", [](FakeReply &r) { r.stratum = 16; }, NTP_INVALID_REPLY, NTP_ERR_NOT_SYNCHRONISED, 0,
         NTP_SUCCESS},
        {"client mode", [](FakeReply &r) { r.header = 0x23; }, NTP_INVALID_REPLY, NTP_ERR_INVALID_MODE, 0,
         NTP_SUCCESS},
        {"kiss DENY", kiss("DENY"), NTP_INVALID_REPLY, NTP_ERR_KISS_OF_DEATH, ntp_kiss_code("DENY"),
         NTP_ERR_KISS_DENIED},
        {"kiss RSTR", kiss("RSTR"), NTP_INVALID_REPLY, NTP_ERR_KISS_OF_DEATH, ntp_kiss_code("RSTR"),
         NTP_ERR_KISS_DENIED},
        {"kiss RATE, leap 3 as ntpd sends it", kiss("RATE", 0xE4), NTP_INVALID_REPLY, NTP_ERR_KISS_OF_DEATH,
         ntp_kiss_code("RATE"), NTP_ERR_KISS_RATE, NTP_KISS_BACKOFF_FIRST},
        {"kiss of an unknown code", kiss("QXZW"), NTP_INVALID_REPLY, NTP_ERR_KISS_OF_DEATH, ntp_kiss_code("QXZW"),
         NTP_SUCCESS},
        {"kiss NTSN", kiss("NTSN"), NTP_INVALID_REPLY, NTP_ERR_KISS_OF_DEATH, ntp_kiss_code("NTSN"), NTP_SUCCESS},
        {"version 0", [](FakeReply &r) { r.header = 0x04; }, NTP_INVALID_REPLY, NTP_ERR_UNSUPPORTED_VERSION, 0,
         NTP_SUCCESS},
        {"version 5", [](FakeReply &r) { r.header = 0x2C; }, NTP_INVALID_REPLY, NTP_ERR_UNSUPPORTED_VERSION, 0,
         NTP_SUCCESS},
        {"root distance 16 s", [](FakeReply &r) { r.root_delay = 0x00100000; r.root_dispersion = 0x00080000; },
         NTP_COMPLETE, 0, 0, NTP_SUCCESS},
        {"root distance 16 s and 2^-16", [](FakeReply &r) { r.root_delay = 0x00100000; r.root_dispersion = 0x00080001; },
         NTP_INVALID_REPLY, NTP_ERR_TOO_UNCERTAIN, 0, NTP_SUCCESS},
        {"leap 1: a second to insert", [](FakeReply &r) { r.header = 0x64; }, NTP_COMPLETE, 0, 0, NTP_SUCCESS, 0, 1},
        {"leap 2: a second to drop", [](FakeReply &r) { r.header = 0xA4; }, NTP_COMPLETE, 0, 0, NTP_SUCCESS, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ntp_shutdown();
        host.reset();
        ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
        FakeReply reply = reply_with_offset(10.0);
        c.craft(reply);
        // A valid reply right after it: a refused reply is final.
        server.set_script([reply, this](const FakeRequest &q) {
            return std::vector<FakeDatagram>{{fake_reply_bytes(q, reply)}, {valid_reply(q), FakeSource::Server, 50}};
        });
        const int requests = server.requests();
        request();
        ASSERT_TRUE(host.wait_reports(1));
        const Reported r = host.report(0);
        EXPECT_EQ(r.status, c.status);
        if (c.status == NTP_COMPLETE) {
            EXPECT_EQ(r.result.leap, c.leap);
            EXPECT_EQ(r.result.reference_id, FAKE);
            EXPECT_EQ(r.result.offset_seconds, 10);
        } else {
            EXPECT_EQ(r.value, c.code);
        }
        EXPECT_EQ(host.stopped().size(), 1u);
        NtpKissInfo last{};
        ASSERT_EQ(ntp_last_kiss(&last), NTP_SUCCESS);
        EXPECT_EQ(last.kiss_code, c.kiss);
        EXPECT_STREQ(last.server_address, c.kiss != 0 ? server.address().c_str() : "");
        EXPECT_EQ(last.seconds_left, c.seconds_left) << "a RATE tells its back-off";
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(host.report_count(), 1u);
        expect_sockets_closed();

        // The next request to the same server.
        server.answer(reply_with_offset(10.0));
        const NtpRequest next = request_for(server.address());
        ASSERT_EQ(ntp_request_time(&next), c.next);
        if (c.next == NTP_SUCCESS) {
            ASSERT_TRUE(host.wait_reports(2));
            EXPECT_EQ(host.report(1).status, NTP_COMPLETE);
            EXPECT_EQ(server.requests(), requests + 2);
            continue;
        }
        // Refused: nothing was sent, opened or started, and nothing is reported.
        ASSERT_EQ(ntp_last_kiss(&last), NTP_SUCCESS);
        EXPECT_EQ(last.kiss_code, c.kiss);
        EXPECT_STREQ(last.server_address, server.address().c_str());
        EXPECT_EQ(last.seconds_left, c.seconds_left);
        EXPECT_EQ(host.started().size(), 1u);
        expect_sockets_closed();
        expect_no_report_for_a_while(1);
        EXPECT_EQ(server.requests(), requests + 1);
    }
}

// The server's clock runs 10 s ahead. T1 and T4 come from the fake clock, T4
// 0.25 s after T1; the server receives 0.0625 s after T1 (by the client's
// clock) and answers 0.125 s later. Binary fractions, so the wire and the
// millisecond table carry every time exactly.
TEST_F(Engine, DelayAndOffsetAgainstTheServersKnownOffset)
{
    clock.set(CLIENT_TIME); // 12:00:00.250
    clock.push(FakeClock::make(2024, 5, 17, 12, 0, 0, 500));
    const uint64_t t1 = client_timestamp();
    const uint64_t second = uint64_t{1} << 32;
    FakeReply reply;
    reply.receive = t1 + 10 * second + second / 16;
    reply.transmit = *reply.receive + second / 8;
    reply.root_delay = 0x00000A00;      // 10/256 s
    reply.root_dispersion = 0x00000080; // 1/512 s
    server.answer(reply);
    request();
    ASSERT_TRUE(host.wait_reports(1));
    const NtpResult r = host.report(0).result;
    // ((T2 - T1) + (T3 - T4)) / 2 = (10.0625 + 9.9375) / 2;
    // (T4 - T1) - (T3 - T2) = 0.25 - 0.125. (A fraction reads as a part of
    // 2^32 - 1, not 2^32, hence the margin.)
    EXPECT_NEAR(r.offset, 10.0, 1e-8);
    EXPECT_NEAR(r.delay, 0.125, 1e-9);
    EXPECT_EQ(r.offset_seconds, 10);
    EXPECT_EQ(r.offset_ms, 0);
    EXPECT_EQ(r.version, 4);
    EXPECT_EQ(r.stratum, 2);
    EXPECT_EQ(r.poll, 6);
    EXPECT_EQ(r.precision, -20);
    EXPECT_EQ(r.root_delay, 10.0 / 256);
    EXPECT_EQ(r.root_dispersion, 1.0 / 512);
    EXPECT_EQ(r.reference_time, *reply.receive - second) << "the fake sets its clock a second before";
    EXPECT_STREQ(r.server_address, server.address().c_str());
}

// DENY stops every request to that address, before anything is opened or
// sent, until the engine is shut down; other addresses are asked as ever.
TEST_F(Engine, DenyStopsRequestsToThatAddressUntilShutdown)
{
    FakeReply deny = reply_with_offset(10.0);
    deny.stratum = 0;
    deny.reference_id = ntp_kiss_code("DENY");
    server.answer(deny);
    request();
    ASSERT_TRUE(host.wait_reports(1));
    ASSERT_EQ(host.report(0).value, NTP_ERR_KISS_OF_DEATH);
    server.answer(reply_with_offset(10.0));

    // In the order of refusals: after an unknown name, before a taken port.
    NtpRequest r = request_for(server.address());
    FxSocket taken = fx_udp_bind("0.0.0.0", 0);
    ASSERT_NE(taken, FX_NO_SOCKET);
    r.local_port = fx_local_port(taken);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ntp_request_time(&r), NTP_ERR_KISS_DENIED);
    fx_close(taken);
    // However the address is written: "127.1" is 127.0.0.1.
    ASSERT_EQ(server.address(), "127.0.0.1");
    const NtpRequest short_form = request_for("127.1");
    EXPECT_EQ(ntp_request_time(&short_form), NTP_ERR_KISS_DENIED);
    NtpKissInfo refused{};
    ntp_last_kiss(&refused);
    EXPECT_STREQ(refused.server_address, "127.0.0.1");
    NtpRequest unknown = request_for("");
    unknown.server_name[0] = '\0';
    EXPECT_EQ(ntp_request_time(&unknown), NTP_ERR_UNKNOWN_SERVER);
    expect_no_report_for_a_while(1);
    EXPECT_EQ(server.requests(), 1) << "nothing more was sent";
    EXPECT_EQ(host.started().size(), 1u);

    // Another address is asked (nobody answers there; the request is aborted).
    const NtpRequest elsewhere = request_for("127.0.0.9");
    EXPECT_EQ(ntp_request_time(&elsewhere), NTP_SUCCESS);
    EXPECT_EQ(ntp_abort(), NTP_SUCCESS);

    ntp_shutdown();
    ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    NtpKissInfo last{};
    ntp_last_kiss(&last);
    EXPECT_EQ(last.kiss_code, 0u) << "a new start has met no kiss";
    request();
    ASSERT_TRUE(host.wait_reports(2));
    EXPECT_EQ(host.report(1).status, NTP_COMPLETE);
    EXPECT_EQ(server.requests(), 2);
}

// RATE's back-off, on the engine's monotonic clock moved by the test: 64 s,
// then doubled with each RATE up to an hour; a good reply between two RATEs
// does not start it again at 64 s.
TEST_F(Engine, RateBacksOffDoublingOnTheEnginesClock)
{
    FakeMonotonicClock monotonic;
    FakeReply rate = reply_with_offset(10.0);
    rate.stratum = 0;
    rate.reference_id = ntp_kiss_code("RATE");
    const NtpRequest r = request_for(server.address());
    size_t reports = 0;
    int requests = 0;
    for (int32_t expected : {64, 128, 256, 512, 1024, 2048, 3600, 3600}) {
        SCOPED_TRACE(expected);
        server.answer(rate);
        ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
        ASSERT_TRUE(host.wait_reports(++reports));
        EXPECT_EQ(host.report(reports - 1).value, NTP_ERR_KISS_OF_DEATH);
        ++requests;

        NtpKissInfo last{};
        monotonic.advance(static_cast<uint64_t>(expected) * 1000 - 500);
        EXPECT_EQ(ntp_request_time(&r), NTP_ERR_KISS_RATE);
        ntp_last_kiss(&last);
        EXPECT_EQ(last.kiss_code, ntp_kiss_code("RATE"));
        EXPECT_EQ(last.seconds_left, 1);
        monotonic.advance(500);

        if (expected == 256) {
            // A good reply in between.
            server.answer(reply_with_offset(10.0));
            ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
            ASSERT_TRUE(host.wait_reports(++reports));
            EXPECT_EQ(host.report(reports - 1).status, NTP_COMPLETE);
            ++requests;
        }
    }
    EXPECT_EQ(server.requests(), requests) << "no refused request reached the server";
}

TEST_F(Engine, ASecondOrLateDatagramIsIgnored)
{
    server.set_script([this](const FakeRequest &q) {
        return std::vector<FakeDatagram>{{valid_reply(q, 10.0)}, {valid_reply(q, 20.0), FakeSource::Server, 50}};
    });
    request();
    ASSERT_TRUE(server.wait_for_sent(2, WAIT_MS));
    std::this_thread::sleep_for(QUIET);
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(host.report(0).result.offset_seconds, 10);

    // A reply that comes after the timeout.
    host.reset();
    server.set_script([this](const FakeRequest &q) {
        return std::vector<FakeDatagram>{{valid_reply(q), FakeSource::Server, 200}};
    });
    request();
    ntp_timeout();
    ASSERT_TRUE(server.wait_for_sent(3, WAIT_MS));
    std::this_thread::sleep_for(QUIET);
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(host.report(0).status, NTP_NO_REPLY);
}

// ---------------------------------------------------------------------------
// The timeout

TEST_F(Engine, TimeoutReportsNoReplyExactlyOnce)
{
    server.answer_nothing();
    request(99);
    ntp_timeout();
    ntp_timeout();
    ASSERT_EQ(host.report_count(), 1u);
    const Reported r = host.report(0);
    EXPECT_EQ(r.context, 99);
    EXPECT_EQ(r.status, NTP_NO_REPLY);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_TRUE(host.stopped().empty()) << "a timer that ran out is not stopped";
    expect_sockets_closed();
}

TEST_F(Engine, RequestFromInsideTheReport)
{
    // During NO_REPLY the request still counts as outstanding; during a
    // completed report it has ended, and a new one may start.
    const std::pair<bool, int32_t> cases[] = {{true, NTP_ERR_IN_PROGRESS}, {false, NTP_SUCCESS}};
    for (const auto &[time_out, expected] : cases) {
        host.reset();
        std::atomic<int32_t> inner{-1};
        std::atomic<bool> report_kept{true};
        const std::string address = server.address();
        host.set_inside_report([&, address](const Reported &reported) {
            if (inner.load() != -1)
                return;
            // The new request reads the clock for its T1; the record being
            // reported must not change under the host.
            const auto *live = reinterpret_cast<const NtpResult *>(reported.value);
            clock.set(FakeClock::make(2030, 1, 1, 0, 0, 0, 0));
            const NtpRequest r = request_for(address);
            inner = ntp_request_time(&r);
            if (reported.status == NTP_COMPLETE)
                report_kept = live->t1 == reported.result.t1 && live->t1_time.wYear == CLIENT_TIME.wYear;
            clock.set(CLIENT_TIME);
        });
        if (time_out)
            server.answer_nothing();
        else
            server.answer(reply_with_offset(10.0));
        request();
        if (time_out)
            ntp_timeout();
        ASSERT_TRUE(host.wait_reports(1));
        EXPECT_EQ(inner.load(), expected) << (time_out ? "no reply" : "complete");
        EXPECT_TRUE(report_kept.load());
        host.set_inside_report(nullptr);
        if (expected == NTP_SUCCESS) {
            ASSERT_TRUE(host.wait_reports(2)) << "the request made inside the report completes too";
        } else {
            request(); // free again once the report has returned
            ASSERT_EQ(ntp_abort(), NTP_SUCCESS);
        }
    }
}

// ---------------------------------------------------------------------------
// Shutdown and abort

TEST_F(Engine, ShutdownDropsTheOutstandingRequest)
{
    server.set_script([this](const FakeRequest &q) {
        return std::vector<FakeDatagram>{{valid_reply(q), FakeSource::Server, 200}};
    });
    request();
    const int32_t id = host.last_timer_id();
    EXPECT_EQ(ntp_shutdown(), NTP_SUCCESS);
    EXPECT_EQ(host.stopped(), std::vector<int32_t>{id}) << "its timer cannot fire into a later request";
    ntp_timeout(); // a timer that fired anyway finds nothing
    ASSERT_TRUE(server.wait_for_sent(1, WAIT_MS));
    expect_no_report_for_a_while();
    EXPECT_EQ(ntp_shutdown(), NTP_ERR_NOT_INITIALISED);
    ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    server.answer(reply_with_offset(10.0));
    request();
    ASSERT_TRUE(host.wait_reports(1));
    EXPECT_EQ(host.report(0).status, NTP_COMPLETE);
}

TEST_F(Engine, AbortEndsTheRequestWithoutAReport)
{
    EXPECT_EQ(ntp_abort(), NTP_SUCCESS) << "nothing to abort";
    server.set_script([this](const FakeRequest &q) {
        return std::vector<FakeDatagram>{{valid_reply(q), FakeSource::Server, 150}};
    });
    request();
    const int32_t id = host.last_timer_id();
    EXPECT_EQ(ntp_abort(), NTP_SUCCESS);
    EXPECT_EQ(host.stopped(), std::vector<int32_t>{id});
    ntp_timeout();
    ASSERT_TRUE(server.wait_for_sent(1, WAIT_MS));
    expect_no_report_for_a_while();
    expect_sockets_closed();

    server.answer(reply_with_offset(10.0));
    request(); // at once
    ASSERT_TRUE(host.wait_reports(1));
    EXPECT_EQ(host.report(0).status, NTP_COMPLETE);
}

// A new request may use the same local port at once after an abort or a
// report: the closed request's socket no longer holds it.
TEST_F(Engine, SameLocalPortRightAfterAbortOrReport)
{
    FxSocket probe = fx_udp_bind("0.0.0.0", 0);
    ASSERT_NE(probe, FX_NO_SOCKET);
    const uint16_t port = fx_local_port(probe);
    fx_close(probe);
    NtpRequest r = request_for(server.address());
    r.local_port = port;

    // Counts the requests that went out, so the server's answer can be
    // changed only once it has seen every earlier one.
    std::atomic<int> made{0};
    auto make = [&] {
        const int32_t result = ntp_request_time(&r);
        if (result == NTP_SUCCESS)
            made++;
        return result;
    };
    auto unanswered = [&] {
        server.answer_nothing();
        EXPECT_EQ(make(), NTP_SUCCESS);
    };
    auto answered = [&] {
        EXPECT_TRUE(server.wait_for_requests(made, WAIT_MS));
        // Only this request is answered, not the one that follows it.
        auto first = std::make_shared<std::atomic<bool>>(true);
        server.set_script([first](const FakeRequest &q) {
            if (!first->exchange(false))
                return std::vector<FakeDatagram>{};
            return std::vector<FakeDatagram>{{valid_reply(q), FakeSource::Server, 0}};
        });
        EXPECT_EQ(make(), NTP_SUCCESS);
    };
    // Each makes a request, ends it, and makes the next one at once; gives
    // what that one returned.
    const std::pair<const char *, std::function<int32_t()>> cases[] = {
        {"after ntp_abort", [&] {
             unanswered();
             EXPECT_EQ(ntp_abort(), NTP_SUCCESS);
             return make();
         }},
        {"after the no-reply report", [&] {
             unanswered();
             ntp_timeout();
             EXPECT_EQ(host.report_count(), 1u);
             return make();
         }},
        {"after the completed report", [&] {
             answered();
             EXPECT_TRUE(host.wait_reports(1));
             return make();
         }},
        {"from inside the completed report, on the data thread", [&] {
             std::atomic<int32_t> inner{-1};
             host.set_inside_report([&](const Reported &) { inner = make(); });
             answered();
             EXPECT_TRUE(host.wait_reports(1));
             host.set_inside_report(nullptr);
             return inner.load();
         }},
    };
    for (const auto &[name, request_again] : cases) {
        SCOPED_TRACE(name);
        host.reset();
        EXPECT_EQ(request_again(), NTP_SUCCESS);
        EXPECT_EQ(ntp_abort(), NTP_SUCCESS);
    }
    ASSERT_TRUE(server.wait_for_requests(8, WAIT_MS));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(server.request(i).from_port, port);
}

TEST_F(Engine, AbortDuringTheReportIsTooLate)
{
    std::atomic<int32_t> inner{-1};
    host.inside_report = [&inner](const Reported &) { inner = ntp_abort(); };
    server.answer_nothing();
    request();
    ntp_timeout();
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(inner.load(), NTP_ERR_IN_PROGRESS);
    EXPECT_EQ(ntp_abort(), NTP_SUCCESS) << "once the report has returned nothing is outstanding";
}

// ---------------------------------------------------------------------------
// Datagrams that must not end the request

TEST_F(Engine, EmptyDatagramsDoNotEndTheRequest)
{
    // Anyone who knows the client's port can send an empty datagram, from
    // anywhere, the server's own address and port included; the reply that
    // follows still completes the request.
    server.set_script([this](const FakeRequest &q) {
        return std::vector<FakeDatagram>{{{}, FakeSource::OtherAddress, 0},
                                         {{}, FakeSource::OtherPort, 0},
                                         {{}, FakeSource::Server, 0},
                                         {valid_reply(q), FakeSource::Server, 100}};
    });
    request();
    const int32_t id = host.last_timer_id();
    ASSERT_TRUE(host.wait_reports(1));
    EXPECT_EQ(host.report(0).status, NTP_COMPLETE);
    EXPECT_EQ(host.stopped(), std::vector<int32_t>{id});
    expect_sockets_closed();
}

// ---------------------------------------------------------------------------
// Races, repeated

constexpr int RACE_ROUNDS = 100;

TEST_F(Engine, RaceReplyBeforeTheTimerIsStarted)
{
    // The server answers at once; start_timer returns only after the reply
    // has been sent, so it is waiting before the request is under way.
    for (int round = 0; round < RACE_ROUNDS / 4; ++round) {
        SCOPED_TRACE(round);
        host.reset();
        const int sent_before = server.sent();
        host.inside_start_timer = [&] {
            server.wait_for_sent(sent_before + 1, WAIT_MS);
            std::this_thread::sleep_for(5ms);
        };
        request();
        ASSERT_TRUE(host.wait_reports(1));
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(host.report_count(), 1u);
        EXPECT_EQ(host.report(0).status, NTP_COMPLETE);
        EXPECT_EQ(host.report(0).result.offset_seconds, 10);
        EXPECT_EQ(host.stopped().size(), 1u);
    }
}

// A host whose start_timer is slow must not move T4: the reply is read, and
// the clock read for it, when it comes; it is reported once start_timer has
// returned, before ntp_request_time returns, and the new timer is stopped.
TEST_F(Engine, ReplyReadWhileStartTimerRunsKeepsTheT4OfItsReading)
{
    SYSTEMTIME t4_time = CLIENT_TIME;
    t4_time.wMilliseconds += 40;
    SYSTEMTIME late = CLIENT_TIME;
    late.wSecond += 1;
    clock.set(CLIENT_TIME); // T1
    clock.push(t4_time);    // the reading when the reply is read
    host.inside_start_timer = [&] {
        ASSERT_TRUE(wait_until([&] { return clock.reads() >= 2; })) << "the reply was not read";
        clock.set(late);
    };
    request();
    ASSERT_EQ(host.report_count(), 1u);
    const Reported r = host.report(0);
    ASSERT_EQ(r.status, NTP_COMPLETE);
    NtpTimestamp t4 = 0;
    ntp_systemtime_to_timestamp(&t4_time, &t4);
    EXPECT_EQ(r.result.t4, t4);
    EXPECT_EQ(r.result.t4_time.wMilliseconds, 290);
    // ((T2 - T1) + (T3 - T4)) / 2 = (10 + 9.96) / 2
    EXPECT_EQ(r.result.offset_seconds, 9);
    EXPECT_EQ(r.result.offset_ms, 980);
    EXPECT_EQ(host.stopped(), std::vector<int32_t>{host.last_timer_id()});
    expect_sockets_closed();
}

TEST_F(Engine, RaceTimeoutAgainstReply)
{
    int completed = 0, unanswered = 0;
    for (int round = 0; round < RACE_ROUNDS; ++round) {
        SCOPED_TRACE(round);
        host.reset();
        request();
        std::thread timer([] { ntp_timeout(); });
        timer.join();
        ASSERT_TRUE(host.wait_reports(1));
        ASSERT_TRUE(server.wait_for_sent(round + 1, WAIT_MS));
        std::this_thread::sleep_for(2ms);
        ASSERT_EQ(host.report_count(), 1u) << "exactly one report";
        if (host.report(0).status == NTP_COMPLETE) {
            ++completed;
            EXPECT_EQ(host.stopped().size(), 1u);
        } else {
            ++unanswered;
            EXPECT_EQ(host.report(0).status, NTP_NO_REPLY);
            EXPECT_TRUE(host.stopped().empty());
        }
    }
    std::printf("timeout against reply: %d completed, %d unanswered\n", completed, unanswered);
}

TEST_F(Engine, RaceAbortAgainstReply)
{
    int aborted = 0, reported = 0;
    for (int round = 0; round < RACE_ROUNDS; ++round) {
        SCOPED_TRACE(round);
        host.reset();
        request();
        // Abort at once, once the server has the request, or once its reply
        // is on the way: each round lands somewhere else in the reply's path.
        if (round % 3 == 1)
            server.wait_for_requests(round + 1, WAIT_MS);
        if (round % 3 == 2) {
            server.wait_for_sent(round + 1, WAIT_MS);
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
        }
        const int32_t rc = ntp_abort();
        const size_t reports_at_abort = host.report_count();
        ASSERT_TRUE(server.wait_for_sent(round + 1, WAIT_MS));
        if (rc == NTP_ERR_IN_PROGRESS) {
            ASSERT_TRUE(host.wait_reports(1)) << "too late to abort: the report comes";
        }
        std::this_thread::sleep_for(5ms);
        if (rc == NTP_SUCCESS && reports_at_abort == 0) {
            ++aborted;
            EXPECT_EQ(host.report_count(), 0u) << "aborted: no report";
        } else {
            ++reported;
            EXPECT_EQ(host.report_count(), 1u);
        }
        EXPECT_EQ(host.stopped().size(), 1u) << "the timer is stopped once, by abort or by the reply";
    }
    std::printf("abort against reply: %d aborted, %d reported\n", aborted, reported);
}

// ---------------------------------------------------------------------------
// IPv6, and a server's several addresses

NtpRequest request_named(const std::string &name, int32_t family = NTP_FAMILY_ANY, int32_t context = 7)
{
    NtpRequest r{};
    std::snprintf(r.server_name, sizeof r.server_name, "%s", name.c_str());
    r.family = family;
    r.context = context;
    return r;
}

// The engine's fixture with a second fake server on [::1]:123.
class EngineIpv6 : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        ASSERT_TRUE(server6.ready()) << "cannot bind the fake server at [::1]:123";
        server6.answer(reply_with_offset(10.0));
    }
    void TearDown() override
    {
        sk_set_name_lookup(nullptr);
        Engine::TearDown();
    }
    // Requests r and waits for its report, which must say complete; gives
    // the address the result names.
    std::string completed_address(const NtpRequest &r)
    {
        host.reset();
        const int32_t rc = ntp_request_time(&r);
        EXPECT_EQ(rc, NTP_SUCCESS) << ntp_error_text(rc);
        if (rc != NTP_SUCCESS || !host.wait_reports(1))
            return "(no report)";
        const Reported rep = host.report(0);
        EXPECT_EQ(rep.status, NTP_COMPLETE) << ntp_error_text(static_cast<int32_t>(rep.value));
        EXPECT_EQ(rep.result.offset_seconds, 10);
        EXPECT_TRUE(wait_until([] { return socket_count() == 0; }));
        return rep.result.server_address;
    }

    FakeNtpServer server6{"::1"};
};

// A server named by IPv6 text, in any of its spellings, or by a name with
// IPv6 addresses; the request goes from an IPv6 socket, the reply is matched
// on the whole address, and the report names the address in one spelling.
// The family picks among a name's addresses.
TEST_F(EngineIpv6, ServerByIpv6AddressOrNameAndByFamily)
{
    struct Case {
        const char *what;
        NtpRequest request;
        const char *address; // the report's server_address, and which fake was asked
    };
    const Case cases[] = {
        {"server_ip", request_for("::1"), "::1"},
        {"server_ip in brackets", request_for("[::1]"), "::1"},
        {"a literal as the name", request_named("0:0:0:0:0:0:0:1"), "::1"},
        {"a literal in brackets as the name", request_named("[::1]"), "::1"},
        {"a name with an IPv6 address only", request_named("ipv6.velnar-test.example"), "::1"},
        {"a name of both families, IPv6 asked", request_named("dual.velnar-test.example", NTP_FAMILY_IPV6), "::1"},
        {"a name of both families, IPv4 asked", request_named("dual.velnar-test.example", NTP_FAMILY_IPV4),
         "127.0.0.1"},
        {"IPv4 as ever", request_named("ipv4.velnar-test.example", NTP_FAMILY_IPV4), "127.0.0.1"},
        {"server_ip of the family asked", [] {
             NtpRequest r = request_for("::1");
             r.family = NTP_FAMILY_IPV6;
             return r;
         }(), "::1"},
    };
    int asked4 = 0, asked6 = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(completed_address(c.request), c.address);
        const bool six = std::strchr(c.address, ':') != nullptr;
        (six ? asked6 : asked4)++;
        EXPECT_EQ(server6.requests(), asked6);
        EXPECT_EQ(server.requests(), asked4);
    }
    ASSERT_GT(server6.requests(), 0);
    EXPECT_EQ(server6.request(0).from_address, "::1") << "sent from an IPv6 socket";
}

// Text that is neither an address nor a name, or a server without an
// address of the family asked: refused with its own code, and nothing is
// opened, sent or timed.
TEST_F(EngineIpv6, BadServerTextAndWrongFamilyAreRefusedAndNothingIsSent)
{
    auto with_ip = [](const std::string &ip, int32_t family = NTP_FAMILY_ANY) {
        NtpRequest r = request_for(ip);
        r.family = family;
        return r;
    };
    NtpRequest unterminated_name = request_named("");
    std::memset(unterminated_name.server_name, 'a', sizeof unterminated_name.server_name);
    NtpRequest unterminated_ip = request_for("");
    std::memset(unterminated_ip.server_ip, '1', sizeof unterminated_ip.server_ip);
    struct Case {
        const char *what;
        NtpRequest request;
        int32_t code;
    };
    const Case cases[] = {
        {"two '::'", request_named("::1::2"), NTP_ERR_INVALID_SERVER},
        {"an open bracket", request_named("[::1"), NTP_ERR_INVALID_SERVER},
        {"five parts", request_named("1.2.3.4.5"), NTP_ERR_INVALID_SERVER},
        {"a zone that names no interface", request_named("fe80::1%nosuchif"), NTP_ERR_INVALID_SERVER},
        {"a label over 63", request_named(std::string(64, 'a') + ".example"), NTP_ERR_INVALID_SERVER},
        {"a name over its field", unterminated_name, NTP_ERR_INVALID_SERVER},
        {"an address over its field", unterminated_ip, NTP_ERR_INVALID_SERVER},
        {"server_ip that is no address", with_ip("::1::2"), NTP_ERR_INVALID_SERVER},
        {"server_ip that is a name", with_ip("localhost"), NTP_ERR_INVALID_SERVER},
        {"no IPv6 address", request_named("ipv4.velnar-test.example", NTP_FAMILY_IPV6), NTP_ERR_NO_ADDRESS_OF_FAMILY},
        {"no IPv4 address", request_named("ipv6.velnar-test.example", NTP_FAMILY_IPV4), NTP_ERR_NO_ADDRESS_OF_FAMILY},
        {"an IPv6 literal, IPv4 asked", request_named("::1", NTP_FAMILY_IPV4), NTP_ERR_NO_ADDRESS_OF_FAMILY},
        {"server_ip IPv4, IPv6 asked", with_ip("127.0.0.1", NTP_FAMILY_IPV6), NTP_ERR_NO_ADDRESS_OF_FAMILY},
        {"a name nobody knows", request_named("no-such-host.invalid"), NTP_ERR_UNKNOWN_SERVER},
        {"a family that is none", request_named("::1", 5), NTP_ERR_INVALID_PARAMETERS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ntp_request_time(&c.request), c.code);
        EXPECT_EQ(socket_count(), 0) << "no socket opened";
    }
    EXPECT_TRUE(host.started().empty()) << "no timer";
    expect_no_report_for_a_while();
    EXPECT_EQ(server.requests() + server6.requests(), 0) << "nothing sent";
    EXPECT_STREQ(ntp_error_text(NTP_ERR_INVALID_SERVER), "Invalid server name or address");
    EXPECT_STREQ(ntp_error_text(NTP_ERR_NO_ADDRESS_OF_FAMILY), "No address of the requested family");
    EXPECT_EQ(completed_address(request_named("::1")), "::1") << "the engine is free for the next request";
}

// Over IPv6 as over IPv4, only the reply itself ends the request: not the
// same datagram from a wrong address with the right port (a forged source,
// where the system lets the fake bind one), nor from the server's address
// with another port, nor from the server with the wrong originate value.
TEST_F(EngineIpv6, SpoofedRepliesOverIpv6AreNeverAccepted)
{
    auto spoofs = [this](const FakeRequest &q) {
        FakeReply wrong_origin = reply_with_offset(-99.0);
        wrong_origin.originate = q.transmit() ^ 0x8000000000000000ULL;
        return std::vector<FakeDatagram>{
            {valid_reply(q, -99.0), FakeSource::OtherAddress, 0},
            {valid_reply(q, -99.0), FakeSource::OtherPort, 0},
            {fake_reply_bytes(q, wrong_origin), FakeSource::Server, 0},
        };
    };
    if (!server6.has_other_address())
        std::printf("no forged source here (%s): that datagram is left out\n", server6.other_address().c_str());

    server6.set_script(spoofs);
    const NtpRequest r = request_for("::1");
    ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
    ASSERT_TRUE(server6.wait_for_sent(3, WAIT_MS));
    expect_no_report_for_a_while();
    ntp_timeout();
    ASSERT_EQ(host.report_count(), 1u);
    EXPECT_EQ(host.report(0).status, NTP_NO_REPLY) << "none of them was taken";
    expect_sockets_closed();

    // The same three, then the reply: the reply's offset is reported.
    host.reset();
    server6.set_script([&](const FakeRequest &q) {
        std::vector<FakeDatagram> datagrams = spoofs(q);
        datagrams.push_back({valid_reply(q, 10.0), FakeSource::Server, 200});
        return datagrams;
    });
    EXPECT_EQ(completed_address(request_for("::1")), "::1");
    EXPECT_EQ(host.stopped().size(), 1u);
}

// The lookup seam's answer for every name.
std::vector<SkAddress> seam_answer;
int32_t seam_lookup(const char *, SkAddress *list, int32_t capacity, int32_t *count)
{
    *count = 0;
    for (const SkAddress &a : seam_answer)
        if (*count < capacity)
            list[(*count)++] = a;
    return *count > 0 ? SK_OK : SK_ERROR;
}
void answer_names_with(std::initializer_list<const char *> addresses)
{
    seam_answer.clear();
    for (const char *text : addresses) {
        SkAddress a{};
        EXPECT_EQ(sock_parse_address(text, &a), SK_OK) << text;
        seam_answer.push_back(a);
    }
    sk_set_name_lookup(&seam_lookup);
}

// A name's addresses are tried in the system's order while one fails at
// once: an IPv6 address this host has no route to (the test's namespace has
// only loopback), an IPv6 socket that cannot take the local port. The
// report names the address used; the first that takes the request is the
// only one asked.
TEST_F(EngineIpv6, NameWhoseFirstAddressFailsAtOnceCompletesOverTheNext)
{
    struct Case {
        const char *what;
        std::initializer_list<const char *> addresses; // empty: the hosts file's
        const char *used;
    };
    const Case cases[] = {
        {"unreachable IPv6 first", {"2001:db8::dead", "127.0.0.1"}, "127.0.0.1"},
        {"two unreachable, then ::1", {"2001:db8::dead", "2001:db8::beef", "::1"}, "::1"},
        {"::1 first is used", {"::1", "127.0.0.1"}, "::1"},
        {"in the hosts file", {}, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sk_set_name_lookup(nullptr);
        if (c.addresses.size() > 0)
            answer_names_with(c.addresses);
        const int before4 = server.requests(), before6 = server6.requests();
        EXPECT_EQ(completed_address(request_named("fallback.velnar-test.example")), c.used);
        const bool six = std::strchr(c.used, ':') != nullptr;
        EXPECT_EQ(server.requests() - before4, six ? 0 : 1);
        EXPECT_EQ(server6.requests() - before6, six ? 1 : 0);
    }

    // The local port is taken for IPv6 only: the IPv6 socket cannot be
    // opened, the IPv4 one can.
    FxSocket taken = fx_udp_bind("::", 0);
    ASSERT_NE(taken, FX_NO_SOCKET);
    answer_names_with({"::1", "127.0.0.1"});
    NtpRequest r = request_named("fallback.velnar-test.example");
    r.local_port = fx_local_port(taken);
    EXPECT_EQ(completed_address(r), "127.0.0.1");
    EXPECT_EQ(server.request(server.requests() - 1).from_port, r.local_port);
    fx_close(taken);

    // None takes it: the last failure's code, and nothing left behind.
    answer_names_with({"2001:db8::dead", "2001:db8::beef"});
    host.reset();
    const NtpRequest none = request_named("fallback.velnar-test.example");
    EXPECT_EQ(ntp_request_time(&none), NTP_ERR_UDP_SEND);
    EXPECT_TRUE(host.started().empty());
    expect_sockets_closed();
    expect_no_report_for_a_while();
}

// ---------------------------------------------------------------------------
// On the real clock

// The real clock as an NTP timestamp's time, in nanoseconds since 1970.
[[maybe_unused]] int64_t unix_ns_of(NtpTimestamp ts)
{
    const int64_t seconds = static_cast<int64_t>(ts >> 32) - 2208988800LL;
    return seconds * 1000000000 + static_cast<int64_t>(((ts & 0xFFFFFFFFull) * 1000000000ull) >> 32);
}

int64_t real_clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class EngineRealClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.reset();
        ASSERT_TRUE(server.ready()) << "cannot bind the fake server at " << server.address();
        ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
    }
    void TearDown() override
    {
        ntp_shutdown();
        host.reset();
    }
    FakeNtpServer server; // answers with its real clock: an offset of about 0
};

// Holds the socket layer's data thread in a handler of its own until the
// server has sent its reply, and some while longer.
struct DataThreadHolder {
    std::promise<void> entered;
    FakeNtpServer *server = nullptr;
    std::atomic<int64_t> released_at{0};

    static intptr_t handler(void *context, int32_t event, intptr_t, intptr_t, intptr_t)
    {
        auto *self = static_cast<DataThreadHolder *>(context);
        if (event != SK_EVENT_DATA)
            return 0;
        self->entered.set_value();
        self->server->wait_for_sent(1, WAIT_MS);
        std::this_thread::sleep_for(30ms);
        self->released_at = real_clock_ns();
        return 0;
    }
};

#ifndef _WIN32
// Linux stamps a datagram as it arrives only once a deferred switch has run
// after the first socket on the machine asked for stamps
// (net_enable_timestamp); until then it stamps each one when it is read. A
// socket of this kind, held open, and a wait until a datagram left unread for
// 20 ms still carries the moment it came: from then on the kernel stamps
// arrivals for every socket that asks.
class ArrivalStamps {
public:
    ArrivalStamps()
    {
        socket_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof self;
        int on = 1;
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr *>(&self), &length) != 0 ||
            setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
            return;
        self_ = self;
    }
    ~ArrivalStamps()
    {
        if (socket_ >= 0)
            close(socket_);
    }
    ArrivalStamps(const ArrivalStamps &) = delete;
    ArrivalStamps &operator=(const ArrivalStamps &) = delete;

    bool wait_until_live()
    {
        for (int i = 0; i < 250 && self_.sin_port != 0; ++i) {
            const int64_t sent = real_clock_ns();
            if (sendto(socket_, "x", 1, 0, reinterpret_cast<const sockaddr *>(&self_), sizeof self_) != 1)
                return false;
            std::this_thread::sleep_for(20ms);
            char byte = 0;
            iovec part{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (recvmsg(socket_, &message, 0) != 1)
                return false;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                timespec stamp{};
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                    continue;
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                if (stamp.tv_sec * 1000000000LL + stamp.tv_nsec - sent < 10000000)
                    return true;
            }
        }
        return false;
    }

private:
    int socket_ = -1;
    sockaddr_in self_{};
};
#endif

// T4 is when the reply arrived, not when the data thread got to it: with the
// thread held up until well after the reply came, T4 still lies before the
// thread was free again, and the offset is about 0 (T4 read then would move
// it by half the hold-up).
TEST_F(EngineRealClock, T4IsTheReplysArrivalNotItsRead)
{
#ifdef _WIN32
    GTEST_SKIP() << "Winsock stamps no datagram: T4 is read when the reply is";
#else
    ArrivalStamps stamps;
    ASSERT_TRUE(stamps.wait_until_live()) << "the kernel does not stamp arrivals";
    DataThreadHolder holder;
    holder.server = &server;
    SocketRecord *blocker = nullptr;
    ASSERT_EQ(sock_open_udp(&holder, 0, &DataThreadHolder::handler, &blocker), SK_OK);
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_EQ(sock_get_local_address(blocker, &address, &port), SK_OK);
    FxSocket poke = fx_udp_bind("127.0.0.1", 0);
    ASSERT_TRUE(fx_send_to(poke, "127.0.0.1", port, "hold", 4));
    ASSERT_EQ(holder.entered.get_future().wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);

    const NtpRequest r = request_for(server.address());
    ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
    ASSERT_TRUE(host.wait_reports(1));
    fx_close(poke);
    const Reported rep = host.report(0);
    ASSERT_EQ(rep.status, NTP_COMPLETE);
    const int64_t t1 = unix_ns_of(rep.result.t1), t4 = unix_ns_of(rep.result.t4);
    const int64_t released = holder.released_at.load();
    std::printf("T4 - T1 %.3f ms; data thread free %.3f ms after T4\n", (t4 - t1) / 1e6, (released - t4) / 1e6);
    EXPECT_GE(t4, t1);
    EXPECT_LT(t4, released - 25000000) << "T4 was read after the hold-up";
    EXPECT_EQ(rep.result.offset_seconds, 0);
    EXPECT_LE(std::abs(rep.result.offset_ms), 5);
    sock_close(blocker);
#endif
}

#if VELNAR_SOCK_POLLER_EPOLL
// A program with many files open: the request's socket lies above
// descriptor 1024, beyond select's bitmap, and the request completes.
TEST_F(EngineRealClock, RequestCompletesWithDescriptorsAbove1024)
{
    HighDescriptors held;
    if (!held.why_not().empty())
        GTEST_SKIP() << held.why_not();
    for (int i = 0; i < 3; ++i) {
        host.reset();
        const NtpRequest r = request_for(server.address());
        ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
        ASSERT_TRUE(host.wait_reports(1)) << "no report for request " << i;
        EXPECT_EQ(host.report(0).status, NTP_COMPLETE);
        ASSERT_TRUE(wait_until([] { return socket_count() == 0; }));
    }
}
#endif

// ---------------------------------------------------------------------------
// Against chronyd

class EngineChronyd : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "chronyd runs only in the native build";
#else
        host.reset();
        const std::string why = chronyd.start();
        ASSERT_EQ(why, "");
        ASSERT_EQ(ntp_init(&fake_callbacks), NTP_SUCCESS);
#endif
    }
    void TearDown() override
    {
        ntp_shutdown();
        chronyd.stop();
    }
    ChronydRunner chronyd;
};

TEST_F(EngineChronyd, EchoesTheTransmitValue)
{
    FxSocket s = fx_udp_bind("127.0.0.1", 0);
    ASSERT_NE(s, FX_NO_SOCKET);
    std::vector<uint8_t> request(48, 0), reply(64);
    request[0] = 0x0B;
    const uint64_t value = 0x0123456789ABCDEFULL;
    fake_put_timestamp(request, 40, value);
    ASSERT_TRUE(fx_send_to(s, "127.0.0.1", 123, request.data(), request.size()));
    const int n = fx_receive(s, reply.data(), reply.size(), 5000, nullptr, nullptr);
    fx_close(s);
    ASSERT_EQ(n, 48);
    reply.resize(48);
    EXPECT_EQ(fake_get_timestamp(reply, 24), value) << "the reply's originate timestamp is the value sent";
    EXPECT_EQ(reply[0] & 7, 4) << "server mode";
}

// chronyd answers on ::1 too: by the literal, in brackets, by a name with
// only that address, and by a name of both families asked for IPv6.
TEST_F(EngineChronyd, RequestsOverIpv6CompleteWithAboutZeroOffset)
{
    struct Case {
        const char *name;
        int32_t family;
    };
    const Case cases[] = {
        {"::1", NTP_FAMILY_ANY},
        {"[::1]", NTP_FAMILY_IPV6},
        {"ipv6.velnar-test.example", NTP_FAMILY_ANY},
        {"localhost", NTP_FAMILY_IPV6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        NtpRequest r{};
        std::snprintf(r.server_name, sizeof r.server_name, "%s", c.name);
        r.family = c.family;
        ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
        ASSERT_TRUE(host.wait_reports(1));
        const Reported rep = host.report(0);
        ASSERT_EQ(rep.status, NTP_COMPLETE) << ntp_error_text(static_cast<int32_t>(rep.value));
        EXPECT_STREQ(rep.result.server_address, "::1");
        EXPECT_EQ(rep.result.stratum, 10);
        EXPECT_EQ(rep.result.offset_seconds, 0);
        EXPECT_LE(std::abs(rep.result.offset_ms), 50);
        ASSERT_TRUE(wait_until([] { return socket_count() == 0; }));
    }
}

TEST_F(EngineChronyd, RequestsCompleteWithAboutZeroOffset)
{
    constexpr int ROUNDS = 20;
    std::vector<double> elapsed_ms;
    int worst_ms = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        host.reset();
        NtpRequest r{};
        std::snprintf(r.server_name, sizeof r.server_name, "%s", i == 0 ? "localhost" : "127.0.0.1");
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ntp_request_time(&r), NTP_SUCCESS);
        ASSERT_TRUE(host.wait_reports(1));
        elapsed_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        const Reported rep = host.report(0);
        ASSERT_EQ(rep.status, NTP_COMPLETE) << ntp_error_text(static_cast<int32_t>(rep.value));
        EXPECT_EQ(rep.result.offset_seconds, 0);
        // The same clock on both ends: what is left is a millisecond of
        // clock reading and scheduling on a busy machine.
        EXPECT_LE(std::abs(rep.result.offset_ms), 50);
        worst_ms = std::max(worst_ms, std::abs(rep.result.offset_ms));
        ASSERT_TRUE(wait_until([] { return socket_count() == 0; }));
    }
    std::sort(elapsed_ms.begin(), elapsed_ms.end());
    std::printf("chronyd: %d requests, ntp_request_time to on_complete min %.3f ms, median %.3f ms, max %.3f ms; "
                "largest |offset| %d ms\n",
                ROUNDS, elapsed_ms.front(), elapsed_ms[ROUNDS / 2], elapsed_ms.back(), worst_ms);
    RecordProperty("median_request_ms", std::to_string(elapsed_ms[ROUNDS / 2]));
}

} // namespace
