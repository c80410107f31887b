// ntp-query end to end: the program of this build against the fake server.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fake_ntp_server.h"
#include "fixtures/fixture_socket.h"
#include "fixtures/run_program.h"
#include "ntp/ntp_version.h"

namespace {

class NtpQuery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ready()) << "cannot bind the fake server at " << server.address(); }

    ProgramResult query(std::vector<std::string> args)
    {
        ProgramResult r = run_program(sibling_program("ntp-query"), args);
        std::printf("ntp-query exit %d:\n%s%s", r.exit_code, r.output.c_str(), r.errors.c_str());
        return r;
    }
    std::string first_line(const ProgramResult &r)
    {
        const auto lines = lines_of(r.output);
        return lines.empty() ? "" : lines[0];
    }

    FakeNtpServer server;
};

TEST_F(NtpQuery, ReportsTheServersOffset)
{
    // The offset formula cancels the loopback delay both ways; what is left
    // is a millisecond of clock reading and the scheduling of a busy machine,
    // which the bound allows for. A fault in the arithmetic (a sign, the
    // split into seconds and milliseconds) is off by far more.
    const std::pair<double, long> cases[] = {{10.0, 10000}, {-1.25, -1250}};
    const std::regex status(R"(Request Complete\. Calculated local clock offset \((-?\d+)\) secs \((-?\d+)\) milliseconds)");
    for (const auto &[offset, expected_ms] : cases) {
        SCOPED_TRACE(offset);
        FakeReply reply;
        reply.offset_seconds = offset;
        server.answer(reply);
        const ProgramResult r = query({server.address()});
        EXPECT_EQ(r.exit_code, 0);
        const auto lines = lines_of(r.output);
        ASSERT_EQ(lines.size(), 6u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, status)) << lines[0];
        const long seconds = std::stol(m[1]), ms = std::stol(m[2]);
        EXPECT_TRUE(seconds == 0 || ms == 0 || (seconds < 0) == (ms < 0)) << "one sign";
        EXPECT_NEAR(seconds * 1000 + ms, expected_ms, 100);

        const char *labels[] = {"T1 (Time request sent from client)  : ", "T2 (Time request received by server): ",
                                "T3 (Time reply sent by server)      : ", "T4 (Time reply received by client)  : "};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(lines[1 + i].rfind(labels[i], 0), 0u) << lines[1 + i];
            // A server fraction within half a millisecond of the next second
            // reads as 1000 ms and is shown so, not carried into the seconds.
            EXPECT_TRUE(std::regex_match(lines[1 + i].substr(38), std::regex(R"(\d\d:\d\d:\d\d\.(\d\d\d|1000))")))
                << lines[1 + i];
        }
        EXPECT_EQ(lines[5], "Local Clock Offset Requred : " + std::to_string(seconds) + " s " + std::to_string(ms) + " ms");
    }
}

TEST_F(NtpQuery, RefusedRepliesGiveTheirCode)
{
    struct Case {
        size_t length;
        uint8_t header;
        const char *line;
    };
    const Case cases[] = {
        {47, 0x24, "Invalid Server Reply: (rc=10): Invalid NTP reply packet length"},
        {49, 0x24, "Invalid Server Reply: (rc=10): Invalid NTP reply packet length"},
        {48, 0xE4, "Invalid Server Reply: (rc=11): Server time not synchronised"},
        {48, 0x25, "Invalid Server Reply: (rc=12): Invalid Mode"},
    };
    for (const auto &c : cases) {
        FakeReply reply;
        reply.length = c.length;
        reply.header = c.header;
        server.answer(reply);
        const ProgramResult r = query({server.address()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, std::string(c.line) + "\n");
    }
}

TEST_F(NtpQuery, NoReply)
{
    server.answer_nothing();
    const ProgramResult r = query({"--timeout", "1", server.address()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "No reply from NTP server\n");
}

TEST_F(NtpQuery, RefusedRequests)
{
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"no-such-host.invalid"}, "ERROR: Velnar NTP ERROR (Unknown server name)\n"},
        // The host's timer refuses what it cannot time.
        {{"--timeout", "-1", server.address()}, "ERROR: Velnar NTP ERROR (Timer allocation failed)\n"},
        {{"--timeout", "4294968", server.address()}, "ERROR: Velnar NTP ERROR (Timer allocation failed)\n"},
    };
    for (const auto &[args, text] : cases) {
        const ProgramResult r = query(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.output, text);
    }
    FxSocket taken = fx_udp_bind("0.0.0.0", 0);
    ASSERT_NE(taken, FX_NO_SOCKET);
    const ProgramResult r = query({"--port", std::to_string(fx_local_port(taken)), server.address()});
    fx_close(taken);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "ERROR: Velnar NTP ERROR (UDP Socket Open Failed)\n");
}

TEST_F(NtpQuery, LongestTimerAndChosenPort)
{
    FxSocket probe = fx_udp_bind("0.0.0.0", 0);
    ASSERT_NE(probe, FX_NO_SOCKET);
    const uint16_t port = fx_local_port(probe);
    fx_close(probe);
    const ProgramResult r = query({"--timeout=4294967", "--port=" + std::to_string(port), server.address()});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(server.request(0).from_port, port);
}

TEST_F(NtpQuery, UsageErrorsAndHelp)
{
    const std::pair<std::vector<std::string>, const char *> bad[] = {
        {{}, "no SERVER given"},
        {{"a", "b"}, "only one SERVER"},
        {{"--", "a", "b"}, "only one SERVER"},
        {{"--port", "65536", "x"}, "LOCALPORT is out of range"},
        {{"--port", "12x", "x"}, "LOCALPORT must be a whole number"},
        {{"--timeout", "2147483648", "x"}, "SECONDS is out of range"},
        {{"--timeout", "99999999999", "x"}, "SECONDS is out of range"},
        {{"--timeout", "-99999999999999999999", "x"}, "SECONDS is out of range"},
        {{"--timeout", "1.5", "x"}, "SECONDS must be a whole number"},
        {{"--timeout"}, "--timeout needs a value"},
        {{"--verbose", "x"}, "unknown option --verbose"},
        {{std::string(80, 'a')}, "SERVER must have 1 to 79 characters"},
    };
    for (const auto &[args, why] : bad) {
        const ProgramResult r = query(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.output, "") << "usage errors go to standard error";
        EXPECT_EQ(r.errors.rfind(std::string("ntp-query: ") + why, 0), 0u) << r.errors;
    }
    const ProgramResult version = query({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.output, "ntp-query " VELNAR_VERSION "\n");
    const ProgramResult help = query({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("usage: ntp-query [--port LOCALPORT] [--timeout SECONDS] SERVER"), std::string::npos);
    EXPECT_NE(help.output.find("Exit status"), std::string::npos);
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(NtpQuery, DoubleDashEndsTheOptions)
{
    // What follows "--" is the SERVER, even when it starts with "-".
    const ProgramResult dashed = query({"--", "-no-such-host.invalid"});
    EXPECT_EQ(dashed.exit_code, 2);
    EXPECT_EQ(dashed.output, "ERROR: Velnar NTP ERROR (Unknown server name)\n");
    const ProgramResult r = query({"--timeout", "3", "--", server.address()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(server.requests(), 1);
}

} // namespace
