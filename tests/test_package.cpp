// The Debian package as a user meets it: made by CPack from this build,
// checked by lintian and, as root, installed with dpkg -i and removed with
// dpkg -r, leaving the system as the test found it.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/run_program.h"
#include "ntp/ntp_version.h"

namespace {

namespace fs = std::filesystem;

const fs::path build_dir = VELNAR_BUILD_DIR;
const fs::path work_dir = build_dir / "package-test";
const std::string package = "velnar-ntp";

ProgramResult run(const std::string &program, const std::vector<std::string> &args)
{
    ProgramResult r = run_program(program, args);
    if (r.exit_code != 0) {
        std::string line = program;
        for (const auto &arg : args)
            line += " " + arg;
        std::printf("$ %s\nexit %d\n%s%s", line.c_str(), r.exit_code, r.output.c_str(), r.errors.c_str());
    }
    return r;
}

// "installed 0.1.0", or "" when dpkg does not have the package installed.
std::string installed_version()
{
    const ProgramResult r =
        run_program("/usr/bin/dpkg-query", {"-W", "-f=${db:Status-Status} ${Version}", package});
    return r.exit_code == 0 && r.output.rfind("installed ", 0) == 0 ? r.output.substr(10) : "";
}

// Root of the machine, not of a user namespace (run-test.sh makes one for a
// user that is not root, where uid 0 is that user).
bool really_root()
{
    std::ifstream map("/proc/self/uid_map");
    long inside = -1, outside = -1;
    map >> inside >> outside;
    return geteuid() == 0 && inside == 0 && outside == 0;
}

// One install at a time on this machine: another tree's run of this test
// would install and remove the same package under this one's feet.
class MachineLock {
public:
    MachineLock() : fd_(open("/tmp/velnar-ntp-package-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~MachineLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

struct LeaveAsFound {
    bool was_installed;
    fs::path deb;
    ~LeaveAsFound()
    {
        const bool installed = !installed_version().empty();
        if (was_installed && !installed) {
            EXPECT_EQ(run("/usr/bin/dpkg", {"-i", deb.string()}).exit_code, 0);
        } else if (!was_installed && installed) {
            EXPECT_EQ(run("/usr/bin/dpkg", {"-r", package}).exit_code, 0);
        }
    }
};

class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::remove_all(work_dir);
        const ProgramResult r = run(VELNAR_CPACK, {"--config", (build_dir / "CPackConfig.cmake").string(), "-G",
                                                   "DEB", "-B", work_dir.string()});
        for (const auto &entry : fs::directory_iterator(work_dir))
            if (r.exit_code == 0 && entry.path().extension() == ".deb")
                deb_ = entry.path();
    }
    void SetUp() override { ASSERT_FALSE(deb_.empty()) << "cpack made no package"; }

    static fs::path deb_;
};

fs::path DebianPackage::deb_;

TEST_F(DebianPackage, LintianFindsNoErrors)
{
    const ProgramResult r = run(VELNAR_LINTIAN, {"--allow-root", "--fail-on", "error", deb_.string()});
    std::printf("%s%s", r.output.c_str(), r.errors.c_str());
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DebianPackage, HoldsTheLibraryTheProgramsAndTheirPages)
{
    EXPECT_EQ(run("/usr/bin/dpkg-deb", {"-f", deb_.string(), "Package"}).output, package + "\n");
    EXPECT_EQ(run("/usr/bin/dpkg-deb", {"-f", deb_.string(), "Version"}).output, VELNAR_VERSION "\n");
    const std::string depends = run("/usr/bin/dpkg-deb", {"-f", deb_.string(), "Depends"}).output;
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
    // OpenSSL's run-time library, which the NTS code loads with dlopen:
    // dpkg-shlibdeps cannot see that, so the package names it itself.
    if (VELNAR_INSTALL_HAS_NTS) {
        EXPECT_NE(depends.find("libssl3 (>= 3.0.0)"), std::string::npos) << depends;
    }

    const auto listing = lines_of(run("/usr/bin/dpkg-deb", {"--contents", deb_.string()}).output);
    std::set<std::string> files;
    for (const auto &line : listing)
        files.insert(line.substr(line.find("./") + 1));
    std::vector<std::string> expected = {"/usr/bin/ntp-query",
                                         "/usr/bin/velnar-demo",
                                         "/usr/lib/libvelnar_ntp.a",
                                         "/usr/lib/libvelnar_ntp_report.a",
                                         "/usr/include/velnar/ntp/ntp.h",
                                         "/usr/include/velnar/report/ntp_report.h",
                                         "/usr/lib/cmake/Velnar/VelnarConfig.cmake",
                                         "/usr/lib/pkgconfig/velnar-ntp.pc",
                                         "/usr/share/man/man1/ntp-query.1.gz",
                                         "/usr/share/man/man1/velnar-demo.1.gz",
                                         "/usr/share/bash-completion/completions/ntp-query",
                                         "/usr/share/doc/velnar-ntp/copyright"};
    if (VELNAR_INSTALL_HAS_NTS)
        expected.push_back("/usr/lib/libvelnar_nts.a");
    for (const auto &file : expected)
        EXPECT_EQ(files.count(file), 1u) << file;
}

TEST_F(DebianPackage, InstallsAndRemovesCleanly)
{
    if (!really_root())
        GTEST_SKIP() << "dpkg -i needs root";
    const MachineLock lock;
    ASSERT_TRUE(lock.held());

    const std::string before = installed_version();
    if (!before.empty() && before != VELNAR_VERSION)
        GTEST_SKIP() << package << " " << before << " is installed here; it is left alone";
    // However the test ends, the system is left as it was found: removed if
    // it was not installed, installed if it was (by an earlier run that did
    // not get to its removal).
    const LeaveAsFound restore{before == VELNAR_VERSION, deb_};

    ASSERT_EQ(run("/usr/bin/dpkg", {"-i", deb_.string()}).exit_code, 0);
    EXPECT_EQ(installed_version(), VELNAR_VERSION);
    const auto files = lines_of(run("/usr/bin/dpkg-query", {"-L", package}).output);
    for (const auto &file : files)
        EXPECT_TRUE(fs::exists(file)) << file;
    const ProgramResult version = run("/usr/bin/ntp-query", {"--version"});
    EXPECT_EQ(version.output, "ntp-query " VELNAR_VERSION "\n");
    EXPECT_EQ(run(VELNAR_PKG_CONFIG, {"--modversion", "velnar-ntp"}).output, VELNAR_VERSION "\n");
    EXPECT_EQ(run(VELNAR_PKG_CONFIG, {"--variable=prefix", "velnar-ntp"}).output, "/usr\n");
    // What velnar-ntp.pc requires is there: the package depends on it.
    EXPECT_EQ(run(VELNAR_PKG_CONFIG, {"--libs", "velnar-ntp"}).exit_code, 0);

    ASSERT_EQ(run("/usr/bin/dpkg", {"-r", package}).exit_code, 0);
    EXPECT_EQ(installed_version(), "");
    // The package's own files are gone; the folders it shares with others
    // (/usr/bin, /usr/include) stay.
    for (const auto &file : files) {
        if (!fs::is_directory(file)) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file << " is left behind";
        }
    }
    for (const char *folder : {"/usr/include/velnar", "/usr/lib/cmake/Velnar", "/usr/share/doc/velnar-ntp"})
        EXPECT_FALSE(fs::exists(folder)) << folder << " is left behind";
}

} // namespace
