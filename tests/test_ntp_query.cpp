// ntp-query end to end: the program of this build against the fake server.
// Its --json output is read back by a real JSON parser (nlohmann/json).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/chronyd_runner.h"
#include "fixtures/fake_ntp_server.h"
#include "fixtures/fixture_socket.h"
#include "fixtures/run_program.h"
#include "ntp/ntp_version.h"
#if VELNAR_TEST_HAVE_NTS
#include "fixtures/nts_certs.h"
#endif

namespace {

// --json's output, read back by a real parser.
nlohmann::json parsed(const ProgramResult &r)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(r.output);
    } catch (const nlohmann::json::exception &e) {
        ADD_FAILURE() << "not JSON: " << e.what();
    }
    return json;
}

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
        ASSERT_EQ(lines.size(), 9u);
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
        // The fake server's reference id "FAKE" at stratum 2 reads as the
        // address of its own server.
        std::smatch d;
        ASSERT_TRUE(std::regex_match(lines[6], d, std::regex(R"(Delay (\d+\.\d{6}) s, stratum 2, reference 70\.65\.75\.69)")))
            << lines[6];
        EXPECT_LT(std::stod(d[1]), 0.1) << "loopback";
        EXPECT_EQ(lines[7], "Leap none, root distance 0.000000 s");
        EXPECT_EQ(lines[8], "Server address: 127.0.0.1");
    }
}

TEST_F(NtpQuery, ReportsWhatTheServerSaidOfItself)
{
    FakeReply reply;
    reply.header = 0x5C;           // leap 1, version 3, mode 4
    reply.stratum = 1;
    reply.reference_id = 0x47505300; // "GPS"
    reply.root_delay = 0x00018000;   // 1.5 s
    reply.root_dispersion = 0x00004000; // 0.25 s
    server.answer(reply);
    const ProgramResult r = query({server.address()});
    EXPECT_EQ(r.exit_code, 0);
    const auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(Delay \d+\.\d{6} s, stratum 1, reference GPS)"))) << lines[6];
    EXPECT_EQ(lines[7], "Leap insert second 23:59:60 UTC, root distance 1.000000 s");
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
        {48, 0x3C, "Invalid Server Reply: (rc=13): Unsupported NTP version"},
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
    FakeReply uncertain;
    uncertain.root_dispersion = 0x00100001;
    server.answer(uncertain);
    const ProgramResult r = query({server.address()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "Invalid Server Reply: (rc=14): Server time too uncertain (root distance over 16 s)\n");
}

TEST_F(NtpQuery, KissOfDeathHasAnExitStatusOfItsOwn)
{
    const std::pair<uint32_t, const char *> cases[] = {
        {0x44454E59, "Invalid Server Reply: (rc=15): Server refused: kiss code DENY\n"},
        {0x52415445, "Invalid Server Reply: (rc=15): Server refused: kiss code RATE\n"},
        {0x4E54534E, "Invalid Server Reply: (rc=15): Server refused: kiss code NTSN\n"},
    };
    for (const auto &[code, text] : cases) {
        FakeReply kiss;
        kiss.stratum = 0;
        kiss.reference_id = code;
        server.answer(kiss);
        const ProgramResult r = query({server.address()});
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.output, text);
    }
}

// The server's words reach a terminal as printable ASCII only: a reference
// id or a kiss code of control bytes, quotes and backslashes is escaped.
TEST_F(NtpQuery, ServerTextIsShownAsPrintableAsciiOnly)
{
    const struct {
        uint8_t stratum;
        uint32_t id;
        const char *expected;
        int exit_code;
    } cases[] = {
        {1, 0x1B5D3007, R"(reference \x1B]0\x07)", 0},      // a terminal's title-setting sequence
        {1, 0x225C9B00, R"(reference "\\\x9B)", 0},        // quote, backslash, the 8-bit CSI, padding
        {1, 0x00410042, R"(reference \x00A\x00B)", 0},      // zeros inside are not padding
        {0, 0x1B5B324A, R"(kiss code \x1B[2J)", 3},        // clear the screen
        {0, 0x7F0A0D22, R"(kiss code \x7F\x0A\x0D")", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        FakeReply reply;
        reply.stratum = c.stratum;
        reply.reference_id = c.id;
        server.answer(reply);
        const ProgramResult r = query({server.address()});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.output.find(c.expected), std::string::npos);
        for (char ch : r.output)
            EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch <= 0x7E)) << "byte " << int{static_cast<unsigned char>(ch)};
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

// IPv6 literals and names, -4 and -6, and the address asked in the last
// line; what is no address or name, or has no address of the family asked,
// is refused and nothing is sent.
TEST_F(NtpQuery, Ipv6ServersAndTheFamilyOptions)
{
    FakeNtpServer server6("::1");
    ASSERT_TRUE(server6.ready()) << "cannot bind the fake server at [::1]:123";
    const std::string no_family = "ERROR: Velnar NTP ERROR (No address of the requested family)\n";
    const std::string invalid = "ERROR: Velnar NTP ERROR (Invalid server name or address)\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string last_line; // of a completed request; else the whole output
    };
    const Case cases[] = {
        {{"::1"}, 0, "Server address: ::1"},
        {{"[::1]"}, 0, "Server address: ::1"},
        {{"ipv6.velnar-test.example"}, 0, "Server address: ::1"},
        {{"-6", "dual.velnar-test.example"}, 0, "Server address: ::1"},
        {{"--ipv6", "localhost"}, 0, "Server address: ::1"},
        {{"-4", "dual.velnar-test.example"}, 0, "Server address: 127.0.0.1"},
        {{"--ipv4", "127.0.0.1"}, 0, "Server address: 127.0.0.1"},
        {{"-4", "ipv6.velnar-test.example"}, 2, no_family},
        {{"-6", "ipv4.velnar-test.example"}, 2, no_family},
        {{"-6", "127.0.0.1"}, 2, no_family},
        {{"-4", "[::1]"}, 2, no_family},
        {{"::1::2"}, 2, invalid},
        {{"[::1"}, 2, invalid},
        {{"1.2.3.4.5"}, 2, invalid},
        {{"fe80::1%nosuchif"}, 2, invalid},
        {{std::string(64, 'a') + ".example"}, 2, invalid},
    };
    int asked4 = 0, asked6 = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProgramResult r = query(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (c.exit_code != 0) {
            EXPECT_EQ(r.output, c.last_line);
        } else {
            const auto lines = lines_of(r.output);
            ASSERT_EQ(lines.size(), 9u);
            EXPECT_EQ(lines.back(), c.last_line);
            (c.last_line.find(':', 16) != std::string::npos ? asked6 : asked4)++;
            if (c.last_line == "Server address: ::1") {
                // Above stratum 1 an IPv6 server's reference id is a hash of
                // its own server's address: shown as the number it is.
                EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(Delay \d+\.\d{6} s, stratum 2, reference 0x46414b45)")))
                    << lines[6];
            }
        }
        EXPECT_EQ(server6.requests(), asked6);
        EXPECT_EQ(server.requests(), asked4);
    }

    const ProgramResult r = query({"--json", "-6", "dual.velnar-test.example"});
    EXPECT_EQ(r.exit_code, 0);
    const nlohmann::json j = parsed(r);
    EXPECT_EQ(j["server"], "dual.velnar-test.example");
    EXPECT_EQ(j["address"], "::1");
    EXPECT_EQ(j["reference"], "0x46414b45");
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
        {{"--samples", "0", "x"}, "N must be a whole number from 1 to 100"},
        {{"--samples=101", "x"}, "N must be a whole number from 1 to 100"},
        {{"--samples", "two", "x"}, "N must be a whole number from 1 to 100"},
        {{"--interval", "-1", "x"}, "the interval must be a number of seconds from 0 to 3600"},
        {{"--interval", "3600.5", "x"}, "the interval must be a number of seconds from 0 to 3600"},
        {{"--interval", "nan", "x"}, "the interval must be a number of seconds from 0 to 3600"},
        {{"--interval", "inf", "x"}, "the interval must be a number of seconds from 0 to 3600"},
        {{"--interval", "0x10", "x"}, "the interval must be a number of seconds from 0 to 3600"},
        {{"--interval"}, "--interval needs a value"},
        {{"--jsonx", "x"}, "unknown option --jsonx"},
        {{"--ca-file", "ca.pem", "x"}, "--ca-file needs --nts"},
        {{"--nts-port=4461", "x"}, "--nts-port needs --nts"},
        {{"--nts", "--nts-port", "0", "x"}, "PORT must be a whole number from 1 to 65535"},
        {{"--nts", "--ca-file"}, "--ca-file needs a value"},
        {{"--nts", "--ca-file", std::string(256, 'c'), "x"}, "FILE must have 1 to 255 characters"},
        {{"-4", "-6", "x"}, "-4 and -6 exclude each other"},
        {{"--ipv6", "--ipv4", "x"}, "-4 and -6 exclude each other"},
        {{"-46", "x"}, "unknown option -46"},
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
    EXPECT_NE(help.output.find("usage: ntp-query [-4 | -6] [--port LOCALPORT] [--timeout SECONDS]"),
              std::string::npos);
    for (const char *option : {"--interval SECONDS", "--json", "--samples N", "-4, --ipv4", "-6, --ipv6",
                               "IPv6 address", "--nts", "--ca-file FILE", "--nts-port PORT"})
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    EXPECT_NE(help.output.find("3 the server sent a Kiss-o'-Death"), std::string::npos);
    EXPECT_EQ(server.requests(), 0);
}

// --nts: against chronyd as NTS server (key establishment on a port of its
// own, NTP on another, which the key establishment names), or, in a build
// without TLS, refused. Never a plain request in its place.
#if VELNAR_TEST_HAVE_NTS
TEST_F(NtpQuery, NtsAuthenticatesTheTimeOrSaysWhyNot)
{
    NtsServer server_nts;
    ChronydNts ports;
    ports.ke_port = 14460;
    ports.ntp_port = 11123;
    ASSERT_EQ(server_nts.start(ports), "");
    const NtsCerts &certs = server_nts.certs;

    // -6: key establishment and NTP over IPv6, the certificate checked
    // against the name.
    ProgramResult r = query({"-6", "--nts", "--ca-file", certs.ca, "--nts-port", "14460", "localhost"});
    EXPECT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(Request Complete\. Calculated local clock offset \(0\) secs \(-?\d+\) milliseconds \(NTS\))")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(Delay \d+\.\d{6} s, stratum 10, reference .*)"))) << lines[6];
    EXPECT_EQ(lines[8], "Server address: ::1");
    EXPECT_EQ(lines[9], "Authenticated: NTS (RFC 8915)");

    // Samples: one key establishment, then the cookies the replies bring.
    // -4: of localhost's two addresses, the IPv4 one.
    r = query({"-4", "--json", "--nts", "--ca-file=" + certs.ca, "--nts-port=14460", "--samples=3", "--interval=0",
               "localhost"});
    EXPECT_EQ(r.exit_code, 0);
    nlohmann::json j = parsed(r);
    EXPECT_EQ(j["status"], "complete");
    EXPECT_EQ(j["authenticated"], true);
    EXPECT_EQ(j["address"], "127.0.0.1");
    EXPECT_EQ(j["samples"]["completed"], 3);
    EXPECT_FALSE(j.contains("detail"));

    // Another CA: the key establishment fails and says why.
    r = query({"--nts", "--ca-file", certs.other_ca, "--nts-port", "14460", "localhost"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "Request Failed: (rc=25): NTS server certificate not trusted: "
                        "unable to get local issuer certificate\n");
    r = query({"--json", "--nts", "--ca-file", certs.other_ca, "--nts-port", "14460", "--samples=3", "--interval=0",
               "localhost"});
    EXPECT_EQ(r.exit_code, 1);
    j = parsed(r);
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["code"], 25);
    EXPECT_EQ(j["detail"], "unable to get local issuer certificate");
    EXPECT_FALSE(j.contains("authenticated"));
    EXPECT_EQ(j["samples"]["made"], 1) << "the samples end with it";

    // A CA file that cannot be read refuses the request.
    r = query({"--nts", "--ca-file", "/nonexistent/ca.pem", "--nts-port", "14460", "localhost"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output.rfind("ERROR: Velnar NTP ERROR (NTS CA file could not be read: ", 0), 0u) << r.output;
    EXPECT_EQ(server.requests(), 0) << "never plain NTP in its place";

    // A plain request is as it was: no authentication line.
    r = query({"--json", server.address()});
    EXPECT_EQ(parsed(r)["authenticated"], false);
}

// OpenSSL is loaded only when a request asks for NTS: where it cannot be (a
// libssl.so.3 that is not OpenSSL comes first on the library path), a plain
// request completes as ever and an NTS request is refused, nothing sent.
TEST_F(NtpQuery, OnlyNtsNeedsOpenSsl)
{
    const std::string query_path = sibling_program("ntp-query");
    const std::string path = "LD_LIBRARY_PATH=" VELNAR_NO_OPENSSL_DIR;
    ProgramResult r = run_program("/usr/bin/env", {path, query_path, server.address()});
    EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
    EXPECT_EQ(server.requests(), 1);
    // A program linked with libssl would have loaded the stand-in at its
    // start, and the dynamic linker says so ("no version information").
    EXPECT_EQ(r.errors, "");

    r = run_program("/usr/bin/env", {path, query_path, "--nts", "--ca-file", "/dev/null", server.address()});
    EXPECT_EQ(r.exit_code, 2) << r.errors;
    EXPECT_EQ(r.output.rfind("ERROR: Velnar NTP ERROR (NTS is not available in this build: libssl.so.3 has no ", 0),
              0u)
        << r.output;
    EXPECT_EQ(server.requests(), 1) << "never plain NTP in its place";
}
#else
TEST_F(NtpQuery, NtsIsRefusedWhereTheBuildHasNoTls)
{
    const ProgramResult r = query({"--nts", server.address()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "ERROR: Velnar NTP ERROR (NTS is not available in this build)\n");
    EXPECT_EQ(server.requests(), 0);
}
#endif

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

// ---------------------------------------------------------------------------
// --samples

TEST_F(NtpQuery, SamplesReportTheShortestRoundTripAndTheSpread)
{
    // Three answers: late (150 ms), at once, a little late (80 ms), from a
    // server whose clock jumps between them. A late answer's offset is off
    // by half its delay; the one without delay is the one reported.
    const std::pair<double, int> answers[] = {{10.0, 150}, {10.5, 0}, {10.2, 80}};
    int asked = 0; // the script runs on the server's thread, one request at a time
    server.set_script([&answers, &asked](const FakeRequest &q) {
        const auto &[offset, late] = answers[std::min(asked++, 2)];
        FakeReply reply;
        reply.offset_seconds = offset;
        return std::vector<FakeDatagram>{{fake_reply_bytes(q, reply), FakeSource::Server, late}};
    });
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult r = query({"--samples", "3", "--interval", "0.3", server.address()});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 0);
    // The third request starts two intervals after the first. (When each
    // datagram arrives also depends on how fast the program starts and opens
    // its first socket, so the arrivals themselves are no measure.)
    EXPECT_GE(took.count(), 0.6);
    ASSERT_EQ(server.requests(), 3);
    const auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 10u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(.*\((\d+)\) secs \((\d+)\) milliseconds)")));
    EXPECT_NEAR(std::stol(m[1]) * 1000 + std::stol(m[2]), 10500, 60);
    ASSERT_TRUE(std::regex_match(
        lines[9], m, std::regex(R"(Samples: 3 of 3 completed, offsets (\S+) s to (\S+) s, spread (\S+) s)")))
        << lines[9];
    EXPECT_NEAR(std::stod(m[1]), 10.0 - 0.075, 0.06);
    EXPECT_NEAR(std::stod(m[2]), 10.5, 0.06);
    EXPECT_NEAR(std::stod(m[3]), std::stod(m[2]) - std::stod(m[1]), 1e-5);
}

TEST_F(NtpQuery, AKissEndsTheSamples)
{
    int asked = 0; // the script runs on the server's thread, one request at a time
    server.set_script([&asked](const FakeRequest &q) {
        FakeReply reply;
        if (asked++ == 1) { // the second request
            reply.stratum = 0;
            reply.reference_id = 0x52415445; // RATE
        }
        return std::vector<FakeDatagram>{{fake_reply_bytes(q, reply)}};
    });
    const ProgramResult r = query({"--samples", "5", "--interval", "0", server.address()});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(server.requests(), 2);
    const auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Invalid Server Reply: (rc=15): Server refused: kiss code RATE");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Samples: 1 of 5 completed, offsets (\S+) s to \1 s, spread 0\.000000 s)")))
        << lines[1];
}

// ---------------------------------------------------------------------------
// --json, read back by a real parser (parsed, above)

// Seconds past midnight of an ISO 8601 UTC time "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
double seconds_of_day(const std::string &iso)
{
    std::smatch m;
    if (!std::regex_match(iso, m, std::regex(R"(\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d\.\d{9})Z)")))
        return -1;
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]);
}

TEST_F(NtpQuery, JsonHoldsEveryFieldOfTheReport)
{
    FakeReply reply;
    reply.offset_seconds = 10.25;
    reply.root_delay = 0x00018000;      // 1.5 s
    reply.root_dispersion = 0x00000800; // 1/32 s
    server.answer(reply);
    const ProgramResult r = query({"--json", server.address()});
    EXPECT_EQ(r.exit_code, 0);
    const nlohmann::json j = parsed(r);
    ASSERT_TRUE(j.is_object()) << r.output;
    EXPECT_EQ(j["server"], server.address());
    EXPECT_EQ(j["status"], "complete");
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(j["text"].get<std::string>().rfind("Request Complete. Calculated local clock offset (10) secs (", 0), 0u);
    EXPECT_EQ(j["address"], server.address());
    EXPECT_NEAR(j["offset"].get<double>(), 10.25, 0.1);
    EXPECT_NEAR(j["offset_seconds"].get<int>() + j["offset_ms"].get<int>() / 1000.0, j["offset"].get<double>(), 0.0006);
    EXPECT_GE(j["delay"].get<double>(), -0.001);
    EXPECT_LT(j["delay"].get<double>(), 0.1);
    EXPECT_EQ(j["leap"], 0);
    EXPECT_EQ(j["leap_text"], "none");
    EXPECT_EQ(j["version"], 4);
    EXPECT_EQ(j["stratum"], 2);
    EXPECT_EQ(j["poll"], 6);
    EXPECT_EQ(j["precision"], -20);
    EXPECT_EQ(j["reference_id"], 0x46414B45u);
    EXPECT_EQ(j["reference"], "70.65.75.69");
    EXPECT_EQ(j["root_delay"].get<double>(), 1.5);
    EXPECT_EQ(j["root_dispersion"].get<double>(), 0.03125);
    EXPECT_EQ(j["root_distance"].get<double>(), 0.78125);
    EXPECT_FALSE(j.contains("kiss"));
    EXPECT_FALSE(j.contains("samples"));

    // Each time as ISO 8601 UTC and as NTP's two hex halves, the one the other.
    for (const char *t : {"reference_time", "t1", "t2", "t3", "t4"}) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(j[t].is_object());
        const std::string ntp = j[t]["ntp"];
        ASSERT_TRUE(std::regex_match(ntp, std::regex("[0-9a-f]{8}\\.[0-9a-f]{8}"))) << ntp;
        const double ntp_seconds = static_cast<double>(std::stoul(ntp.substr(0, 8), nullptr, 16) % 86400) +
                                   static_cast<double>(std::stoul(ntp.substr(9), nullptr, 16)) / 4294967296.0;
        const double iso_seconds = seconds_of_day(j[t]["utc"]);
        EXPECT_NEAR(iso_seconds, ntp_seconds, 1e-6) << j[t]["utc"];
    }
    const double day = 86400;
    EXPECT_NEAR(std::fmod(seconds_of_day(j["t2"]["utc"]) - seconds_of_day(j["t1"]["utc"]) + day, day), 10.25, 0.1);
    EXPECT_NEAR(std::fmod(seconds_of_day(j["t2"]["utc"]) - seconds_of_day(j["reference_time"]["utc"]) + day, day), 1.0,
                1e-6) << "the fake sets its clock a second before it answers";
    const std::string t1 = j["t1"]["utc"];
    const std::time_t now = std::time(nullptr);
    char today[16];
    std::strftime(today, sizeof today, "%Y-", std::gmtime(&now));
    EXPECT_EQ(t1.rfind(today, 0), 0u) << "the era of this year: " << t1;
}

TEST_F(NtpQuery, JsonOfEveryOutcome)
{
    // A kiss, with quotes and control bytes in its code: escaped for a
    // terminal, then for JSON, and read back as that text.
    FakeReply kiss;
    kiss.stratum = 0;
    kiss.reference_id = 0x221B5C0A; // " ESC \ LF
    server.answer(kiss);
    ProgramResult r = query({"--json", server.address()});
    EXPECT_EQ(r.exit_code, 3);
    nlohmann::json j = parsed(r);
    EXPECT_EQ(j["status"], "invalid_reply");
    EXPECT_EQ(j["code"], 15);
    EXPECT_EQ(j["text"], R"(Invalid Server Reply: (rc=15): Server refused: kiss code "\x1B\\\x0A)");
    EXPECT_EQ(j["kiss"]["code"], R"("\x1B\\\x0A)");
    EXPECT_EQ(j["kiss"]["code_id"], 0x221B5C0Au);
    EXPECT_EQ(j["kiss"]["address"], server.address());
    EXPECT_EQ(j["kiss"]["seconds_left"], 0);
    EXPECT_FALSE(j.contains("offset"));

    server.answer_nothing();
    r = query({"--json", "--timeout=1", server.address()});
    EXPECT_EQ(r.exit_code, 1);
    j = parsed(r);
    EXPECT_EQ(j["status"], "no_reply");
    EXPECT_EQ(j["text"], "No reply from NTP server");

    // A name of quotes, backslashes and control characters comes back as it
    // went in (and is refused unlooked: no host name has a tab).
    const std::string name = "bad\"name\\with\ttab\x01.invalid";
    r = query({"--json", name});
    EXPECT_EQ(r.exit_code, 2);
    j = parsed(r);
    EXPECT_EQ(j["status"], "refused");
    EXPECT_EQ(j["code"], 20);
    EXPECT_EQ(j["server"], name);
    EXPECT_EQ(j["text"], "ERROR: Velnar NTP ERROR (Invalid server name or address)");
}

TEST_F(NtpQuery, JsonOfSamples)
{
    const ProgramResult r = query({"--json", "--samples=2", "--interval=0.1", server.address()});
    EXPECT_EQ(r.exit_code, 0);
    const nlohmann::json j = parsed(r);
    EXPECT_EQ(j["status"], "complete");
    EXPECT_EQ(j["samples"]["requested"], 2);
    EXPECT_EQ(j["samples"]["made"], 2);
    EXPECT_EQ(j["samples"]["completed"], 2);
    EXPECT_LE(j["samples"]["offset_low"].get<double>(), j["offset"].get<double>());
    EXPECT_GE(j["samples"]["offset_high"].get<double>(), j["offset"].get<double>());
    EXPECT_NEAR(j["samples"]["spread"].get<double>(),
                j["samples"]["offset_high"].get<double>() - j["samples"]["offset_low"].get<double>(), 1e-8);
}

} // namespace
