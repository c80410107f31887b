// The installed library as another project meets it: `cmake --install` of
// this build into a prefix of its own, then the layout, each public header
// compiled alone, the examples built against the prefix with find_package and
// with pkg-config and run against the fake server, the man pages and the
// shell completion.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fake_ntp_server.h"
#include "fixtures/run_program.h"
#include "ntp/ntp_version.h"

namespace {

namespace fs = std::filesystem;

const fs::path source_dir = VELNAR_SOURCE_DIR;
const fs::path build_dir = VELNAR_BUILD_DIR;
const fs::path work_dir = build_dir / "install-test";
const fs::path prefix = work_dir / "prefix";
const std::string libdir = VELNAR_INSTALL_LIBDIR;

// A path or text as one word of a shell command.
std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
std::string quoted(const fs::path &path) { return quoted(path.string()); }

ProgramResult sh(const std::string &script)
{
    ProgramResult r = run_program("/bin/sh", {"-c", script});
    if (r.exit_code != 0)
        std::printf("$ %s\nexit %d\n%s%s", script.c_str(), r.exit_code, r.output.c_str(), r.errors.c_str());
    return r;
}

// pkg-config that finds velnar-ntp in the prefix, before any copy installed
// on the system; the packages it requires (OpenSSL's) where the system has
// them.
std::string pkg_config(const std::string &args)
{
    return "PKG_CONFIG_PATH=" + quoted(prefix / libdir / "pkgconfig") + " " + VELNAR_PKG_CONFIG + " " + args;
}

// The options a program's --help lists: lines that begin with "  --name".
std::set<std::string> help_options(const fs::path &program)
{
    const ProgramResult r = run_program(program.string(), {"--help"});
    std::set<std::string> options;
    // "  --port LOCALPORT  ..." and "  -4, --ipv4  ...": long options, and
    // the short ones beside them.
    const std::regex option(R"(^ +(-[0-9A-Za-z], )?(--[a-z][a-z0-9-]*).*)");
    for (const auto &line : lines_of(r.output)) {
        std::smatch m;
        if (!std::regex_match(line, m, option))
            continue;
        options.insert(m[2]);
        if (m[1].matched)
            options.insert(m.str(1).substr(0, 2));
    }
    return options;
}

class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::remove_all(work_dir);
        fs::create_directories(work_dir);
        installed_ = sh(std::string(VELNAR_CMAKE) + " --install " + quoted(build_dir) + " --prefix " +
                        quoted(prefix) + " >/dev/null")
                         .exit_code == 0;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << "cmake --install failed"; }

    // Runs both examples of one build against the fake server: a completed
    // request, then none answered.
    void run_examples(const fs::path &bin)
    {
        FakeNtpServer server;
        ASSERT_TRUE(server.ready());
        FakeReply reply;
        reply.offset_seconds = 3.5;
        server.answer(reply);
        const std::regex offset(R"(offset (-?\d+) s (-?\d+) ms)");
        for (const char *example : {"query_time", "async_query"}) {
            SCOPED_TRACE(example);
            const ProgramResult r = run_program((bin / example).string(), {server.address()});
            EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
            const auto lines = lines_of(r.output);
            ASSERT_FALSE(lines.empty());
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines.back(), m, offset)) << r.output;
            // Loopback and a busy machine add milliseconds; a wrong sign or
            // a lost result is off by seconds.
            EXPECT_NEAR(std::stol(m[1]) * 1000 + std::stol(m[2]), 3500, 100);
            if (std::string(example) == "query_time") {
                const std::regex server_time(R"(server time \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3,4} UTC)");
                EXPECT_TRUE(std::regex_match(lines[0], server_time)) << lines[0];
            } else {
                const std::regex status(server.address() + R"(: Request Complete\. Calculated local clock offset )"
                                                           R"(\(3\) secs \(\d+\) milliseconds)");
                EXPECT_TRUE(std::regex_match(lines[0], status)) << lines[0];
            }
        }
        server.answer_nothing();
        ProgramResult r = run_program((bin / "query_time").string(), {server.address(), "0", "1"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, server.address() + ": No reply from NTP server (code 18)\n");
        r = run_program((bin / "async_query").string(), {server.address()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, server.address() + ": No reply from NTP server\n");
        // The report module's words for a kiss, its code from ntp_last_kiss.
        FakeReply kiss;
        kiss.stratum = 0;
        kiss.reference_id = 0x44454E59; // "DENY"
        server.answer(kiss);
        r = run_program((bin / "async_query").string(), {server.address()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, server.address() + ": Invalid Server Reply: (rc=15): Server refused: kiss code DENY\n");
    }

private:
    static bool installed_;
};

bool Installed::installed_ = false;

TEST_F(Installed, FilesGoWhereTheGnuDirectoriesSay)
{
    std::vector<fs::path> expected = {
        "bin/ntp-query",
        "bin/velnar-demo",
        fs::path(libdir) / "libvelnar_ntp.a",
        fs::path(libdir) / "libvelnar_ntp_report.a",
        fs::path(libdir) / "libvelnar_sockets.a",
        fs::path(libdir) / "libvelnar_platform.a",
        fs::path(libdir) / "cmake/Velnar/VelnarConfig.cmake",
        fs::path(libdir) / "cmake/Velnar/VelnarConfigVersion.cmake",
        fs::path(libdir) / "cmake/Velnar/VelnarTargets.cmake",
        fs::path(libdir) / "pkgconfig/velnar-ntp.pc",
        "include/velnar/ntp/ntp.h",
        "include/velnar/ntp/ntp_timers.h",
        "include/velnar/ntp/ntp_version.h",
        "include/velnar/report/ntp_report.h",
        "include/velnar/sockets/sock.h",
        "include/velnar/sockets/list.h",
        "include/velnar/platform/platform.h",
        "include/velnar/platform/systemtime.h",
        "share/man/man1/ntp-query.1.gz",
        "share/man/man1/velnar-demo.1.gz",
        "share/bash-completion/completions/ntp-query",
        "share/doc/velnar-ntp/copyright",
        "share/doc/velnar-ntp/changelog.gz",
        "share/doc/velnar-ntp/embedding.md",
        "share/doc/velnar-ntp/examples/query_time.c",
        "share/doc/velnar-ntp/examples/async_query.cpp",
        "share/doc/velnar-ntp/examples/CMakeLists.txt",
    };
    if (VELNAR_INSTALL_HAS_NTS)
        expected.push_back(fs::path(libdir) / "libvelnar_nts.a");
    for (const auto &file : expected)
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    // The project's own headers stay in the tree.
    for (const char *header : {"report/text_format.h", "nts/nts.h", "nts/nts_wire.h", "ntp/ntp_internal.h"})
        EXPECT_FALSE(fs::exists(prefix / "include/velnar" / header)) << header;

    // Both programs print the one version; pkg-config knows it and where
    // the library now lies.
    for (const char *program : {"ntp-query", "velnar-demo"}) {
        const ProgramResult r = run_program((prefix / "bin" / program).string(), {"--version"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, std::string(program) + " " VELNAR_VERSION "\n");
    }
    EXPECT_EQ(sh(pkg_config("--modversion velnar-ntp")).output, VELNAR_VERSION "\n");
    EXPECT_EQ(sh(pkg_config("--variable=prefix velnar-ntp")).output, prefix.string() + "\n");
    // A static library comes before the ones it needs, and a static
    // library's users link what it links; not OpenSSL, which the NTS library
    // loads itself when a request first asks for NTS.
    const ProgramResult libs = sh(pkg_config("--libs velnar-ntp"));
    const std::string ours = VELNAR_INSTALL_HAS_NTS
                                 ? "-lvelnar_ntp_report -lvelnar_ntp -lvelnar_nts -lvelnar_sockets -lvelnar_platform"
                                 : "-lvelnar_ntp_report -lvelnar_ntp -lvelnar_sockets -lvelnar_platform";
    EXPECT_NE(libs.output.find(ours), std::string::npos) << libs.output;
    EXPECT_NE(libs.output.find("-pthread"), std::string::npos) << libs.output;
    EXPECT_EQ(libs.output.find("-lssl"), std::string::npos) << libs.output;
    EXPECT_EQ(libs.output.find("-lcrypto"), std::string::npos) << libs.output;
}

TEST_F(Installed, EveryHeaderCompilesAlone)
{
    // As plain C and as C++, each on its own: a header that leans on another
    // being included first, or that is C++ only, fails here.
    const fs::path include = prefix / "include/velnar";
    int headers = 0;
    for (const auto &entry : fs::recursive_directory_iterator(include)) {
        if (entry.path().extension() != ".h")
            continue;
        ++headers;
        const std::string name = fs::relative(entry.path(), include).generic_string();
        SCOPED_TRACE(name);
        // The typedef: a header of macros alone leaves C an empty unit.
        const std::string source = "printf '#include \"%s\"\\ntypedef int velnar_check;\\n' " + quoted(name);
        EXPECT_EQ(sh(source + " | " + VELNAR_C_COMPILER + " -std=c11 -pedantic-errors -Wall -Wextra -Werror" +
                     " -fsyntax-only -I " + quoted(include) + " -x c -")
                      .exit_code,
                  0);
        EXPECT_EQ(sh(source + " | " + VELNAR_CXX_COMPILER + " -std=c++11 -pedantic-errors -Wall -Wextra -Werror" +
                     " -fsyntax-only -I " + quoted(include) + " -x c++ -")
                      .exit_code,
                  0);
    }
    EXPECT_GE(headers, 8);
}

TEST_F(Installed, ExamplesBuiltWithFindPackageRun)
{
    // The system's own packages are not searched: this is the prefix's.
    const fs::path build = work_dir / "find_package";
    ASSERT_EQ(sh(std::string(VELNAR_CMAKE) + " -S " + quoted(source_dir / "examples") + " -B " + quoted(build) +
                 " -G Ninja -DCMAKE_MAKE_PROGRAM=" + quoted(std::string(VELNAR_MAKE_PROGRAM)) +
                 " -DCMAKE_C_COMPILER=" + VELNAR_C_COMPILER + " -DCMAKE_CXX_COMPILER=" + VELNAR_CXX_COMPILER +
                 " -DCMAKE_PREFIX_PATH=" + quoted(prefix) + " -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >/dev/null")
                  .exit_code,
              0);
    ASSERT_EQ(sh(std::string(VELNAR_CMAKE) + " --build " + quoted(build) + " >/dev/null").exit_code, 0);
    run_examples(build);
}

TEST_F(Installed, ACOnlyProjectLinksWithItsCCompiler)
{
    // CMake links with the C++ compiler only where C++ is enabled; a C
    // project gets the C++ runtime from Velnar::ntp itself. With NTS it links
    // Velnar::nts too, and still not OpenSSL: a program that never asks for
    // NTS never loads it, and one that does loads it when it asks.
    const fs::path project = work_dir / "c-only";
    fs::create_directories(project / "src");
    std::ofstream(project / "src/CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.25)\nproject(c_only LANGUAGES C)\nfind_package(Velnar REQUIRED)\n"
        << "add_executable(query_time " << (source_dir / "examples/query_time.c").generic_string() << ")\n"
        << "target_link_libraries(query_time PRIVATE Velnar::ntp" << (VELNAR_INSTALL_HAS_NTS ? " Velnar::nts" : "")
        << ")\n";
    ASSERT_EQ(sh(std::string(VELNAR_CMAKE) + " -S " + quoted(project / "src") + " -B " + quoted(project / "build") +
                 " -G Ninja -DCMAKE_MAKE_PROGRAM=" + quoted(std::string(VELNAR_MAKE_PROGRAM)) +
                 " -DCMAKE_C_COMPILER=" + VELNAR_C_COMPILER + " -DCMAKE_PREFIX_PATH=" + quoted(prefix) +
                 " -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >/dev/null")
                  .exit_code,
              0);
    ASSERT_EQ(sh(std::string(VELNAR_CMAKE) + " --build " + quoted(project / "build") + " >/dev/null").exit_code, 0);
    if (VELNAR_INSTALL_HAS_NTS) {
        const std::string link = sh(std::string(VELNAR_MAKE_PROGRAM) + " -C " + quoted(project / "build") +
                                    " -t commands query_time")
                                     .output;
        EXPECT_NE(link.find("libvelnar_nts.a"), std::string::npos) << link;
        EXPECT_EQ(link.find("ssl"), std::string::npos) << link;
        EXPECT_EQ(link.find("crypto"), std::string::npos) << link;
    }
    const ProgramResult usage = run_program((project / "build/query_time").string(), {});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.errors.find("usage: "), std::string::npos);
}

TEST_F(Installed, ExamplesBuiltWithPkgConfigRun)
{
    // As a Makefile would: the compiler and the flags pkg-config gives, in
    // that order; C with the C compiler, C++ with the C++ compiler.
    const fs::path build = work_dir / "pkg-config";
    fs::create_directories(build);
    const std::string flags = "$(" + pkg_config("--cflags --libs velnar-ntp") + ")";
    ASSERT_EQ(sh(std::string(VELNAR_C_COMPILER) + " -std=c11 -Wall -Wextra -Werror -o " +
                 quoted(build / "query_time") + " " + quoted(source_dir / "examples/query_time.c") + " " + flags)
                  .exit_code,
              0);
    ASSERT_EQ(sh(std::string(VELNAR_CXX_COMPILER) + " -std=c++17 -Wall -Wextra -Werror -o " +
                 quoted(build / "async_query") + " " + quoted(source_dir / "examples/async_query.cpp") + " " + flags)
                  .exit_code,
              0);
    run_examples(build);
}

TEST_F(Installed, ExamplesStayShort)
{
    for (const char *example : {"query_time.c", "async_query.cpp"}) {
        std::ifstream in(source_dir / "examples" / example);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        EXPECT_GT(lines, 0) << example;
        EXPECT_LT(lines, 60) << example << ": an example is read whole";
    }
}

TEST_F(Installed, ManPagesAreCleanAndNameEveryOption)
{
    for (const char *program : {"ntp-query", "velnar-demo"}) {
        SCOPED_TRACE(program);
        const fs::path page = prefix / "share/man/man1" / (std::string(program) + ".1.gz");
        const ProgramResult lint = sh(std::string(VELNAR_MANDOC) + " -T lint " + quoted(page));
        EXPECT_EQ(lint.exit_code, 0);
        EXPECT_EQ(lint.output + lint.errors, "") << "mandoc has remarks";
        // Every option of the program's --help is described, written as
        // roff spells it (\-\-port).
        const std::string text = sh("gzip -dc " + quoted(page)).output;
        const std::set<std::string> options = help_options(prefix / "bin" / program);
        EXPECT_GE(options.size(), 3u);
        for (const auto &option : options)
            EXPECT_NE(text.find(std::regex_replace(option, std::regex("-"), "\\-")), std::string::npos)
                << option << " is not in " << page;
    }
}

TEST_F(Installed, BashCompletionOffersTheProgramsOptions)
{
    const fs::path program = prefix / "bin/ntp-query";
    // COMP_WORDS as bash splits the line: "--port=1" is three words.
    auto complete = [&](const std::string &words) {
        const std::string script = "HOSTFILE=" + quoted(work_dir / "hosts") + "\nsource " +
                                   quoted(prefix / "share/bash-completion/completions/ntp-query") +
                                   "\nCOMP_WORDS=(" + quoted(program) + " " + words +
                                   ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_ntp_query\n"
                                   "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done\n"
                                   "complete -p ntp-query >/dev/null || echo 'not registered'\n";
        const ProgramResult r = run_program("/bin/bash", {"-c", script});
        EXPECT_EQ(r.exit_code, 0) << r.errors;
        const auto lines = lines_of(r.output);
        return std::set<std::string>(lines.begin(), lines.end());
    };
    std::ofstream(work_dir / "hosts") << "127.0.0.1 localhost\n192.0.2.1 ntp.example.com\n";
    const std::set<std::string> options = help_options(program);
    EXPECT_EQ(complete("-"), options);
    EXPECT_EQ(complete("--ti"), std::set<std::string>{"--timeout"});
    EXPECT_EQ(complete("--ip"), (std::set<std::string>{"--ipv4", "--ipv6"}));
    EXPECT_EQ(complete("-6 ntp.ex"), std::set<std::string>{"ntp.example.com"}) << "-6 takes no value";
    EXPECT_EQ(complete("--port ''"), std::set<std::string>{}) << "a port is typed, not offered";
    EXPECT_EQ(complete("--port = ''"), std::set<std::string>{});
    EXPECT_EQ(complete("--port 1 --tim"), std::set<std::string>{"--timeout"});
    EXPECT_EQ(complete("--samples ''"), std::set<std::string>{}) << "a count is typed, not offered";
    EXPECT_EQ(complete("--interval ''"), std::set<std::string>{});
    EXPECT_EQ(complete("--json --sa"), std::set<std::string>{"--samples"}) << "--json takes no value";
    EXPECT_EQ(complete("-- --p"), std::set<std::string>{}) << "after -- only a SERVER";
    EXPECT_EQ(complete("ntp.ex"), std::set<std::string>{"ntp.example.com"}) << "servers from the host names";
}

} // namespace
