// The terminal demo end to end: velnar-demo runs in a tmux pane of 80 x 24 on
// a private tmux server, without the right to set the clock and with its
// settings in a temporary folder; the tests type and press through tmux and
// read the screen back. What the core decides is tested in its own suite;
// here only what the terminal adds: the screen, the keys and clicks, the
// colours, the loop's timers and reports, resizing and a clean exit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fake_ntp_server.h"
#include "fixtures/nts_certs.h"
#include "fixtures/run_program.h"
#include "ntp/ntp_version.h"

namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded (and the demo may run under a
// sanitizer); waits end as soon as the screen shows what they wait for.
constexpr int WAIT_MS = 15000;

// Rows of the screen (from 0) where the tests read.
constexpr int ROW_SERVER = 1;
constexpr int ROW_PORT = 1;
constexpr int ROW_TICK_BOXES = 2;
constexpr int COL_SYNC_BOX = 48, COL_NTS_BOX = 76;
constexpr int ROW_CLOCK = 1;
constexpr int ROW_DETAILS = 5;
constexpr int ROW_STATUS = 14;
constexpr int ROW_BUTTONS = 17;

std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return name;
}

std::string shell_quote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Columns a line of UTF-8 takes: every character but continuation bytes.
size_t columns(const std::string &line)
{
    return static_cast<size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text between a frame's edges, without the blanks around it.
std::string inside(const std::string &line)
{
    std::string text = line;
    for (const char *edge : {"│", "┌", "┐", "└", "┘"})
        for (size_t at; (at = text.find(edge)) != std::string::npos;)
            text.replace(at, std::strlen(edge), " ");
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// One tmux server of the test's own, on a socket in a temporary folder, so it
// never meets anybody's tmux; the demo's settings live in the same folder.
class Tmux {
public:
    Tmux()
    {
        char folder[] = "/tmp/velnar-tui-XXXXXX";
        if (mkdtemp(folder) != nullptr)
            folder_ = folder;
        tmux_ = find_program("tmux");
        setpriv_ = find_program("setpriv");
    }
    ~Tmux()
    {
        if (sessions_ > 0)
            tmux({"kill-server"});
        // A demo still running gets SIGHUP from the ending server and saves
        // its settings on the way out; the folder goes once it has.
        for (int i = 0; i < 100 && !folder_.empty() && access(folder_.c_str(), F_OK) == 0; ++i) {
            std::system(("rm -rf " + shell_quote(folder_) + " 2>/dev/null").c_str());
            std::this_thread::sleep_for(20ms);
        }
    }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    const std::string &folder() const { return folder_; }
    std::string settings_path() const { return folder_ + "/config/velnar-demo/settings"; }

    // Starts velnar-demo in a new pane; when it ends, the pane says how it
    // ended and which terminal modes it left switched off.
    void start(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::string command = shell_quote(setpriv_) + " --bounding-set=-sys_time --inh-caps=-sys_time env";
        std::vector<std::string> vars = {
            "TERM=xterm-256color", "LANG=C.UTF-8", "XDG_CONFIG_HOME=" + folder_ + "/config",
            // A sanitizer's report goes to a file the test reads, not onto the
            // screen.
            "ASAN_OPTIONS=log_path=" + folder_ + "/sanitizer:detect_leaks=1",
            "TSAN_OPTIONS=log_path=" + folder_ + "/sanitizer",
            "UBSAN_OPTIONS=log_path=" + folder_ + "/sanitizer:print_stacktrace=1"};
        vars.insert(vars.end(), env.begin(), env.end());
        for (const auto &v : vars)
            command += " " + shell_quote(v);
        command += " " + shell_quote(sibling_program("velnar-demo"));
        for (const auto &a : args)
            command += " " + shell_quote(a);
        command += "; echo \"velnar-demo exit $?\";"
                   " echo \"modes off:$(stty -a | tr ' ;' '\\n\\n' | grep -x -e -icanon -e -echo -e -isig | tr '\\n' ' ')\";"
                   " exec sleep 100000";
        ++sessions_;
        if (sessions_ == 1)
            tmux({"new-session", "-d", "-s", "demo", "-x", "80", "-y", "24", command});
        else
            tmux({"respawn-pane", "-k", "-t", "demo", command});
    }

    std::string screen(bool colours = false)
    {
        std::vector<std::string> args = {"capture-pane", "-p", "-t", "demo"};
        if (colours)
            args.push_back("-e");
        return tmux(args).output;
    }
    std::string row(int n)
    {
        const auto lines = lines_of(screen());
        return n < static_cast<int>(lines.size()) ? lines[static_cast<size_t>(n)] : "";
    }

    bool wait_for(const std::function<bool(const std::string &)> &ready, int ms = WAIT_MS, bool colours = false)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (ready(screen(colours)))
                return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        std::printf("screen after %d ms:\n%s\n", ms, screen().c_str());
        return false;
    }
    bool wait_for_text(const std::string &text, int ms = WAIT_MS)
    {
        return wait_for([&](const std::string &s) { return s.find(text) != std::string::npos; }, ms);
    }
    // The status line once it starts with `start` (a new status replaces the
    // one of the press before).
    std::string wait_for_status(const std::string &start, int ms = WAIT_MS)
    {
        wait_for([&](const std::string &) { return status().rfind(start, 0) == 0; }, ms);
        return status();
    }
    std::string status()
    {
        const auto lines = lines_of(screen());
        if (lines.size() <= ROW_STATUS + 1)
            return "";
        const std::string second = inside(lines[ROW_STATUS + 1]);
        return inside(lines[ROW_STATUS]) + (second.empty() ? "" : " " + second);
    }

    void keys(std::initializer_list<std::string> names)
    {
        std::vector<std::string> args = {"send-keys", "-t", "demo"};
        args.insert(args.end(), names.begin(), names.end());
        tmux(args);
    }
    void type(const std::string &text) { tmux({"send-keys", "-t", "demo", "-l", text}); }
    // A left click (press and release) in SGR mouse encoding, row and column
    // from 0.
    void click(int row, int col)
    {
        const std::string at = std::to_string(col + 1) + ";" + std::to_string(row + 1);
        type("\033[<0;" + at + "M\033[<0;" + at + "m");
    }
    void resize(int width, int height)
    {
        tmux({"resize-window", "-t", "demo", "-x", std::to_string(width), "-y", std::to_string(height)});
    }
    std::string format(const std::string &text) { return tmux({"display-message", "-p", "-t", "demo", text}).output; }

    // The exit line the pane shows once velnar-demo has ended.
    std::string wait_for_exit()
    {
        wait_for_text("velnar-demo exit");
        for (const auto &line : lines_of(screen()))
            if (line.rfind("velnar-demo exit", 0) == 0)
                return line;
        return "";
    }

    // What a sanitizer reported, if the demo was built with one.
    std::string sanitizer_reports()
    {
        ProgramResult r = run_program("/bin/sh", {"-c", "cat " + shell_quote(folder_) + "/sanitizer.* 2>/dev/null"});
        return r.output;
    }

private:
    ProgramResult tmux(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-u", "-f", "/dev/null", "-S", folder_ + "/tmux.sock"});
        return run_program(tmux_, args);
    }

    std::string folder_;
    std::string tmux_;
    std::string setpriv_;
    int sessions_ = 0;
};

// Reads the settings file: port and server name.
struct Stored {
    size_t size = 0;
    unsigned port = 0;
    std::string server;
};

Stored read_settings(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Stored stored;
    stored.size = bytes.size();
    if (bytes.size() >= 88) {
        stored.port = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8;
        stored.server = std::string(bytes.data() + 8, strnlen(bytes.data() + 8, 80));
    }
    return stored;
}

// hh:mm:ss.mmm as milliseconds of the day.
long ms_of_day(const std::string &text)
{
    std::smatch m;
    const std::string t = text;
    if (!std::regex_search(t, m, std::regex(R"((\d\d):(\d\d):(\d\d)\.(\d{3,4}))")))
        return -1;
    return ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
}

// The colour escape tmux shows in front of the status text.
std::string status_escape(Tmux &tmux, const std::string &text)
{
    for (const auto &line : lines_of(tmux.screen(true))) {
        const size_t at = line.find(text);
        if (at == std::string::npos)
            continue;
        const size_t escape = line.rfind("\033[", at);
        return escape == std::string::npos ? "" : line.substr(escape, at - escape);
    }
    return "";
}

constexpr const char *DARK_GREEN = "\033[38;5;22m";
constexpr const char *ORANGE_RED = "\033[38;5;202m";

class Tui : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("TMUX"); // a tmux of the developer's own is no parent of ours
        ASSERT_FALSE(tmux.folder().empty());
        ASSERT_TRUE(server.ready()) << "cannot bind the fake server at " << server.address();
    }
    void TearDown() override { EXPECT_EQ(tmux.sanitizer_reports(), ""); }

    // Starts the demo and waits for its first screen.
    void start(const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {})
    {
        tmux.start(args, env);
        ASSERT_TRUE(tmux.wait_for_text("GET TIME")) << "velnar-demo did not start";
    }
    // Replaces the server box's text (the box has the focus at start).
    void set_server(const std::string &name)
    {
        tmux.keys({"End", "C-u"});
        tmux.type(name);
    }

    Tmux tmux;
    FakeNtpServer server;
};

TEST_F(Tui, FirstStartShowsTheDialogAndTheClockTicks)
{
    start();
    const std::string first = tmux.screen();
    const auto rows = lines_of(first);
    ASSERT_EQ(rows.size(), 24u);
    for (const auto &row : rows)
        EXPECT_LE(columns(row), 80u) << row;
    for (const char *text :
         {"Local System Time", "Protocol Settings", "NTP Server Name", "Source Port", "Syncronize PC to Server [ ]",
          "Authenticated (NTS) [ ]",
          "DETAILS OF RESPONSE", "Force time delta", "Secs", "Millisecs", "[Force time forward]", "Force time back",
          "STATUS", "[GET TIME]", "[ABORT]", "[Buy Velnar NTP Library]", "[Product Information]", "[Exit]",
          "F5 GET TIME", "F10 Exit", "Velnar NTP"})
        EXPECT_NE(first.find(text), std::string::npos) << text;
    EXPECT_NE(rows[ROW_SERVER].find("[pool.ntp.org "), std::string::npos) << rows[ROW_SERVER];
    EXPECT_NE(rows[ROW_PORT].find("[1000 ]"), std::string::npos) << rows[ROW_PORT];

    // The clock: local time, two lines, and a new second every second.
    const std::regex clock(R"(\d\d:\d\d:\d\d)");
    const std::string shown = inside(rows[ROW_CLOCK].substr(0, rows[ROW_CLOCK].find("││")));
    EXPECT_TRUE(std::regex_match(shown, clock)) << shown;
    EXPECT_TRUE(std::regex_match(inside(rows[ROW_CLOCK + 1].substr(0, rows[ROW_CLOCK + 1].find("││"))),
                                 std::regex(R"(\d\d [A-Z][a-z][a-z] \d{4})")));
    EXPECT_TRUE(tmux.wait_for([&](const std::string &) {
        const std::string row = tmux.row(ROW_CLOCK);
        return inside(row.substr(0, row.find("││"))) != shown;
    }, 3000)) << "the clock did not tick";
}

// Exiting restores the terminal: the normal screen is back, the cursor is
// shown, the mouse is no longer reported and the line discipline is as before.
void expect_terminal_restored(Tmux &tmux)
{
    EXPECT_EQ(tmux.format("#{alternate_on} #{cursor_flag} #{mouse_any_flag}"), "0 1 0\n")
        << "alternate screen, cursor shown, mouse reporting";
    EXPECT_TRUE(tmux.wait_for_text("modes off:"));
    for (const auto &line : lines_of(tmux.screen())) {
        if (line.rfind("modes off:", 0) == 0) {
            EXPECT_EQ(line, "modes off:") << "terminal modes left switched off";
        }
    }
}

TEST_F(Tui, SmallTerminalShowsAMessageUntilItGrows)
{
    start();
    tmux.resize(60, 20);
    EXPECT_TRUE(tmux.wait_for_text("needs a terminal of at least 80 x 24"));
    EXPECT_TRUE(tmux.wait_for_text("this one is 60 x 20"));
    tmux.resize(80, 24);
    EXPECT_TRUE(tmux.wait_for([](const std::string &s) {
        return s.find("needs a terminal") == std::string::npos && s.find("[GET TIME]") != std::string::npos;
    }));
    EXPECT_EQ(lines_of(tmux.screen()).size(), 24u);
    // Larger: the dialog stays whole, in the middle.
    tmux.resize(100, 30);
    EXPECT_TRUE(tmux.wait_for([](const std::string &s) {
        const auto rows = lines_of(s);
        return rows.size() == 30 && rows[3 + ROW_BUTTONS].find("[GET TIME]") == 10 + 2;
    }));
}

TEST_F(Tui, QuitKeysEndItAndRestoreTheTerminal)
{
    // q is a letter in a box, and ends the program outside one.
    start();
    tmux.keys({"q"});
    EXPECT_TRUE(tmux.wait_for([&](const std::string &) { return tmux.row(ROW_SERVER).find("[pool.ntp.orgq ") != std::string::npos; }));
    tmux.keys({"BSpace", "Tab", "Tab", "q"});
    EXPECT_EQ(tmux.wait_for_exit(), "velnar-demo exit 0");
    expect_terminal_restored(tmux);

    // Every way out saves the boxes.
    unsigned port = 10;
    for (const char *key : {"Escape", "F10", "C-c"}) {
        SCOPED_TRACE(key);
        start();
        tmux.keys({"Tab", "C-u"});
        tmux.type(std::to_string(++port));
        // As a person sees the number before pressing the key: the terminal
        // drops typed input it has not yet handed over when Ctrl-C comes.
        const std::string shown = "[" + std::to_string(port) + " ";
        EXPECT_TRUE(tmux.wait_for([&](const std::string &) { return tmux.row(ROW_PORT).find(shown) != std::string::npos; }));
        tmux.keys({key});
        EXPECT_EQ(tmux.wait_for_exit(), "velnar-demo exit 0");
        expect_terminal_restored(tmux);
        EXPECT_EQ(read_settings(tmux.settings_path()).port, port);
    }
}

TEST_F(Tui, CommandLine)
{
    // Without a terminal it says that it needs one.
    ProgramResult r = run_program(sibling_program("velnar-demo"), {});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "");
    r = run_program(sibling_program("velnar-demo"), {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("usage: velnar-demo [--server NAME] [--port N] [--nts] [--ca-file FILE] [--help] [--version]"),
              std::string::npos);
    r = run_program(sibling_program("velnar-demo"), {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "velnar-demo " VELNAR_VERSION "\n");
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--port", "10000"}, {"--port", "x"}, {"--port"}, {"--server", std::string(80, 'a')}, {"extra"},
             {"--ca-file"}, {"--ca-file", std::string(256, 'c')}, {"--nts=1"}}) {
        r = run_program(sibling_program("velnar-demo"), args);
        EXPECT_EQ(r.exit_code, 2) << args[0];
    }
}

// The details box's seven rows, without the frame: room for every line of a
// report, the clock's adjustment included.
std::vector<std::string> details_rows(Tmux &tmux)
{
    const auto rows = lines_of(tmux.screen());
    std::vector<std::string> details;
    for (size_t i = 0; i < 7; ++i) {
        const std::string &row = rows.at(ROW_DETAILS + i);
        details.push_back(inside(row.substr(0, row.find("│", 1) + std::strlen("│"))));
    }
    return details;
}

TEST_F(Tui, GetTimeShowsTheReplyInGreen)
{
    start();
    set_server("127.0.0.1");
    FakeReply reply;
    reply.offset_seconds = 10.5;
    server.answer(reply);
    tmux.click(ROW_BUTTONS, 5); // GET TIME

    const std::string status = tmux.wait_for_status("Request Complete.");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        status, m, std::regex(R"(Request Complete\. Calculated local clock offset \((-?\d+)\) secs \((-?\d+)\) milliseconds)")))
        << status;
    const long seconds = std::stol(m[1]), ms = std::stol(m[2]);
    EXPECT_EQ(seconds, 10);
    EXPECT_NEAR(ms, 500, 100) << "the loopback's delay, on a loaded machine";
    EXPECT_EQ(status_escape(tmux, "Request Complete."), DARK_GREEN);
    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(server.request(0).from_port, 1000) << "the port box's 1000";

    const auto details = details_rows(tmux);
    const char *labels[] = {"T1 \\(Time request sent from client\\)  : ", "T2 \\(Time request received by server\\): ",
                            "T3 \\(Time reply sent by server\\)      : ", "T4 \\(Time reply received by client\\)  : "};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(std::regex_match(details[i], std::regex(labels[i] + std::string(R"(\d\d:\d\d:\d\d\.(\d\d\d|1000))"))))
            << details[i];
    // The server's clock runs 10.5 s ahead of the client's.
    const long day = 86400000;
    EXPECT_NEAR((ms_of_day(details[1]) - ms_of_day(details[0]) + day) % day, 10500, 100);
    EXPECT_EQ(details[4], "Local Clock Offset Requred : " + std::to_string(seconds) + " s " + std::to_string(ms) + " ms");
    // The server's line, whole: the fake's reference id "FAKE" at stratum 2
    // reads as the address of its own server.
    EXPECT_TRUE(std::regex_match(details[5], std::regex(R"(Delay 0\.\d{6} s, stratum 2, reference 70\.65\.75\.69)")))
        << details[5];
    EXPECT_EQ(details[6], "") << "six lines, and room for a seventh";

    // With the box ticked (a click) the offset is applied, which fails
    // without the right to set the clock; the status line says so, still
    // green, and no "Before adjust" line follows.
    tmux.click(ROW_TICK_BOXES, COL_SYNC_BOX);
    ASSERT_TRUE(tmux.wait_for_text("Syncronize PC to Server [X]"));
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("SetSystemTime"), "SetSystemTime failed, error 1: Operation not permitted");
    EXPECT_EQ(status_escape(tmux, "SetSystemTime failed"), DARK_GREEN);
    EXPECT_TRUE(tmux.wait_for([&](const std::string &) { return details_rows(tmux)[4].rfind("Local Clock Offset", 0) == 0; }));
    EXPECT_EQ(details_rows(tmux)[5].rfind("Delay 0.", 0), 0u) << details_rows(tmux)[5];
    EXPECT_EQ(details_rows(tmux)[6], "");
}

// A server's reference id and kiss code reach the screen as printable text:
// an escape sequence that would clear the screen is shown, not obeyed.
TEST_F(Tui, ServerTextIsShownNotObeyed)
{
    start();
    set_server("127.0.0.1");
    FakeReply reply;
    reply.stratum = 1;
    reply.reference_id = 0x1B5B324A; // ESC [ 2 J: clear the screen
    server.answer(reply);
    tmux.keys({"F5"});
    tmux.wait_for_status("Request Complete.");
    EXPECT_TRUE(std::regex_match(details_rows(tmux)[5], std::regex(R"(Delay 0\.\d{6} s, stratum 1, reference \\x1B\[2J)")))
        << details_rows(tmux)[5];
    EXPECT_NE(tmux.screen().find("Local System Time"), std::string::npos) << "the screen was not cleared";

    reply.stratum = 0;
    reply.reference_id = 0x9B324A07; // the 8-bit CSI, 2 J, a bell
    server.answer(reply);
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("Invalid"), "Invalid Server Reply: (rc=15): Server refused: kiss code \\x9B2J\\x07");
    EXPECT_EQ(status_escape(tmux, "Invalid Server Reply"), ORANGE_RED);
    EXPECT_NE(tmux.screen().find("Local System Time"), std::string::npos);
}

TEST_F(Tui, FailuresShowTheirStatusLines)
{
    start();
    set_server("127.0.0.1");

    // A silent server: in progress, a second press starts nothing, then the
    // engine's timeout.
    server.answer_nothing();
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("NTP REQUEST"), "NTP REQUEST IN PROGRESS");
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("No reply"), "No reply from NTP server");
    EXPECT_EQ(status_escape(tmux, "No reply from NTP server"), ORANGE_RED);
    EXPECT_EQ(server.requests(), 1);

    // ABORT ends the request at once; a new one can start right after.
    tmux.keys({"F5"});
    ASSERT_TRUE(server.wait_for_requests(2, WAIT_MS));
    tmux.keys({"F6"});
    const std::string aborted = tmux.wait_for_status("NTP REQUEST ABORTED", 3000);
    EXPECT_NE(aborted, "NTP REQUEST IN PROGRESS");
    EXPECT_EQ(status_escape(tmux, aborted), "") << "black: the terminal's own colour";
    tmux.keys({"F5"});
    EXPECT_TRUE(server.wait_for_requests(3, 3000));
    tmux.keys({"F6"});

    // An invalid reply.
    FakeReply unsynchronised;
    unsynchronised.header = 0xE4;
    server.answer(unsynchronised);
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("Invalid"), "Invalid Server Reply: (rc=11): Server time not synchronised");
    EXPECT_EQ(status_escape(tmux, "Invalid Server Reply"), ORANGE_RED);

    // A server that sends us away: its kiss code, then the next press is
    // refused without a datagram, both in the invalid reply's colour.
    FakeReply deny;
    deny.stratum = 0;
    deny.reference_id = 0x44454E59; // DENY
    server.answer(deny);
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("Invalid Server Reply: (rc=15)"),
              "Invalid Server Reply: (rc=15): Server refused: kiss code DENY");
    EXPECT_EQ(status_escape(tmux, "Invalid Server Reply"), ORANGE_RED);
    const int requests = server.requests();
    server.answer(FakeReply{});
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("ERROR"),
              "ERROR: Velnar NTP ERROR (Request not sent: server refused with kiss code DENY)");
    EXPECT_EQ(status_escape(tmux, "ERROR: Velnar"), ORANGE_RED);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.requests(), requests);

    // A name that does not resolve, on a terminal without colours.
    tmux.keys({"F10"});
    tmux.wait_for_exit();
    start({"--server", "no-such-host.invalid"}, {"NO_COLOR=1"});
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("ERROR"), "ERROR: Velnar NTP ERROR (Unknown server name)");
    EXPECT_EQ(status_escape(tmux, "ERROR: Velnar"), "");
}

// "Authenticated (NTS)", ticked by --nts, against chronyd as NTS server (its
// NTP on a port of its own, which its key establishment names): the time
// comes authenticated and the status line says so. Unticked, the same press
// asks plainly (the fake server on 127.0.0.1 port 123 answers). With another
// CA the request fails and says why. The server is typed as 127.0.0.1, an
// address the test certificate names, since localhost is ::1 first.
TEST_F(Tui, NtsBoxAsksForAuthenticatedTime)
{
    NtsServer nts;
    ChronydNts ports;
    ports.ntp_port = 11123; // key establishment names it; the fake server has 123
    ASSERT_EQ(nts.start(ports), "");
    const NtsCerts &certs = nts.certs;

    start({"--server", "127.0.0.1", "--nts", "--ca-file", certs.ca});
    EXPECT_NE(tmux.row(ROW_TICK_BOXES).find("Authenticated (NTS) [X]"), std::string::npos)
        << tmux.row(ROW_TICK_BOXES);
    tmux.keys({"F5"});
    const std::string status = tmux.wait_for_status("Request Complete.");
    EXPECT_TRUE(std::regex_match(
        status, std::regex(R"(Request Complete\. Calculated local clock offset \(0\) secs \(-?\d+\) milliseconds \(NTS\))")))
        << status;
    EXPECT_EQ(status_escape(tmux, "Request Complete."), DARK_GREEN);
    EXPECT_TRUE(std::regex_match(details_rows(tmux)[5], std::regex(R"(Delay 0\.\d{6} s, stratum 10, reference .*)")))
        << details_rows(tmux)[5];
    EXPECT_EQ(server.requests(), 0);

    tmux.click(ROW_TICK_BOXES, COL_NTS_BOX);
    ASSERT_TRUE(tmux.wait_for_text("Authenticated (NTS) [ ]"));
    tmux.keys({"F5"});
    ASSERT_TRUE(server.wait_for_requests(1, WAIT_MS)) << "the plain request";
    EXPECT_TRUE(tmux.wait_for([&](const std::string &) {
        const std::string now = tmux.status();
        return now.rfind("Request Complete.", 0) == 0 && now.find("(NTS)") == std::string::npos;
    })) << tmux.status();
    tmux.keys({"F10"});
    EXPECT_EQ(tmux.wait_for_exit(), "velnar-demo exit 0");

    start({"--server", "127.0.0.1", "--nts", "--ca-file", certs.other_ca});
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("Request Failed"),
              "Request Failed: (rc=25): NTS server certificate not trusted: unable to get local issuer certificate");
    EXPECT_EQ(status_escape(tmux, "Request Failed"), ORANGE_RED);
    EXPECT_EQ(server.requests(), 1) << "no plain request in its place";
}

// Keeps the screen with its colours (capture-pane -e) among the build's
// artefacts, where VELNAR_ARTIFACTS names them: a person reads it with
// `cat`, in a terminal.
void keep_capture(Tmux &tmux, const std::string &name)
{
    const char *artifacts = std::getenv("VELNAR_ARTIFACTS");
    if (artifacts == nullptr || *artifacts == '\0')
        return;
    mkdir(artifacts, 0755);
    const std::string path = std::string(artifacts) + "/" + name;
    {
        std::ofstream out(path + ".tmp", std::ios::binary);
        out << tmux.screen(true);
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// An IPv6 server typed into the box, as a person types it: the request goes
// to it and completes in green; text that is no address is refused in
// orange-red and nothing is sent; the box is stored as typed.
TEST_F(Tui, Ipv6ServerTypedInTheBoxCompletes)
{
    FakeNtpServer server6("::1");
    ASSERT_TRUE(server6.ready()) << "cannot bind the fake server at [::1]:123";
    FakeReply reply;
    reply.offset_seconds = -2.5;
    server6.answer(reply);
    start();
    set_server("::1");
    EXPECT_TRUE(tmux.wait_for([&](const std::string &) { return tmux.row(ROW_SERVER).find("[::1 ") != std::string::npos; }));
    tmux.keys({"F5"});
    const std::string status = tmux.wait_for_status("Request Complete.");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        status, m, std::regex(R"(Request Complete\. Calculated local clock offset \((-?\d+)\) secs \((-?\d+)\) milliseconds)")))
        << status;
    EXPECT_NEAR(std::stol(m[1]) * 1000 + std::stol(m[2]), -2500, 100);
    EXPECT_EQ(status_escape(tmux, "Request Complete."), DARK_GREEN);
    ASSERT_EQ(server6.requests(), 1);
    EXPECT_EQ(server.requests(), 0);
    // Above stratum 1 an IPv6 server's reference id is a hash: shown as hex.
    EXPECT_TRUE(std::regex_match(details_rows(tmux)[5], std::regex(R"(Delay 0\.\d{6} s, stratum 2, reference 0x46414b45)")))
        << details_rows(tmux)[5];
    keep_capture(tmux, "tui-ipv6-request.ansi");

    set_server("::1::2");
    tmux.keys({"F5"});
    EXPECT_EQ(tmux.wait_for_status("ERROR"), "ERROR: Velnar NTP ERROR (Invalid server name or address)");
    EXPECT_EQ(status_escape(tmux, "ERROR: Velnar"), ORANGE_RED);
    EXPECT_EQ(server6.requests(), 1) << "nothing sent";

    set_server("[2001:db8::123]");
    tmux.keys({"F10"});
    EXPECT_EQ(tmux.wait_for_exit(), "velnar-demo exit 0");
    EXPECT_EQ(read_settings(tmux.settings_path()).server, "[2001:db8::123]") << "stored as typed";
}

TEST_F(Tui, ForceTimeWithoutTheRightLeavesTheClock)
{
    start();
    // Shift-Tab from the server box: Force time back, forward, Millisecs, Secs.
    tmux.keys({"BTab", "BTab", "BTab", "BTab", "C-u"});
    tmux.type("5");
    tmux.keys({"Tab", "C-u"});
    tmux.type("250");
    tmux.keys({"Tab", "Tab", "Enter"});
    EXPECT_EQ(tmux.wait_for_status("SetSystemTime"), "SetSystemTime failed, error 1: Operation not permitted");

    // The clock shows this machine's local time, unshifted.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long expected = ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000;
    const std::string row = tmux.row(ROW_CLOCK);
    const long shown = ms_of_day(inside(row.substr(0, row.find("││"))) + ".000");
    const long apart = std::labs(shown - expected), day = 86400000;
    EXPECT_LE(std::min(apart, day - apart), 2000) << row; // the shift was 5.25 s

}

TEST_F(Tui, ExitSavesTheBoxesAndOptionsOverrideThem)
{
    start();
    set_server("ntp.test.example");
    tmux.keys({"Tab", "C-u"});
    tmux.type("4321");
    tmux.keys({"Tab", "Enter"}); // the Exit button, next in the tab order
    EXPECT_EQ(tmux.wait_for_exit(), "velnar-demo exit 0");
    Stored stored = read_settings(tmux.settings_path());
    EXPECT_EQ(stored.size, 248u);
    EXPECT_EQ(stored.port, 4321u);
    EXPECT_EQ(stored.server, "ntp.test.example");

    start();
    EXPECT_NE(tmux.row(ROW_SERVER).find("[ntp.test.example "), std::string::npos) << tmux.row(ROW_SERVER);
    EXPECT_NE(tmux.row(ROW_PORT).find("[4321 ]"), std::string::npos) << tmux.row(ROW_PORT);
    tmux.keys({"Escape"});
    tmux.wait_for_exit();

    start({"--server", "127.0.0.2", "--port=77"});
    EXPECT_NE(tmux.row(ROW_SERVER).find("[127.0.0.2 "), std::string::npos) << tmux.row(ROW_SERVER);
    EXPECT_NE(tmux.row(ROW_PORT).find("[77   ]"), std::string::npos) << tmux.row(ROW_PORT);
    tmux.keys({"Escape"});
    tmux.wait_for_exit();
    stored = read_settings(tmux.settings_path());
    EXPECT_EQ(stored.port, 77u);
    EXPECT_EQ(stored.server, "127.0.0.2");
}

} // namespace
