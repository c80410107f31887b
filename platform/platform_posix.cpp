// POSIX back end of the platform layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_private.h"

extern char **environ;

namespace {

void systemtime_from_tm(const tm &t, uint16_t ms, SYSTEMTIME *st)
{
    st->wYear = static_cast<uint16_t>(t.tm_year + 1900);
    st->wMonth = static_cast<uint16_t>(t.tm_mon + 1);
    st->wDayOfWeek = static_cast<uint16_t>(t.tm_wday);
    st->wDay = static_cast<uint16_t>(t.tm_mday);
    st->wHour = static_cast<uint16_t>(t.tm_hour);
    st->wMinute = static_cast<uint16_t>(t.tm_min);
    // A leap second (tm_sec 60) never appears: the kernel clock repeats 59.
    st->wSecond = static_cast<uint16_t>(t.tm_sec);
    st->wMilliseconds = ms;
}

bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// What SetSystemTime accepts: a real date from 1601 to 30827 and a time of
// day with milliseconds below 1000; the weekday is not looked at.
bool is_settable(const SYSTEMTIME &st)
{
    static constexpr unsigned days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1)
        return false;
    const unsigned last_day = days_in_month[st.wMonth - 1] + (st.wMonth == 2 && is_leap_year(st.wYear) ? 1 : 0);
    return st.wDay <= last_day && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// glibc's strerror_r gives back its text (the GNU form); other C libraries
// fill the buffer and return 0 (the XSI form). One of these two fits.
[[maybe_unused]] const char *strerror_result(int rc, const char *buffer) { return rc == 0 ? buffer : ""; }
[[maybe_unused]] const char *strerror_result(const char *text, const char *) { return text != nullptr ? text : ""; }

// The first xdg-open on PATH. Only absolute folders count: an empty or
// relative entry would run whatever xdg-open the current folder holds.
std::string find_xdg_open()
{
    const char *path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/xdg-open";
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

// The folder of the settings file, or "" when the environment names none. A
// relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
std::string settings_folder()
{
    const char *config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/" SETTINGS_FOLDER_NAME;
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/" SETTINGS_FOLDER_NAME;
    return {};
}

// mkdir -p, with the mode the XDG rules ask for new folders.
bool make_folders(const std::string &folder)
{
    for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat info {};
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool write_all(int fd, const void *buf, size_t size)
{
    auto *p = static_cast<const char *>(buf);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The kernel clock in UTC, by arithmetic: the engine reads it for T1 just
// before its request goes, where a first gmtime_r would read the time zone
// file. Gives the nanoseconds past the millisecond.
uint32_t read_kernel_clock_utc(SYSTEMTIME *st)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    plat_utc_from_seconds(static_cast<int64_t>(ts.tv_sec), st);
    st->wMilliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return static_cast<uint32_t>(ts.tv_nsec % 1000000);
}

} // namespace

void plat_read_real_clock(SYSTEMTIME *st)
{
    read_kernel_clock_utc(st);
}

void plat_read_real_clock_precise(SYSTEMTIME *st, uint32_t *sub_ms_ns)
{
    *sub_ms_ns = read_kernel_clock_utc(st);
}

void plat_read_real_local_clock(SYSTEMTIME *st)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm calendar{};
    localtime_r(&ts.tv_sec, &calendar);
    systemtime_from_tm(calendar, static_cast<uint16_t>(ts.tv_nsec / 1000000), st);
}

int plat_set_real_clock(const SYSTEMTIME *st, int32_t *error)
{
    if (st == nullptr || !is_settable(*st)) {
        *error = EINVAL;
        return 0;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(plat_systemtime_to_time64(st));
    ts.tv_nsec = static_cast<long>(st->wMilliseconds) * 1000000L;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        *error = errno;
        return 0;
    }
    return 1;
}

int plat_gmtime64(int64_t t, SYSTEMTIME *st)
{
    plat_utc_from_seconds(t, st);
    return 1;
}

void plat_system_error_text(int32_t error, char *text, size_t size)
{
    char buffer[256] = "";
    const char *message = strerror_result(strerror_r(error, buffer, sizeof buffer), buffer);
    std::snprintf(text, size, "%s", message);
}

extern "C" int plat_open_web_page(const char *address)
{
    if (address == nullptr)
        return 0;
    const std::string program = find_xdg_open();
    if (program.empty())
        return 0;
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        return 0;
    char name[] = "xdg-open";
    char *argv[] = {name, const_cast<char *>(address), nullptr};

    // Twice forked, so the browser's process is nobody's child here: the
    // middle process ends at once and is reaped below, and the system adopts
    // the grandchild. Between fork and exec only async-signal-safe calls, as
    // this process has other threads.
    const pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0) {
            // Its own session, so a Ctrl-C meant for a terminal program does
            // not reach the browser; no terminal output over a terminal
            // program's screen; none of our sockets or pipes; no signal mask
            // the caller may have set for itself.
            setsid();
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            close_range(3, ~0U, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            execve(program.c_str(), argv, environ);
            _exit(127);
        }
        _exit(0);
    }
    close(devnull);
    if (middle < 0)
        return 0;
    int status = 0;
    while (waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

extern "C" int32_t plat_settings_read(void *buf, size_t size)
{
    const std::string folder = settings_folder();
    if (folder.empty() || buf == nullptr)
        return -1;
    const std::string path = folder + "/" SETTINGS_FILE_NAME;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    if (size > INT32_MAX)
        size = INT32_MAX;
    auto *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<int32_t>(got);
}

extern "C" int plat_settings_write(const void *buf, size_t size)
{
    const std::string folder = settings_folder();
    if (folder.empty() || (buf == nullptr && size > 0) || !make_folders(folder))
        return 0;
    const std::string path = folder + "/" SETTINGS_FILE_NAME;
    std::string temporary = folder + "/." SETTINGS_FILE_NAME ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return 0;
    bool stored = write_all(fd, buf, size) && fsync(fd) == 0;
    stored = close(fd) == 0 && stored;
    stored = stored && rename(temporary.c_str(), path.c_str()) == 0;
    if (!stored) {
        unlink(temporary.c_str());
        return 0;
    }
    // The rename reaches the disk with its folder.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 1;
}

extern "C" int plat_random_bytes(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 1;
}
