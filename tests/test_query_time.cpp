// ntp_query_time, the blocking call, against the fake server.
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_ntp_server.h"
#include "fixtures/fixture_socket.h"
#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"
#include "ntp/ntp_timers.h"
#include "support/fake_clock.h"

namespace {

int32_t ignore_report(int32_t, int32_t, intptr_t, intptr_t) { return 0; }

// A result that the call must leave alone unless it succeeds.
NtpResult untouched()
{
    NtpResult r;
    std::memset(&r, 0xA5, sizeof r);
    return r;
}

bool same(const NtpResult &a, const NtpResult &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class QueryTime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ready()) << "cannot bind the fake server at " << server.address(); }
    void TearDown() override
    {
        // Nothing is left running: neither the engine nor the timer thread.
        EXPECT_EQ(ntp_shutdown(), NTP_ERR_NOT_INITIALISED);
        EXPECT_EQ(ntp_timers_shutdown(), NTP_ERR_NOT_INITIALISED);
    }

    FakeNtpServer server;
};

TEST_F(QueryTime, GivesTheServersOffset)
{
    FakeReply reply;
    reply.offset_seconds = -12.5;
    server.answer(reply);
    NtpResult result{};
    ASSERT_EQ(ntp_query_time(server.address().c_str(), 0, 2, &result), NTP_SUCCESS);
    // Loopback and a busy machine add milliseconds; a fault in the sign or
    // the split is off by seconds.
    EXPECT_NEAR(result.offset_seconds * 1000 + result.offset_ms, -12500, 100);
    EXPECT_GE(result.t1_time.wYear, 2020);
    EXPECT_NE(result.t3, 0u);
    ASSERT_EQ(server.requests(), 1);
}

TEST_F(QueryTime, AnInvalidReplyGivesItsCode)
{
    struct Case {
        size_t length;
        uint8_t header;
        uint32_t root_dispersion; // 16.16 seconds
        int32_t code;
    };
    const Case cases[] = {
        {47, 0x24, 0, NTP_ERR_REPLY_LENGTH},
        {48, 0xE4, 0, NTP_ERR_NOT_SYNCHRONISED},
        {48, 0x25, 0, NTP_ERR_INVALID_MODE},
        {48, 0x3C, 0, NTP_ERR_UNSUPPORTED_VERSION},
        {48, 0x24, 17u << 16, NTP_ERR_TOO_UNCERTAIN},
    };
    for (const auto &c : cases) {
        FakeReply reply;
        reply.length = c.length;
        reply.header = c.header;
        reply.root_dispersion = c.root_dispersion;
        server.answer(reply);
        NtpResult result = untouched();
        EXPECT_EQ(ntp_query_time(server.address().c_str(), 0, 2, &result), c.code);
        EXPECT_TRUE(same(result, untouched())) << "code " << c.code;
    }
}

TEST_F(QueryTime, NoReplyHasACodeOfItsOwn)
{
    server.answer_nothing();
    NtpResult result = untouched();
    EXPECT_EQ(ntp_query_time(server.address().c_str(), 0, 1, &result), NTP_ERR_NO_REPLY);
    EXPECT_STREQ(ntp_error_text(NTP_ERR_NO_REPLY), "No reply from NTP server");
    EXPECT_TRUE(same(result, untouched()));
    EXPECT_EQ(server.requests(), 1) << "no retry";
}

TEST_F(QueryTime, RefusalsLeaveNothingRunning)
{
    const std::string address = server.address();
    const std::string too_long(80, 'a');
    NtpResult result = untouched();
    struct Case {
        const char *server;
        int32_t timeout;
        NtpResult *result;
        int32_t code;
    };
    const Case cases[] = {
        {nullptr, 1, &result, NTP_ERR_INVALID_PARAMETERS},
        {address.c_str(), 1, nullptr, NTP_ERR_INVALID_PARAMETERS},
        {too_long.c_str(), 1, &result, NTP_ERR_INVALID_PARAMETERS},
        {"", 1, &result, NTP_ERR_UNKNOWN_SERVER},
        {"no-such-host.invalid", 1, &result, NTP_ERR_UNKNOWN_SERVER},
        // The ready timers refuse what they cannot time.
        {address.c_str(), -1, &result, NTP_ERR_TIMER},
        {address.c_str(), 4294968, &result, NTP_ERR_TIMER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ntp_query_time(c.server, 0, c.timeout, c.result), c.code) << (c.server ? c.server : "null");
        EXPECT_EQ(ntp_shutdown(), NTP_ERR_NOT_INITIALISED) << "the engine is shut down after a refusal";
    }
    FxSocket taken = fx_udp_bind("0.0.0.0", 0);
    ASSERT_NE(taken, FX_NO_SOCKET);
    EXPECT_EQ(ntp_query_time(address.c_str(), fx_local_port(taken), 1, &result), NTP_ERR_UDP_OPEN);
    fx_close(taken);
    EXPECT_TRUE(same(result, untouched()));
}

TEST_F(QueryTime, RefusedWhileTheProcessDrivesTheEngine)
{
    const NtpHostCallbacks callbacks{ntp_timer_start, ntp_timer_stop, ignore_report};
    ASSERT_EQ(ntp_timers_init(), NTP_SUCCESS);
    ASSERT_EQ(ntp_init(&callbacks), NTP_SUCCESS);
    NtpResult result = untouched();
    EXPECT_EQ(ntp_query_time(server.address().c_str(), 0, 1, &result), NTP_ERR_ALREADY_INITIALISED);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(ntp_shutdown(), NTP_SUCCESS) << "the program's engine still ran";
    EXPECT_EQ(ntp_timers_shutdown(), NTP_SUCCESS);
}

TEST_F(QueryTime, OneCallAtATime)
{
    server.set_script([](const FakeRequest &request) {
        FakeDatagram late;
        late.bytes = fake_reply_bytes(request, FakeReply{});
        late.delay_ms = 500;
        return std::vector<FakeDatagram>{late};
    });
    int32_t first = -1;
    NtpResult first_result{};
    std::thread caller([&] { first = ntp_query_time(server.address().c_str(), 0, 3, &first_result); });
    ASSERT_TRUE(server.wait_for_requests(1, 5000));
    NtpResult result = untouched();
    EXPECT_EQ(ntp_query_time(server.address().c_str(), 0, 3, &result), NTP_ERR_ALREADY_INITIALISED);
    caller.join();
    EXPECT_EQ(first, NTP_SUCCESS);
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(QueryTime, LeavesThePortAndTheCallersTimersAsTheyWere)
{
    // The program runs the ready timers; the call, which times its request on
    // the caller's thread, leaves them running.
    ASSERT_EQ(ntp_timers_init(), NTP_SUCCESS);
    FxSocket probe = fx_udp_bind("0.0.0.0", 0);
    ASSERT_NE(probe, FX_NO_SOCKET);
    const uint16_t port = fx_local_port(probe);
    fx_close(probe);
    NtpResult result{};
    for (int i = 0; i < 2; ++i) {
        // The second call binds the same port: the first one closed it.
        ASSERT_EQ(ntp_query_time(server.address().c_str(), port, 2, &result), NTP_SUCCESS) << "call " << i;
        ASSERT_EQ(server.request(i).from_port, port);
    }
    const int32_t id = ntp_timer_start(60, [] {});
    EXPECT_NE(id, 0) << "the program's timer service still runs";
    ntp_timer_stop(id);
    EXPECT_EQ(ntp_timers_shutdown(), NTP_SUCCESS);
}

// A Kiss-o'-Death binds the calls after it, though each call runs an engine
// of its own: RATE for its back-off (on the engine's monotonic clock, moved
// by the test), DENY for good. The process remembers the kisses, so these
// cases run in an entry of their own (test_query_time_kiss), the address
// being the one address the fake server answers from under Wine.
TEST_F(QueryTime, KissBindsTheCallsAfterIt)
{
    FakeMonotonicClock monotonic;
    const std::string address = server.address();
    FakeReply kiss;
    kiss.stratum = 0;
    NtpResult result = untouched();
    NtpKissInfo last{};

    kiss.reference_id = ntp_kiss_code("RATE");
    server.answer(kiss);
    EXPECT_EQ(ntp_query_time(address.c_str(), 0, 2, &result), NTP_ERR_KISS_OF_DEATH);
    ASSERT_EQ(ntp_last_kiss(&last), NTP_SUCCESS);
    EXPECT_EQ(last.kiss_code, ntp_kiss_code("RATE"));
    EXPECT_EQ(last.seconds_left, NTP_KISS_BACKOFF_FIRST);
    server.answer(FakeReply{});
    monotonic.advance(NTP_KISS_BACKOFF_FIRST * 1000 - 1000);
    EXPECT_EQ(ntp_query_time(address.c_str(), 0, 2, &result), NTP_ERR_KISS_RATE);
    ASSERT_EQ(ntp_last_kiss(&last), NTP_SUCCESS);
    EXPECT_EQ(last.seconds_left, 1);
    EXPECT_STREQ(last.server_address, address.c_str());
    EXPECT_EQ(server.requests(), 1) << "nothing was sent during the back-off";

    monotonic.advance(1000);
    kiss.reference_id = ntp_kiss_code("DENY");
    server.answer(kiss);
    EXPECT_EQ(ntp_query_time(address.c_str(), 0, 2, &result), NTP_ERR_KISS_OF_DEATH) << "the back-off has passed";
    EXPECT_EQ(server.requests(), 2);
    server.answer(FakeReply{});
    monotonic.advance(uint64_t{NTP_KISS_BACKOFF_MAX} * 1000 * 24);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ntp_query_time(address.c_str(), 0, 2, &result), NTP_ERR_KISS_DENIED);
    ASSERT_EQ(ntp_last_kiss(&last), NTP_SUCCESS);
    EXPECT_EQ(last.kiss_code, ntp_kiss_code("DENY"));
    EXPECT_EQ(server.requests(), 2) << "a server that sent DENY is not asked again";
    EXPECT_TRUE(same(result, untouched()));
}

} // namespace
