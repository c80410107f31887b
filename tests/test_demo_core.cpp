// The demo's core through a fake front: commands, reports, the clock shift,
// the settings store and the engine's timer service, with the fake clock
// (readings, settings, local time) and the settings in a temporary place.
// GET TIME runs through the real engine against the fake NTP server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#endif

#include <gtest/gtest.h>

#include "demo/core/demo_core.h"
#include "demo/core/demo_settings.h"
#include "demo/core/demo_texts.h"
#include "fixtures/fake_ntp_server.h"
#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"
#include "platform/platform.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

// Upper bound in milliseconds for waiting on a posted report or on server requests; a passing test
// returns long before it.
constexpr int WAIT_MS = 10000;
// How long a test lets the engine's threads run before it checks that something did not happen,
// such as a request sent or a report posted.
constexpr auto QUIET = 300ms;

// ---------------------------------------------------------------------------
// The fake front: a dialog of named boxes that records everything the core
// asks of it.

struct FakeFront {
    // Taken by every fake_* callback and every helper method below, because the core may call the
    // front from the engine's data thread while the test reads it on its own thread.
    std::mutex lock;
    // Notified by fake_post_report after posts grows; wait_posts sleeps on it.
    std::condition_variable changed;
    std::map<int32_t, std::string> texts; // what each control holds
    // Only fake_set_text appends here, not type(), so writes_of counts what the core showed and
    // ignores what the test typed.
    std::vector<int32_t> text_writes;     // ids, in the order set_text came
    std::vector<uint32_t> colours;
    std::vector<std::string> pages;
    // Appended before refuse_timers is consulted, so a refused timer is still recorded with its
    // milliseconds.
    std::vector<uint32_t> timers; // ms of every start_timer
    // Makes fake_start_timer answer 0, as a front that cannot arm a timer would.
    bool refuse_timers = false;
    bool ticked = false;     // "Syncronize PC to Server"
    bool nts_ticked = false; // "Authenticated (NTS)"
    // Counts only queries of IDC_SYNC_PC; asking about the NTS box leaves it unchanged.
    int checks = 0;          // how often the synchronise box was asked
    int posts = 0;
    int closes = 0;
    // Copied and run by fake_post_report before posts is incremented, so a hook that blocks holds
    // the post back as well.
    std::function<void()> inside_post; // runs inside post_report, on its thread

    // front is one global shared by every test, so SetUp and restart clear all it recorded and the
    // hook, and no test sees another's writes.
    void reset()
    {
        std::lock_guard guard(lock);
        texts.clear();
        text_writes.clear();
        colours.clear();
        pages.clear();
        timers.clear();
        refuse_timers = false;
        ticked = nts_ticked = false;
        checks = posts = closes = 0;
        inside_post = nullptr;
    }
    // Uses find rather than operator[], so asking about a box never typed into gives an empty
    // string without adding an entry.
    std::string text(int32_t id)
    {
        std::lock_guard guard(lock);
        auto it = texts.find(id);
        return it == texts.end() ? std::string() : it->second;
    }
    // Stands for the user typing into a box: it changes the text but records no write.
    void type(int32_t id, const std::string &value)
    {
        std::lock_guard guard(lock);
        texts[id] = value;
    }
    // Counts how often the core wrote this id, e.g. 0 for IDC_DETAILS when an invalid reply must
    // leave the details alone.
    int writes_of(int32_t id)
    {
        std::lock_guard guard(lock);
        return static_cast<int>(std::count(text_writes.begin(), text_writes.end(), id));
    }
    int post_count()
    {
        std::lock_guard guard(lock);
        return posts;
    }
    // The predicate is checked first and after each wake-up, so a post that came before the call
    // returns true at once; false means ms passed with fewer than n posts.
    bool wait_posts(int n, int ms = WAIT_MS)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return posts >= n; });
    }
};

// DemoFront holds plain function pointers with no context argument, so every fake_* function
// reaches this single object directly.
FakeFront front;

// The controls of the dialog; other ids (1004, 1009, 1010) name none.
bool has_control(int32_t id)
{
    // Acts as the dialog's list of boxes: fake_get_text answers only for these ids and leaves the
    // caller's buffer untouched for any other.
    switch (id) {
    case IDC_ABOUT_TEXT: case IDC_SERVER_NAME: case IDC_SOURCE_PORT: case IDC_STATUS: case IDC_LOCAL_TIME:
    case IDC_DETAILS: case IDC_DELTA_SECS: case IDC_DELTA_MS:
        return true;
    default:
        return false;
    }
}

// Records every write, even to an id that has_control rejects, so a write to a box the dialog
// lacks still shows up in text_writes.
void fake_set_text(int32_t id, const char *text)
{
    std::lock_guard guard(front.lock);
    front.texts[id] = text;
    front.text_writes.push_back(id);
}

// Copies at most size - 1 characters and always terminates, so size must be at least 1; a
// 98-character server name read with size 80 comes back as its first 79 characters.
void fake_get_text(int32_t id, char *buf, int32_t size)
{
    std::lock_guard guard(front.lock);
    if (!has_control(id))
        return;
    // operator[] adds an empty entry for a control never typed into, which reads as an empty box.
    const std::string &t = front.texts[id];
    const size_t n = std::min(t.size(), static_cast<size_t>(size - 1));
    std::memcpy(buf, t.data(), n);
    buf[n] = '\0';
}

// Reads through a 64-byte buffer that starts empty, so a box without a control parses as "" and
// reports translated 0, the same rules as the DemoNumbers table.
uint32_t fake_get_number(int32_t id, int32_t *translated)
{
    char text[64] = "";
    fake_get_text(id, text, sizeof text);
    return demo_parse_number(text, translated);
}

// The NTS box is answered without counting; every id other than the two boxes reads as unchecked.
int32_t fake_is_checked(int32_t id)
{
    std::lock_guard guard(front.lock);
    if (id == IDC_NTS)
        return front.nts_ticked ? 1 : 0;
    if (id != IDC_SYNC_PC)
        return 0;
    // Counted before the answer, so a test can prove the core consulted the synchronise box only
    // when an offset made it matter.
    ++front.checks;
    return front.ticked ? 1 : 0;
}

// Every colour the core sets, in order, e.g. black at the press and dark green at completion.
void fake_set_status_colour(uint32_t colour)
{
    std::lock_guard guard(front.lock);
    front.colours.push_back(colour);
}

// The address of each page the core opens, in call order.
void fake_open_page(const char *address)
{
    std::lock_guard guard(front.lock);
    front.pages.push_back(address);
}

// Every timer the front accepts gets handle 1; the core's own ids, not this handle, tell timers
// apart.
int32_t fake_start_timer(uint32_t ms)
{
    std::lock_guard guard(front.lock);
    front.timers.push_back(ms);
    return front.refuse_timers ? 0 : 1;
}

// The hook is copied under the lock and run without it, so a hook that blocks leaves the test
// thread free to read the front meanwhile.
void fake_post_report()
{
    std::function<void()> hook;
    {
        std::lock_guard guard(front.lock);
        hook = front.inside_post;
    }
    if (hook)
        hook();
    // posts grows only after the hook returns, so wait_posts sees a post only once a gated hook
    // has been released.
    std::lock_guard guard(front.lock);
    ++front.posts;
    front.changed.notify_all();
}

// Counts IDC_EXIT reaching the front's close.
void fake_close()
{
    std::lock_guard guard(front.lock);
    ++front.closes;
}

// Positional initialisation: the functions must stand in the order of DemoFront's members.
const DemoFront fake_front{fake_set_text,   fake_get_text,    fake_get_number,  fake_is_checked, fake_set_status_colour,
                           fake_open_page, fake_start_timer, fake_post_report, fake_close};

// ---------------------------------------------------------------------------
// The settings store in a place of the test's own: a temporary
// XDG_CONFIG_HOME, or on Windows the registry key of the test's Wine prefix,
// removed before and after.

#ifdef _WIN32
constexpr const char *STORE_PARENTS[] = {
    "Software\\Brenmoor Software\\Velnarlib Demo Application",
    "Software\\Brenmoor Software",
};

// Deletes the settings key first, then its parents; RegDeleteKeyEx cannot delete a key that still
// has subkeys, so a parent goes only once nothing else lies under it.
void remove_store_key()
{
    // The 32-bit registry view, the same one make_empty creates the key in.
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH, KEY_WOW64_32KEY, 0);
    for (const char *parent : STORE_PARENTS)
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, parent, KEY_WOW64_32KEY, 0); // only when empty
}

// Removes the store both at construction and at destruction, so each test starts with no record
// and leaves none for the next.
class TempStore {
public:
    TempStore() { remove_store_key(); }
    ~TempStore() { remove_store_key(); }
    // The key exists, without the value.
    void make_empty()
    {
        remove_store_key();
        HKEY hKey = nullptr;
        DWORD dwDisp = 0;
        // Creates the settings key in the 32-bit view with no value under it, the state in which
        // the core must load all zeros.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE | KEY_WOW64_32KEY, nullptr, &hKey, &dwDisp),
                  ERROR_SUCCESS);
        // Only the key's existence matters, so the handle is closed at once.
        RegCloseKey(hKey);
    }
    void remove() { remove_store_key(); }
};
#else
// Gives each test its own settings folder by pointing XDG_CONFIG_HOME at a fresh temporary
// directory, restoring the variable afterwards.
class TempStore {
public:
    // Built before the fixture's SetUp runs, so demo_startup already reads and writes inside the
    // temporary folder.
    TempStore()
    {
        const char *tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when it is an absolute path; otherwise /tmp. mkdtemp needs the
        // trailing XXXXXX.
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/demo-core-XXXXXX";
        // mkdtemp overwrites the X's in place, so pattern then holds the folder's real name; on
        // failure root_ stays empty.
        root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        const char *old = std::getenv("XDG_CONFIG_HOME");
        had_old_ = old != nullptr;
        // Saved so the destructor can put back the caller's value, or unset the variable if there
        // was none.
        old_ = had_old_ ? old : "";
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    ~TempStore()
    {
        if (had_old_)
            setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // The error_code overload of remove_all reports failure without throwing from the
        // destructor.
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    const std::string &root() const { return root_; }
    // Where the core keeps its record below XDG_CONFIG_HOME, as
    // FileGoesUnderXdgConfigHomeElseHomeAndItsFolderIsMade checks.
    std::string file() const { return root_ + "/velnar-demo/settings"; }
    // The file exists, with nothing in it.
    void make_empty()
    {
        std::filesystem::create_directories(root_ + "/velnar-demo");
        // trunc leaves a zero-byte file: the store exists but holds no record.
        std::ofstream(file(), std::ios::binary | std::ios::trunc).flush();
    }
    // Removes only the file; the folder stays.
    void remove() { std::filesystem::remove(file()); }

private:
    std::string root_;
    std::string old_;
    bool had_old_ = false;
};
#endif

// A negative result, a read that failed, becomes an empty vector; otherwise the buffer is cut to
// the n bytes read, e.g. 248 for a whole record.
std::vector<uint8_t> stored_bytes()
{
    std::vector<uint8_t> bytes(4096);
    const int32_t n = plat_settings_read(bytes.data(), bytes.size());
    if (n < 0)
        return {};
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

// Builds the bytes the core should store, so tests compare whole records rather than single
// fields.
std::vector<uint8_t> record_bytes(uint16_t port, uint32_t ip, const std::string &name)
{
    // Value-initialised, so every field the test does not set, reserved bytes and texts alike,
    // encodes as zeros.
    DemoSettings s{};
    s.port = port;
    s.ip_address = ip;
    // The name is copied without a terminator; 80 characters fill server_name completely.
    std::memcpy(s.server_name, name.data(), std::min(name.size(), sizeof s.server_name));
    std::vector<uint8_t> bytes(DEMO_SETTINGS_SIZE);
    demo_settings_encode(&s, bytes.data());
    return bytes;
}

// ASSERT_EQ returns only from this helper, so the calling test goes on after a failed write and
// fails on its later checks.
void store(const std::vector<uint8_t> &bytes) { ASSERT_EQ(plat_settings_write(bytes.data(), bytes.size()), 1); }

// Formats HH.MM.SS.mmm with dots, the form the status line's "before … after" uses, e.g.
// 10.00.00.900.
std::string hmsm(const SYSTEMTIME &st)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%02d.%03d", st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

// Includes the weekday, so comparing two formatted times also checks the weekday the core set, and
// a failure prints both readably.
std::string date_time(const SYSTEMTIME &st)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d w%d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
    return text;
}

SYSTEMTIME at(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms)
{
    // FakeClock::make leaves the weekday to with_weekday where a test needs it.
    return FakeClock::make(y, mo, d, h, mi, s, ms);
}

// A calendar time with its weekday, as the calendar conversion gives it.
SYSTEMTIME with_weekday(SYSTEMTIME st)
{
    // The round trip through a 64-bit time yields the weekday the platform's conversion computes;
    // only that field is copied back, the rest stays as given.
    SYSTEMTIME full{};
    plat_time64_to_systemtime(plat_systemtime_to_time64(&st), &full);
    st.wDayOfWeek = full.wDayOfWeek;
    return st;
}

// Runs the core against the fake front, a fake clock and a temporary store; temp is declared
// before clock, so both exist before SetUp.
class DemoCore : public testing::Test {
protected:
    void SetUp() override
    {
        front.reset();
        // UTC 10:00:00.900 and local time two hours ahead, so a test can tell which of the two the
        // core shows or shifts.
        clock.set(at(2024, 5, 6, 10, 0, 0, 900));
        clock.set_local(at(2024, 5, 6, 12, 0, 0, 900));
        // The front must be installed before the dialog is initialised, which reads settings into
        // the boxes through it.
        demo_startup(&fake_front);
        demo_init_dialog();
    }
    // Stops the engine a test may have started; a second demo_start_engine without it answers
    // NTP_ERR_ALREADY_INITIALISED, as EngineStartFailureGivesTheTextToShow shows.
    void TearDown() override { ntp_shutdown(); }

    // A second program start: the front is cleared but the store and the clock are kept, so the
    // dialog shows what was saved before.
    void restart()
    {
        front.reset();
        demo_startup(&fake_front);
        demo_init_dialog();
    }

    TempStore temp;
    FakeClock clock;
};

// ---------------------------------------------------------------------------
// Start, about text, clock, commands that only reach the front

TEST_F(DemoCore, DialogOpensWithTheSettingsTheAboutTextTheClockAndZeroShifts)
{
    // The first start shows these defaults although the stored record holds another name and
    // address.
    EXPECT_EQ(front.text(IDC_SOURCE_PORT), "1000");
    EXPECT_EQ(front.text(IDC_SERVER_NAME), "pool.ntp.org");
    EXPECT_EQ(front.text(IDC_DELTA_SECS), "0");
    EXPECT_EQ(front.text(IDC_DELTA_MS), "0");
    // From the local reading (12:00), not the UTC one (10:00).
    EXPECT_EQ(front.text(IDC_LOCAL_TIME), "12:00:00\n06 May 2024");
    const std::string about = front.text(IDC_ABOUT_TEXT);
    // Three line breaks: the about text has four lines.
    EXPECT_EQ(std::count(about.begin(), about.end(), '\n'), 3) << about;
    EXPECT_NE(about.find("Further information:\n" PRODUCT_PAGE_ADDRESS " email: " MAKER_EMAIL), std::string::npos);
    EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_BLACK);
    EXPECT_EQ(demo_request_in_progress(), 0);
}

TEST_F(DemoCore, ClockShowsTheLocalTimeInTwoLines)
{
    const struct {
        SYSTEMTIME local;
        const char *text;
    } cases[] = {
        {at(2014, 1, 7, 9, 5, 3, 0), "09:05:03\n07 Jan 2014"},
        {at(2014, 2, 1, 0, 0, 0, 0), "00:00:00\n01 Feb 2014"},    // a month's turn at midnight
        {at(2013, 12, 31, 23, 59, 59, 999), "23:59:59\n31 Dec 2013"},
        {at(2024, 12, 1, 0, 0, 0, 0), "00:00:00\n01 Dec 2024"},
        {at(2024, 0, 1, 0, 0, 0, 0), "00:00:00\n01  2024"},      // no month: no abbreviation, no overrun
    };
    // Each case sets the local reading and ticks once; the box is rewritten on every tick.
    for (const auto &c : cases) {
        clock.set_local(c.local);
        demo_clock_tick();
        EXPECT_EQ(front.text(IDC_LOCAL_TIME), c.text);
    }
    // The index is zero-based: 0 is January, 11 December; anything outside 0..11 gives an empty
    // string, which is why month 0 above shows two spaces.
    EXPECT_STREQ(month_abbreviation(0), "Jan");
    EXPECT_STREQ(month_abbreviation(11), "Dec");
    EXPECT_STREQ(month_abbreviation(12), "");
    EXPECT_STREQ(month_abbreviation(-1), "");
}

TEST_F(DemoCore, ButtonsThatOnlyReachTheFront)
{
    // Each button opens one page, in the order pressed.
    demo_command(IDC_BUY);
    demo_command(IDC_PRODUCT_INFO);
    EXPECT_EQ(front.pages, (std::vector<std::string>{"https://www.brenmoor.example/velnar_ntp_buy.htm",
                                                     "https://www.brenmoor.example/velnar_ntp_details.htm"}));
    demo_command(IDC_EXIT);
    EXPECT_EQ(front.closes, 1);

    // Edit notifications and the check box's clicks arrive as commands too.
    const size_t writes = front.text_writes.size();
    // Notifications of the edit boxes, clicks of the check box and ids the core does not know (0,
    // 9999) change no box and set no clock.
    for (int32_t id : {IDC_SERVER_NAME, IDC_SOURCE_PORT, IDC_SYNC_PC, IDC_DELTA_SECS, IDC_DELTA_MS, 0, 9999})
        demo_command(id);
    EXPECT_EQ(front.text_writes.size(), writes);
    EXPECT_TRUE(clock.sets().empty());
}

TEST(DemoNumbers, BoxesReadAsGetDlgItemIntReadsThem)
{
    const struct {
        const char *text;
        uint32_t value;
        int32_t translated;
    } cases[] = {
        {"", 0, 0},           {"0", 0, 1},          {"250", 250, 1},       {"  42 ", 42, 1},
        {"4294967295", 4294967295u, 1}, {"4294967296", 0, 0}, {"-5", 0, 0}, {"12a", 0, 0},
        {" ", 0, 0},          {"0007", 7, 1},
    };
    for (const auto &c : cases) {
        int32_t translated = -1;
        EXPECT_EQ(demo_parse_number(c.text, &translated), c.value) << '"' << c.text << '"';
        EXPECT_EQ(translated, c.translated) << '"' << c.text << '"';
    }
}

// ---------------------------------------------------------------------------
// The clock shift: one table for force_time, whose arithmetic the
// synchronisation shares.

struct ShiftCase {
    // Shown by SCOPED_TRACE when a case fails.
    const char *what;
    SYSTEMTIME now;
    // Signed 64 bits, so a case can reach the ends of the range force_time accepts.
    int64_t seconds;
    int64_t ms;
    SYSTEMTIME expected; // wDayOfWeek filled in by the test
};

// Worked case "borrow": 12:00:05.100 with -2 s and -300 ms gives 100 - 300 = -200 ms, one second
// borrowed, so 12:00:02.800; "carry": 900 + 250 = 1150 ms carries one second to 10:00:06.150.
TEST_F(DemoCore, ClockShiftCarriesOrBorrowsOnceAndCrossesTheCalendar)
{
    // Both ends of the calendar are inclusive: 3000-12-31 23:59:59 and 1970-01-01 00:00:00 are
    // set; out-of-range milliseconds are passed on as 4100 or saturated at 65535, never reduced.
    const ShiftCase cases[] = {
        {"borrow", at(2024, 5, 6, 12, 0, 5, 100), -2, -300, at(2024, 5, 6, 12, 0, 2, 800)},
        {"carry", at(2024, 5, 6, 10, 0, 0, 900), 5, 250, at(2024, 5, 6, 10, 0, 6, 150)},
        {"back into the last second", at(2024, 5, 6, 10, 0, 0, 200), 0, -500, at(2024, 5, 6, 9, 59, 59, 700)},
        {"1000 ms is one second", at(2024, 5, 6, 10, 0, 0, 200), 0, 1000, at(2024, 5, 6, 10, 0, 1, 200)},
        {"-1000 ms is one second", at(2024, 5, 6, 10, 0, 0, 200), 0, -1000, at(2024, 5, 6, 9, 59, 59, 200)},
        {"nothing", at(2024, 5, 6, 10, 0, 0, 200), 0, 0, at(2024, 5, 6, 10, 0, 0, 200)},
        {"over midnight", at(2024, 3, 10, 23, 59, 59, 900), 0, 200, at(2024, 3, 11, 0, 0, 0, 100)},
        {"back over midnight", at(2024, 3, 11, 0, 0, 0, 100), 0, -200, at(2024, 3, 10, 23, 59, 59, 900)},
        {"a month's end", at(2024, 4, 30, 23, 59, 59, 500), 1, 0, at(2024, 5, 1, 0, 0, 0, 500)},
        {"28 Feb, common year", at(2023, 2, 28, 23, 59, 59, 0), 1, 0, at(2023, 3, 1, 0, 0, 0, 0)},
        {"28 Feb, leap year", at(2024, 2, 28, 23, 59, 59, 0), 1, 0, at(2024, 2, 29, 0, 0, 0, 0)},
        {"29 Feb", at(2024, 2, 29, 23, 59, 59, 0), 1, 0, at(2024, 3, 1, 0, 0, 0, 0)},
        {"back to 29 Feb", at(2024, 3, 1, 0, 0, 0, 0), -1, 0, at(2024, 2, 29, 23, 59, 59, 0)},
        {"a year's end", at(2023, 12, 31, 23, 59, 59, 999), 0, 1, at(2024, 1, 1, 0, 0, 0, 0)},
        {"back over a year's end", at(2024, 1, 1, 0, 0, 0, 0), -1, 0, at(2023, 12, 31, 23, 59, 59, 0)},
        {"a leap year forward", at(2024, 1, 1, 0, 0, 0, 0), 366 * 86400, 0, at(2025, 1, 1, 0, 0, 0, 0)},
        {"2^31 s forward", at(2024, 1, 1, 0, 0, 0, 0), 2147483648LL, 0, at(2092, 1, 19, 3, 14, 8, 0)},
        {"the last second", at(3000, 12, 31, 23, 59, 58, 0), 1, 0, at(3000, 12, 31, 23, 59, 59, 0)},
        {"the first second", at(1970, 1, 1, 0, 0, 1, 0), -1, 0, at(1970, 1, 1, 0, 0, 0, 0)},
        // Typed milliseconds beyond one carry: handed over for the platform
        // to refuse (4100 is no millisecond), never wrapped into 0..999.
        {"5000 ms", at(2024, 5, 6, 10, 0, 0, 100), 0, 5000, at(2024, 5, 6, 10, 0, 1, 4100)},
        {"-5000 ms", at(2024, 5, 6, 10, 0, 0, 100), 0, -5000, at(2024, 5, 6, 9, 59, 59, 65535)},
        {"65536 + 1000 ms", at(2024, 5, 6, 10, 0, 0, 0), 0, 66536, at(2024, 5, 6, 10, 0, 1, 65535)},
        // force_time is public: the ends of 64 bits neither overflow nor wrap.
        {"INT64_MAX ms", at(2024, 5, 6, 10, 0, 0, 0), 0, INT64_MAX, at(2024, 5, 6, 10, 0, 1, 65535)},
        {"INT64_MIN ms", at(2024, 5, 6, 10, 0, 0, 0), 0, INT64_MIN, at(2024, 5, 6, 9, 59, 59, 65535)},
    };
    for (const ShiftCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock fresh; // records this case's setting alone
        fresh.set(c.now);
        // 2^31 s forward from 2024-01-01 lands on 2092-01-19 03:14:08, so seconds beyond 32 bits
        // are carried through the calendar.
        force_time(c.seconds, c.ms);
        const std::vector<SYSTEMTIME> sets = fresh.sets();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(date_time(sets[0]), date_time(with_weekday(c.expected)));
        // The before/after line is compared only when the time handed over holds a real
        // millisecond; hmsm of 4100 or 65535 would not match that line.
        if (sets[0].wMilliseconds < 1000) {
            EXPECT_EQ(front.text(IDC_STATUS), "Force time: before " + hmsm(c.now) + " after " + hmsm(c.expected));
        }
    }
    // Shifting the clock touches only the status text, never the colour.
    EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_BLACK) << "a shift leaves the colour as it was";
    EXPECT_TRUE(front.colours.empty());
}

TEST_F(DemoCore, ShiftOutsideTheCalendarLeavesTheClockAndSaysWhy)
{
    // Each case would land outside 1970..3000: one millisecond before the first second, 500 ms
    // past the last, or sums far beyond, up to both ends of int64.
    const ShiftCase cases[] = {
        {"before 1970", at(1970, 1, 1, 0, 0, 0, 0), 0, -1, {}},
        {"after 3000", at(3000, 12, 31, 23, 59, 59, 500), 0, 500, {}},
        {"68 years back", at(2024, 1, 1, 0, 0, 0, 0), INT32_MIN, 0, {}},
        {"the largest number a box holds, back", at(2024, 1, 1, 0, 0, 0, 0), -4294967295LL, 0, {}},
        {"the largest number a box holds, forward", at(2900, 1, 1, 0, 0, 0, 0), 4294967295LL, 0, {}},
        // The ends of 64 bits, under the sanitizers too: no signed sum overflows.
        {"INT64_MAX s", at(2024, 1, 1, 0, 0, 0, 999), INT64_MAX, 0, {}},
        {"INT64_MIN s", at(2024, 1, 1, 0, 0, 0, 0), INT64_MIN, 0, {}},
        {"INT64_MAX s and ms", at(2024, 1, 1, 0, 0, 0, 999), INT64_MAX, INT64_MAX, {}},
        {"INT64_MIN s and ms", at(2024, 1, 1, 0, 0, 0, 0), INT64_MIN, INT64_MIN, {}},
        {"INT64_MAX s, INT64_MIN ms", at(2024, 1, 1, 0, 0, 0, 0), INT64_MAX, INT64_MIN, {}},
        {"INT64_MIN s, INT64_MAX ms", at(2024, 1, 1, 0, 0, 0, 999), INT64_MIN, INT64_MAX, {}},
    };
    for (const ShiftCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's clock is reset per case; no case may reach it, so its sets stay empty.
        clock.set(c.now);
        // Cleared first, so each case must write the refusal itself.
        front.type(IDC_STATUS, "");
        force_time(c.seconds, c.ms);
        EXPECT_EQ(front.text(IDC_STATUS), "Clock not changed: the new time would lie before 1970 or after 3000");
    }
    // No case handed a time to the platform.
    EXPECT_TRUE(clock.sets().empty());
}

// FORCE_BACK negates both boxes: 10:00:00.900 back by 5 s 250 ms gives 900 - 250 = 650 ms and
// 9:59:55.650; empty or non-numeric boxes count as 0 but still set the clock once.
TEST_F(DemoCore, ForceButtonsReadTheBoxesAndGoForwardOrBack)
{
    const struct {
        const char *secs;
        const char *ms;
        int32_t button;
        SYSTEMTIME expected;
    } cases[] = {
        {"5", "250", IDC_FORCE_BACK, at(2024, 5, 6, 9, 59, 55, 650)},   // force_time(-5, -250)
        {"5", "250", IDC_FORCE_FORWARD, at(2024, 5, 6, 10, 0, 6, 150)}, // force_time(5, 250)
        {"", "", IDC_FORCE_BACK, at(2024, 5, 6, 10, 0, 0, 900)},        // force_time(0, 0)
        {"", "", IDC_FORCE_FORWARD, at(2024, 5, 6, 10, 0, 0, 900)},
        {"x", "0", IDC_FORCE_FORWARD, at(2024, 5, 6, 10, 0, 0, 900)},   // no number counts as 0
    };
    for (const auto &c : cases) {
        // A fresh clock per case, so sets() holds only this press's setting.
        FakeClock fresh;
        fresh.set(at(2024, 5, 6, 10, 0, 0, 900));
        front.type(IDC_DELTA_SECS, c.secs);
        front.type(IDC_DELTA_MS, c.ms);
        demo_command(c.button);
        const auto sets = fresh.sets();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(date_time(sets[0]), date_time(with_weekday(c.expected))) << c.secs << "/" << c.ms;
        EXPECT_EQ(front.text(IDC_STATUS), "Force time: before 10.00.00.900 after " + hmsm(c.expected));
    }
    // 4294967295 back goes 136 years back, not one second forward.
    front.type(IDC_DELTA_SECS, "4294967295");
    front.type(IDC_DELTA_MS, "0");
    demo_command(IDC_FORCE_BACK);
    EXPECT_TRUE(clock.sets().empty());
    EXPECT_EQ(front.text(IDC_STATUS), "Clock not changed: the new time would lie before 1970 or after 3000");
}

// The fake clock refuses with code 1; the status line gives that number and the platform's text
// for it.
TEST_F(DemoCore, RefusedSettingShowsThePlatformsNumberAndText)
{
    char text[256];
    plat_error_text(1, text, sizeof text);
    // Makes the fake clock refuse the next setting with code 1.
    clock.refuse_with(1);
    force_time(5, 0);
    EXPECT_EQ(front.text(IDC_STATUS), std::string("SetSystemTime failed, error 1: ") + text);
#ifndef _WIN32
    // On POSIX code 1 is EPERM, whose strerror text is "Operation not permitted".
    EXPECT_EQ(front.text(IDC_STATUS), "SetSystemTime failed, error 1: Operation not permitted");
#endif
    // The refused attempt is still recorded: the core tried once.
    EXPECT_EQ(clock.sets().size(), 1u);
    // A refused setting changes no colour.
    EXPECT_TRUE(front.colours.empty());
}

// ---------------------------------------------------------------------------
// Reports, fed to on_ntp_complete as the engine would

NtpResult result_of(int32_t seconds, int32_t ms)
{
    // T1..T4 are fixed and the offset is passed separately: the core shows the offset it is given
    // and does not compute it from the times.
    NtpResult r{};
    r.t1_time = at(2024, 5, 6, 7, 8, 9, 10);
    r.t2_time = at(2024, 5, 6, 7, 10, 0, 20);
    r.t3_time = at(2024, 5, 6, 7, 10, 0, 30);
    r.t4_time = at(2024, 5, 6, 7, 8, 9, 50);
    r.offset_seconds = seconds;
    r.offset_ms = ms;
    // Printed with six decimals, so 0.0304999 appears as 0.030500 in the details.
    r.delay = 0.0304999;
    r.stratum = 1;
    r.reference_id = 0x47505300; // "GPS", zero padded
    return r;
}

// The five lines the details have always had, then the server's.
std::string details_of(int32_t seconds, int32_t ms,
                       const std::string &server_line = "Delay 0.030500 s, stratum 1, reference GPS")
{
    // Every line ends in \r\n; a "Before adjust" line, when present, is appended after the server
    // line without a line end.
    return "T1 (Time request sent from client)  : 07:08:09.010\r\n"
           "T2 (Time request received by server): 07:10:00.020\r\n"
           "T3 (Time reply sent by server)      : 07:10:00.030\r\n"
           "T4 (Time reply received by client)  : 07:08:09.050\r\n"
           "Local Clock Offset Requred : " +
           std::to_string(seconds) + " s " + std::to_string(ms) + " ms\r\n" + server_line + "\r\n";
}

// What the fake server says of itself: stratum 2, reference id "FAKE" read as
// the address of its own server; the delay of answer_with_times' times.
const std::string FAKE_SERVER_LINE = "Delay 0.030000 s, stratum 2, reference 70.65.75.69";

// Plays both threads in order: the engine's completion, which only posts, then the front's
// delivery, which shows it.
void report(int32_t status, intptr_t value)
{
    on_ntp_complete(0, status, value, 0);
    demo_deliver_report();
}

// The result travels as an integer holding its address; r must live until delivery, which report
// does before returning.
void report_result(const NtpResult &r) { report(NTP_COMPLETE, reinterpret_cast<intptr_t>(&r)); }

TEST_F(DemoCore, CompletedReportShowsTheOffsetInGreenAndTheDetailsByteForByte)
{
    // An offset of -2 s -300 ms: non-zero, so the synchronise box is asked once.
    const NtpResult r = result_of(-2, -300);
    report_result(r);
    EXPECT_EQ(front.text(IDC_STATUS),
              "Request Complete. Calculated local clock offset (-2) secs (-300) milliseconds");
    EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_DARK_GREEN);
    EXPECT_EQ(front.colours, std::vector<uint32_t>{STATUS_COLOUR_DARK_GREEN});
    EXPECT_EQ(front.text(IDC_DETAILS), details_of(-2, -300));
    // The box is asked even when it is not ticked; the clock stays untouched because it is
    // unticked.
    EXPECT_EQ(front.checks, 1) << "the box is asked when there is an offset";
    EXPECT_TRUE(clock.sets().empty()) << "box not ticked: the clock is not touched";
    EXPECT_EQ(front.post_count(), 1);
    EXPECT_EQ(demo_request_in_progress(), 0);
}

// With a zero offset the box is never consulted, even ticked, and nothing follows the offset and
// server lines.
TEST_F(DemoCore, ZeroOffsetNeitherAsksTheBoxNorTouchesTheClock)
{
    front.ticked = true;
    report_result(result_of(0, 0));
    EXPECT_EQ(front.checks, 0);
    EXPECT_TRUE(clock.sets().empty());
    EXPECT_EQ(front.text(IDC_DETAILS), details_of(0, 0)) << "the details end with the offset line";
}

TEST_F(DemoCore, TickedBoxSetsTheClockAndTellsBeforeAndAfter)
{
    front.ticked = true;
    // 12:00:05.100 shifted by -2 s -300 ms is 12:00:02.800, the "after adjust" value.
    clock.set(at(2024, 5, 6, 12, 0, 5, 100));
    report_result(result_of(-2, -300));
    const auto sets = clock.sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(date_time(sets[0]), date_time(with_weekday(at(2024, 5, 6, 12, 0, 2, 800))));
    EXPECT_EQ(front.text(IDC_DETAILS),
              details_of(-2, -300) + "Before adjust: 12.00.05.100 after adjust: 12.00.02.800");
    EXPECT_EQ(front.text(IDC_STATUS),
              "Request Complete. Calculated local clock offset (-2) secs (-300) milliseconds");

    // The details show the offset as the engine reported it, also when the
    // shift carried a second.
    clock.set(at(2024, 5, 6, 12, 0, 5, 900));
    // 900 + 1000 ms carries one second, so 12:00:05.900 becomes 12:00:06.900, while the details
    // still read "0 s 1000 ms".
    report_result(result_of(0, 1000));
    EXPECT_EQ(front.text(IDC_DETAILS),
              details_of(0, 1000) + "Before adjust: 12.00.05.900 after adjust: 12.00.06.900");
}

TEST_F(DemoCore, SynchronisationThatCannotBeDoneSaysSoAndClaimsNoAdjustment)
{
    // The box is ticked, so each case tries to synchronise and fails a different way.
    front.ticked = true;
    char eperm[256];
    plat_error_text(1, eperm, sizeof eperm);
    const struct {
        const char *what;
        SYSTEMTIME now;
        int32_t seconds;
        int32_t ms;
        int32_t refusal;
        std::string status;
        size_t sets;
    } cases[] = {
        {"refused", at(2024, 5, 6, 12, 0, 0, 0), 5, 0, 1, std::string("SetSystemTime failed, error 1: ") + eperm, 1},
        {"saturated ahead", at(2024, 5, 6, 12, 0, 0, 0), INT32_MAX, 0, 0,
         "Clock not changed: the server's offset is 68 years or more", 0},
        {"saturated behind", at(2024, 5, 6, 12, 0, 0, 0), INT32_MIN, 0, 0,
         "Clock not changed: the server's offset is 68 years or more", 0},
        {"before 1970", at(2024, 5, 6, 12, 0, 0, 0), -1800000000, 0, 0,
         "Clock not changed: the new time would lie before 1970 or after 3000", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock fresh;
        // A fresh clock per case, so sets() counts only this case's attempts.
        fresh.set(c.now);
        fresh.refuse_with(c.refusal);
        report_result(result_of(c.seconds, c.ms));
        EXPECT_EQ(fresh.sets().size(), c.sets);
        EXPECT_EQ(front.text(IDC_STATUS), c.status);
        // A failed synchronisation adds no "Before adjust" line, so the details end with the
        // server line.
        EXPECT_EQ(front.text(IDC_DETAILS), details_of(c.seconds, c.ms)) << "no \"Before adjust\" line";
        EXPECT_EQ(demo_request_in_progress(), 0);
    }
}

TEST_F(DemoCore, InvalidAndMissingRepliesShowInOrangeRedAndLeaveTheDetails)
{
    // Cleared so the final count shows invalid replies never write the details.
    front.type(IDC_DETAILS, "");
    const struct {
        int32_t status;
        intptr_t value;
        const char *text;
    } cases[] = {
        {NTP_INVALID_REPLY, NTP_ERR_REPLY_LENGTH, "Invalid Server Reply: (rc=10): Invalid NTP reply packet length"},
        {NTP_INVALID_REPLY, NTP_ERR_NOT_SYNCHRONISED, "Invalid Server Reply: (rc=11): Server time not synchronised"},
        {NTP_INVALID_REPLY, NTP_ERR_INVALID_MODE, "Invalid Server Reply: (rc=12): Invalid Mode"},
        {NTP_REQUEST_FAILED, NTP_ERR_NTS_CERTIFICATE, "Request Failed: (rc=25): NTS server certificate not trusted"},
        {NTP_REQUEST_FAILED, NTP_ERR_NTS_KE_TIMEOUT, "Request Failed: (rc=30): No reply from NTS key establishment server"},
        {NTP_NO_REPLY, 0, "No reply from NTP server"},
    };
    // Each failure names its code as rc=, and all of them turn the status orange-red and end the
    // request.
    for (const auto &c : cases) {
        report(c.status, c.value);
        EXPECT_EQ(front.text(IDC_STATUS), c.text);
        EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_ORANGE_RED);
        EXPECT_EQ(demo_request_in_progress(), 0);
    }
    // No failure writes the details or asks the synchronise box.
    EXPECT_EQ(front.writes_of(IDC_DETAILS), 0);
    EXPECT_EQ(front.checks, 0);

    // Any other status is no report at all.
    const int posts = front.post_count();
    // An unknown status posts nothing, so the status line keeps the previous case's text.
    report(7, 0);
    EXPECT_EQ(front.post_count(), posts);
    EXPECT_EQ(front.text(IDC_STATUS), "No reply from NTP server");
}

TEST_F(DemoCore, AuthenticatedCompletionSaysSoOnTheStatusLine)
{
    // authenticated set makes the status line end in " (NTS)"; the details stay the same.
    NtpResult r = result_of(0, 3);
    r.authenticated = 1;
    report_result(r);
    EXPECT_EQ(front.text(IDC_STATUS),
              "Request Complete. Calculated local clock offset (0) secs (3) milliseconds (NTS)");
    EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_DARK_GREEN);
    EXPECT_EQ(front.text(IDC_DETAILS), details_of(0, 3));
}

TEST_F(DemoCore, ReportIsShownOnlyWhenTheFrontDeliversIt)
{
    const NtpResult r = result_of(3, 4);
    // The engine's half alone: it posts, shows nothing, and the request stays in progress.
    on_ntp_complete(0, NTP_COMPLETE, reinterpret_cast<intptr_t>(&r), 0);
    EXPECT_EQ(front.post_count(), 1);
    EXPECT_EQ(front.writes_of(IDC_STATUS), 0) << "nothing is shown on the reporting thread";
    EXPECT_EQ(demo_request_in_progress(), 1) << "GET TIME waits until the report is shown";
    demo_deliver_report();
    EXPECT_EQ(front.text(IDC_STATUS), "Request Complete. Calculated local clock offset (3) secs (4) milliseconds");
    // A delivery with no pending report writes nothing: the status was written once.
    demo_deliver_report(); // a spare wake-up
    EXPECT_EQ(front.writes_of(IDC_STATUS), 1);
}

// ---------------------------------------------------------------------------
// The engine's timer service

std::atomic<int> handler_calls{0};
// Counts every call of the engine's handler across the timer tests; tests reset it first.
void count_handler() { ++handler_calls; }

TEST_F(DemoCore, TimerRunsOutOnceAndAStoppedOneNeverReachesTheEngine)
{
    handler_calls = 0;
    // Seconds from the engine become milliseconds for the front: 5 arms a 5000 ms timer.
    const int32_t id = host_start_timer(5, count_handler);
    EXPECT_NE(id, 0);
    EXPECT_EQ(front.timers, std::vector<uint32_t>{5000});
    demo_engine_timer_expired();
    // The second expiry has no timer left to run out.
    demo_engine_timer_expired();
    EXPECT_EQ(handler_calls, 1);

    const int32_t stopped = host_start_timer(5, count_handler);
    EXPECT_NE(stopped, id);
    // Stopping succeeds once; a second stop of the same id finds nothing.
    EXPECT_EQ(host_stop_timer(stopped), 1);
    EXPECT_EQ(host_stop_timer(stopped), 0);
    demo_engine_timer_expired();
    EXPECT_EQ(handler_calls, 1);

    // A late stop of an earlier timer leaves the current one running.
    const int32_t current = host_start_timer(5, count_handler);
    EXPECT_EQ(host_stop_timer(stopped), 0);
    EXPECT_EQ(host_stop_timer(0), 0);
    demo_engine_timer_expired();
    EXPECT_EQ(handler_calls, 2);
    // A timer that ran out can no longer be stopped.
    EXPECT_EQ(host_stop_timer(current), 0) << "it has run out";
}

TEST_F(DemoCore, TimerRefusesTimeoutsAFrontCannotHold)
{
    // 0 and negatives are refused, as is 4294968 s, since ×1000 it exceeds the largest 32-bit
    // count of milliseconds; 4294967 s gives 4294967000 ms, which fits.
    const int32_t refused[] = {0, -1, INT32_MIN, 4294968, INT32_MAX};
    for (int32_t seconds : refused)
        EXPECT_EQ(host_start_timer(seconds, count_handler), 0) << seconds;
    // A missing handler is refused before the front is asked.
    EXPECT_EQ(host_start_timer(5, nullptr), 0);
    EXPECT_TRUE(front.timers.empty()) << "nothing was armed";
    EXPECT_NE(host_start_timer(4294967, count_handler), 0);
    EXPECT_EQ(front.timers, std::vector<uint32_t>{4294967000u});

    handler_calls = 0;
    // The front refuses: the start fails and a later expiry runs nothing.
    front.refuse_timers = true;
    EXPECT_EQ(host_start_timer(5, count_handler), 0);
    demo_engine_timer_expired();
    EXPECT_EQ(handler_calls, 0) << "a timer the front could not arm never runs out";
}

// Each round stops a timer on a second thread while it expires on this one; exactly one of them
// may end it.
TEST_F(DemoCore, TimerStopAndExpiryRacingEndItExactlyOnce)
{
    constexpr int ROUNDS = 2000;
    handler_calls = 0;
    int stops = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        const int32_t id = host_start_timer(5, count_handler);
        std::atomic<int> stopped{0};
        std::thread data_thread([&] { stopped = host_stop_timer(id); });
        demo_engine_timer_expired();
        data_thread.join();
        // stop returns 1 only when it ended the timer first; otherwise the expiry ran the handler.
        stops += stopped;
    }
    // Handler runs plus successful stops equal the rounds: no timer is ended twice or not at all.
    EXPECT_EQ(handler_calls + stops, ROUNDS);
}

// ---------------------------------------------------------------------------
// GET TIME and ABORT through the real engine and the fake NTP server

NtpTimestamp timestamp_of(const SYSTEMTIME &st)
{
    // Turns a calendar time into the NTP timestamp the fake server puts in its reply.
    NtpTimestamp ts = 0;
    ntp_systemtime_to_timestamp(&st, &ts);
    return ts;
}

// Starts the real engine and points the server box at the fake server, so GET TIME goes out over
// the network.
class DemoRequest : public DemoCore {
protected:
    void SetUp() override
    {
        DemoCore::SetUp();
        ASSERT_TRUE(server.ready());
        // nullptr and 0: no buffer for a failure text; an error stops the test here.
        ASSERT_EQ(demo_start_engine(nullptr, 0), NTP_SUCCESS);
        front.type(IDC_SERVER_NAME, server.address());
        front.type(IDC_SOURCE_PORT, "0");
    }

    // The engine reads T1 and T4 from the fake clock; the server answers
    // with T2 and T3 of its own.
    void answer_with_times() { answer_with_times(server); }
    // The times give an offset of 110.995 s: T1 07:08:09.010, T2 07:10:00.020, T3 07:10:00.030, T4
    // 07:08:09.050.
    void answer_with_times(FakeNtpServer &answering)
    {
        clock.set(at(2024, 5, 6, 7, 8, 9, 10));  // T1
        clock.push(at(2024, 5, 6, 7, 8, 9, 50)); // T4, then the clock stays there
        FakeReply reply;
        reply.receive = timestamp_of(at(2024, 5, 6, 7, 10, 0, 20));
        reply.transmit = timestamp_of(at(2024, 5, 6, 7, 10, 0, 30));
        answering.answer(reply);
    }

    // Counts posts before the press and waits for one more, then delivers on this thread as the
    // front would; the ASSERT returns only from this helper.
    void get_time_and_show()
    {
        const int posts = front.post_count();
        demo_command(IDC_GET_TIME);
        ASSERT_TRUE(front.wait_posts(posts + 1));
        demo_deliver_report();
    }

    FakeNtpServer server;
};

TEST_F(DemoRequest, CompletedRequestShowsStatusAndDetailsExactly)
{
    answer_with_times();
    front.type(IDC_DETAILS, "from before");
    // The press clears the details and shows the in-progress text before the report comes.
    demo_command(IDC_GET_TIME);
    EXPECT_EQ(demo_request_in_progress(), 1);
    ASSERT_TRUE(front.wait_posts(1));
    EXPECT_EQ(front.text(IDC_STATUS), "NTP REQUEST IN PROGRESS");
    EXPECT_EQ(front.text(IDC_DETAILS), "");
    demo_deliver_report();

    // ((T2 - T1) + (T3 - T4)) / 2 = (111.010 + 110.980) / 2 = 110.995 s
    EXPECT_EQ(front.text(IDC_STATUS),
              "Request Complete. Calculated local clock offset (110) secs (995) milliseconds");
    // Black when the request starts, dark green when it completes.
    EXPECT_EQ(front.colours, (std::vector<uint32_t>{STATUS_COLOUR_BLACK, STATUS_COLOUR_DARK_GREEN}));
    EXPECT_EQ(front.text(IDC_DETAILS), details_of(110, 995, FAKE_SERVER_LINE));
    EXPECT_EQ(demo_request_in_progress(), 0);
    // The front is asked for one timer of 5000 ms.
    EXPECT_EQ(front.timers, std::vector<uint32_t>{5000}) << "the engine's default timeout";
    EXPECT_TRUE(clock.sets().empty());
}

TEST_F(DemoRequest, CompletedRequestWithTheBoxTickedSetsTheClock)
{
    answer_with_times();
    front.ticked = true;
    get_time_and_show();
    const auto sets = clock.sets();
    ASSERT_EQ(sets.size(), 1u);
    // T4, 07:08:09.050, shifted by 110.995 s is 07:10:00.045.
    EXPECT_EQ(date_time(sets[0]), date_time(with_weekday(at(2024, 5, 6, 7, 10, 0, 45))));
    EXPECT_EQ(front.text(IDC_DETAILS),
              details_of(110, 995, FAKE_SERVER_LINE) + "Before adjust: 07.08.09.050 after adjust: 07.10.00.045");
}

TEST_F(DemoRequest, InvalidRepliesAndNoReply)
{
    const struct {
        const char *what;
        FakeReply reply;
        const char *status;
    } cases[] = {
        {"stratum 0: a kiss, of a code that changes nothing", [] { FakeReply r; r.stratum = 0; return r; }(),
         "Invalid Server Reply: (rc=15): Server refused: kiss code FAKE"},
        {"stratum 16", [] { FakeReply r; r.stratum = 16; return r; }(),
         "Invalid Server Reply: (rc=11): Server time not synchronised"},
        {"version 5", [] { FakeReply r; r.header = 0x2C; return r; }(),
         "Invalid Server Reply: (rc=13): Unsupported NTP version"},
        {"root dispersion 17 s", [] { FakeReply r; r.root_dispersion = 17 << 16; return r; }(),
         "Invalid Server Reply: (rc=14): Server time too uncertain (root distance over 16 s)"},
        {"client mode", [] { FakeReply r; r.header = 0x23; return r; }(), "Invalid Server Reply: (rc=12): Invalid Mode"},
        {"47 bytes", [] { FakeReply r; r.length = 47; return r; }(),
         "Invalid Server Reply: (rc=10): Invalid NTP reply packet length"},
    };
    // Each invalid reply ends its request with orange-red, an rc code and empty details, and the
    // next press starts anew.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server.answer(c.reply);
        get_time_and_show();
        EXPECT_EQ(front.text(IDC_STATUS), c.status);
        EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_ORANGE_RED);
        EXPECT_EQ(front.text(IDC_DETAILS), "");
        EXPECT_EQ(demo_request_in_progress(), 0);
    }

    // After the six answered cases this request gets no answer, so it becomes the seventh request
    // the server has seen.
    server.answer_nothing();
    demo_command(IDC_GET_TIME);
    ASSERT_TRUE(server.wait_for_requests(7, WAIT_MS));
    // Still six posts: without an answer nothing is reported until the timer runs out.
    EXPECT_EQ(front.post_count(), 6);
    // Stands for the front's timer running out, which makes the engine report no reply.
    demo_engine_timer_expired(); // the front's timer has run out
    ASSERT_TRUE(front.wait_posts(7));
    demo_deliver_report();
    EXPECT_EQ(front.text(IDC_STATUS), "No reply from NTP server");
    EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_ORANGE_RED);
    EXPECT_EQ(demo_request_in_progress(), 0);
}

// A Kiss-o'-Death names its code on the status line, in the invalid reply's
// colour, and is obeyed: the next press sends nothing and says why (after
// RATE, how long is left). A new start of the engine forgets it. The server's
// code is shown as printable ASCII only.
TEST_F(DemoRequest, KissOfDeathIsShownAndObeyed)
{
    FakeMonotonicClock monotonic;
    const struct {
        uint32_t code;
        const char *kissed;
        const char *refused;
    } cases[] = {
        {ntp_kiss_code("DENY"), "Invalid Server Reply: (rc=15): Server refused: kiss code DENY",
         "ERROR: Velnar NTP ERROR (Request not sent: server refused with kiss code DENY)"},
        {ntp_kiss_code("RSTR"), "Invalid Server Reply: (rc=15): Server refused: kiss code RSTR",
         "ERROR: Velnar NTP ERROR (Request not sent: server refused with kiss code RSTR)"},
        {ntp_kiss_code("RATE"), "Invalid Server Reply: (rc=15): Server refused: kiss code RATE",
         "ERROR: Velnar NTP ERROR (Request not sent: server sent kiss code RATE, 64 s left)"},
        {0x1B5B324A, "Invalid Server Reply: (rc=15): Server refused: kiss code \\x1B[2J", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kissed);
        // A new engine start forgets the previous case's kiss.
        demo_shutdown();
        ASSERT_EQ(demo_start_engine(nullptr, 0), NTP_SUCCESS);
        FakeReply kiss;
        kiss.stratum = 0;
        kiss.reference_id = c.code;
        server.answer(kiss);
        // Counted before the kissed request, so requests + 1 below means only that request was
        // sent.
        const int requests = server.requests();
        get_time_and_show();
        EXPECT_EQ(front.text(IDC_STATUS), c.kissed);
        EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_ORANGE_RED);
        EXPECT_EQ(front.text(IDC_DETAILS), "");

        // The server would now answer normally; after DENY, RSTR or RATE the press never reaches
        // it.
        server.answer(FakeReply{});
        if (c.refused == nullptr) {
            // The last code asks nothing of the client, so the next press goes out and completes.
            get_time_and_show(); // a code that asks nothing of us
            EXPECT_EQ(front.text(IDC_STATUS).rfind("Request Complete.", 0), 0u);
            continue;
        }
        demo_command(IDC_GET_TIME);
        // The refusal is shown at once, before demo_command returns, with nothing posted.
        EXPECT_EQ(front.text(IDC_STATUS), c.refused);
        EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_ORANGE_RED);
        EXPECT_EQ(demo_request_in_progress(), 0);
        // Gives the engine time to send anything before the request count is checked.
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(server.requests(), requests + 1) << "the refused press sent nothing";
    }
}

TEST_F(DemoRequest, SecondPressWhileARequestRunsStartsNothing)
{
    server.answer_nothing();
    // No answer comes, so this request stays in progress.
    demo_command(IDC_GET_TIME);
    ASSERT_TRUE(server.wait_for_requests(1, WAIT_MS));
    const size_t writes = front.text_writes.size();
    // A second press while one runs sends nothing, arms no timer and writes no box.
    demo_command(IDC_GET_TIME);
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(front.timers.size(), 1u);
    EXPECT_EQ(front.text_writes.size(), writes) << "the second press changes nothing";
    demo_engine_timer_expired();
    ASSERT_TRUE(front.wait_posts(1));
    demo_deliver_report();
    EXPECT_EQ(front.text(IDC_STATUS), "No reply from NTP server");
}

TEST_F(DemoRequest, RefusalShowsTheEngineTextAndAcceptsTheNextPressAtOnce)
{
    // An empty name is refused synchronously: demo_command returns with the status already set.
    front.type(IDC_SERVER_NAME, "");
    front.type(IDC_DETAILS, "from before");
    demo_command(IDC_GET_TIME);
    EXPECT_EQ(front.text(IDC_STATUS), "ERROR: Velnar NTP ERROR (Unknown server name)");
    EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_ORANGE_RED);
    EXPECT_EQ(front.colours, (std::vector<uint32_t>{STATUS_COLOUR_BLACK, STATUS_COLOUR_ORANGE_RED}));
    EXPECT_EQ(front.text(IDC_DETAILS), "");
    EXPECT_EQ(demo_request_in_progress(), 0);

    front.type(IDC_SERVER_NAME, server.address());
    answer_with_times();
    get_time_and_show();
    // One request: the refused press sent nothing.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(front.text(IDC_STATUS),
              "Request Complete. Calculated local clock offset (110) secs (995) milliseconds");
}

// The server box takes an IPv6 address, bracketed or not, or a name with
// one: the request goes to it and is shown as any other. Text that is
// neither is refused in orange-red, and nothing is sent.
TEST_F(DemoRequest, ServerBoxTakesIpv6AndRefusesWhatIsNoAddress)
{
    // A second fake server on the IPv6 loopback address, on port 123.
    FakeNtpServer server6("::1");
    ASSERT_TRUE(server6.ready()) << "cannot bind the fake server at [::1]:123";
    int asked = 0;
    // Plain, bracketed and shortened forms of the loopback address and a name all reach server6.
    for (const char *typed : {"::1", "[::1]", "0:0::1", "ipv6.velnar-test.example"}) {
        SCOPED_TRACE(typed);
        front.colours.clear();
        front.type(IDC_SERVER_NAME, typed);
        answer_with_times(server6);
        get_time_and_show();
        EXPECT_EQ(server6.requests(), ++asked);
        // The core passes the box's text on unchanged, brackets included.
        EXPECT_EQ(std::string(demo_time_request()->server_name), typed) << "handed over as typed";
        EXPECT_EQ(front.text(IDC_STATUS),
                  "Request Complete. Calculated local clock offset (110) secs (995) milliseconds");
        EXPECT_EQ(front.colours, (std::vector<uint32_t>{STATUS_COLOUR_BLACK, STATUS_COLOUR_DARK_GREEN}));
        // Above stratum 1 an IPv6 server's reference id is a hash: shown as hex.
        EXPECT_EQ(front.text(IDC_DETAILS), details_of(110, 995, "Delay 0.030000 s, stratum 2, reference 0x46414b45"));
    }

    // A second ::, an open bracket, five IPv4 parts, zone suffixes, a port, a 64-character label
    // and a leading space are each refused before anything is sent.
    const std::string refused[] = {"::1::2", "[::1", "1.2.3.4.5", "fe80::1%nosuchif", "2001:db8::123%1",
                                   "[2001:db8::123]:123", std::string(64, 'a') + ".example", " ::1"};
    for (const std::string &typed : refused) {
        SCOPED_TRACE(typed);
        front.colours.clear();
        front.type(IDC_DETAILS, "from before");
        front.type(IDC_SERVER_NAME, typed);
        demo_command(IDC_GET_TIME);
        EXPECT_EQ(front.text(IDC_STATUS), "ERROR: Velnar NTP ERROR (Invalid server name or address)");
        EXPECT_EQ(front.colours, (std::vector<uint32_t>{STATUS_COLOUR_BLACK, STATUS_COLOUR_ORANGE_RED}));
        EXPECT_EQ(front.text(IDC_DETAILS), "");
        EXPECT_EQ(demo_request_in_progress(), 0);
    }
    // Only the accepted forms sent requests, to either server.
    EXPECT_EQ(server6.requests() + server.requests(), asked) << "nothing sent for what was refused";
    EXPECT_EQ(front.post_count(), asked) << "and nothing reported";
}

TEST_F(DemoRequest, ServerAndPortBoxesAreReadAsTheyStand)
{
    const std::string name79(79, 'n');
    // 98 characters typed; the core reads 79 of them.
    front.type(IDC_SERVER_NAME, name79 + "tail beyond the box");
    demo_command(IDC_GET_TIME);
    EXPECT_EQ(std::string(demo_time_request()->server_name), name79) << "79 characters reach the engine whole";
    // One label of 79 characters is no host name (63 at most): refused unlooked.
    EXPECT_EQ(front.text(IDC_STATUS), "ERROR: Velnar NTP ERROR (Invalid server name or address)");

    const struct {
        const char *text;
        uint16_t port;
    } ports[] = {{"", 0}, {"0", 0}, {"1234", 1234}, {"9999", 9999}, {"12345", 1234}, {"x", 0}};
    for (const auto &p : ports) {
        front.type(IDC_SOURCE_PORT, p.text);
        demo_command(IDC_GET_TIME);
        EXPECT_EQ(demo_time_request()->local_port, p.port) << '"' << p.text << '"';
    }
    // The request's timeout and address fields stay 0 and empty.
    EXPECT_EQ(demo_time_request()->timeout, 0);
    EXPECT_EQ(demo_time_request()->server_ip[0], '\0');
}

// The box "Authenticated (NTS)" makes the request an NTS one, with the CA
// file the front set. The fake server offers no key establishment: the
// request fails, and says where it tried; a build without TLS refuses it.
TEST_F(DemoRequest, NtsBoxAsksForAuthenticatedTime)
{
    front.nts_ticked = true;
    // A CA file that does not exist; with NTS built in the press fails on reading it.
    demo_set_ca_file("/nonexistent/ca.pem");
    demo_command(IDC_GET_TIME);
    EXPECT_EQ(demo_time_request()->nts, 1);
    EXPECT_STREQ(demo_time_request()->ca_file, "/nonexistent/ca.pem");
#if VELNAR_TEST_HAVE_NTS
    // rfind at position 0 checks only that the status begins with this text.
    EXPECT_EQ(front.text(IDC_STATUS).rfind("ERROR: Velnar NTP ERROR (NTS CA file could not be read: ", 0), 0u)
        << front.text(IDC_STATUS);
    demo_set_ca_file(nullptr); // the system's trust store
    const int posts = front.post_count();
    demo_command(IDC_GET_TIME);
    ASSERT_TRUE(front.wait_posts(posts + 1));
    demo_deliver_report();
    // Without a CA file the press goes out and fails at the TCP connection to port 4460 on the
    // fake server's address.
    EXPECT_EQ(front.text(IDC_STATUS), "Request Failed: (rc=23): NTS key establishment server not reachable: "
                                      "the TCP connection to " + server.address() + " port 4460 failed");
#else
    EXPECT_EQ(front.text(IDC_STATUS), "ERROR: Velnar NTP ERROR (NTS is not available in this build)");
#endif
    EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_ORANGE_RED);
    EXPECT_EQ(demo_request_in_progress(), 0);
    // Whether built with NTS or not, no plain NTP request went to the server instead.
    EXPECT_EQ(server.requests(), 0) << "never plain NTP in its place";

    // With the box unticked the next press is plain NTP and completes.
    front.nts_ticked = false;
    answer_with_times();
    get_time_and_show();
    EXPECT_EQ(demo_time_request()->nts, 0);
    EXPECT_EQ(front.text(IDC_STATUS),
              "Request Complete. Calculated local clock offset (110) secs (995) milliseconds");
}

TEST_F(DemoRequest, AbortEndsTheRequestAndNoReportFollows)
{
    server.answer_nothing();
    // ABORT with no request running writes nothing.
    demo_command(IDC_ABORT); // nothing in progress: nothing happens
    EXPECT_EQ(front.writes_of(IDC_STATUS), 0);

    demo_command(IDC_GET_TIME);
    ASSERT_TRUE(server.wait_for_requests(1, WAIT_MS));
    // The request is still waiting for an answer, so the abort takes it.
    demo_command(IDC_ABORT);
    EXPECT_EQ(front.text(IDC_STATUS), "NTP REQUEST ABORTED");
    EXPECT_EQ(demo_status_colour(), STATUS_COLOUR_BLACK);
    EXPECT_EQ(demo_request_in_progress(), 0);

    // The timer the request armed still runs out, and must not bring a report.
    demo_engine_timer_expired(); // the front's timer runs out all the same
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(front.post_count(), 0) << "an aborted request is never reported";

    // The aborted request leaves nothing in progress, so the next press is sent at once.
    answer_with_times(); // and a new request goes out at once
    get_time_and_show();
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(front.text(IDC_STATUS),
              "Request Complete. Calculated local clock offset (110) secs (995) milliseconds");
}

TEST_F(DemoRequest, AbortChangesNothingWhenTheReportIsOnItsWay)
{
    // The report posted, not yet shown.
    answer_with_times();
    demo_command(IDC_GET_TIME);
    ASSERT_TRUE(front.wait_posts(1));
    // The report is already posted, so ABORT changes nothing and the request stays in progress
    // until delivery.
    demo_command(IDC_ABORT);
    EXPECT_EQ(front.text(IDC_STATUS), "NTP REQUEST IN PROGRESS");
    EXPECT_EQ(demo_request_in_progress(), 1);
    demo_deliver_report();
    EXPECT_EQ(front.text(IDC_STATUS),
              "Request Complete. Calculated local clock offset (110) secs (995) milliseconds");

    // The engine still inside its report on the data thread. The reply is
    // held back until the press has returned: a reply that came while the
    // engine was still inside ntp_request_time would be reported on this
    // thread, which the gate below would then stop for good.
    std::mutex gate_lock;
    // One lock and condition guard three flags: pressed lets the server answer, inside says the
    // engine is in post_report, release lets it leave.
    std::condition_variable gate;
    bool inside = false, release = false, pressed = false;
    // Runs on the engine's data thread inside post_report and holds it there until release is set.
    front.inside_post = [&] {
        std::unique_lock lock(gate_lock);
        inside = true;
        gate.notify_all();
        gate.wait(lock, [&] { return release; });
    };
    // The server answers only after the press has returned, so the completion cannot run on the
    // test thread inside demo_command.
    server.set_script([&](const FakeRequest &request) {
        std::unique_lock lock(gate_lock);
        gate.wait(lock, [&] { return pressed; });
        return std::vector<FakeDatagram>{FakeDatagram{fake_reply_bytes(request, FakeReply{})}};
    });
    demo_command(IDC_GET_TIME);
    {
        std::lock_guard lock(gate_lock);
        pressed = true;
        gate.notify_all();
    }
    {
        std::unique_lock lock(gate_lock);
        // Waits until the data thread is held inside post_report: the report is being posted but
        // not counted.
        ASSERT_TRUE(gate.wait_for(lock, 10s, [&] { return inside; }));
    }
    // ABORT while the engine is inside its report changes nothing.
    demo_command(IDC_ABORT);
    EXPECT_EQ(front.text(IDC_STATUS), "NTP REQUEST IN PROGRESS");
    {
        std::lock_guard lock(gate_lock);
        release = true;
        gate.notify_all();
    }
    // Two posts in all: the first request's and this one, counted once the hook is released.
    ASSERT_TRUE(front.wait_posts(2));
    demo_deliver_report();
    EXPECT_EQ(front.text(IDC_STATUS).rfind("Request Complete.", 0), 0u) << front.text(IDC_STATUS);
    EXPECT_EQ(demo_request_in_progress(), 0);
}

TEST_F(DemoRequest, AbortRacingTheReplyEndsEachRequestOnce)
{
    // The reply comes after a varying delay while ABORT is pressed: each
    // request is either aborted (and never reported) or reported (and the
    // abort changed nothing), never both, never neither.
    constexpr int ROUNDS = 30;
    int aborted = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        // The reply comes 0 to 3 ms after each request, varying by round.
        server.set_script([i](const FakeRequest &request) {
            FakeDatagram d{fake_reply_bytes(request, FakeReply{})};
            d.delay_ms = i % 4;
            return std::vector<FakeDatagram>{d};
        });
        const int posts = front.post_count();
        demo_command(IDC_GET_TIME);
        ASSERT_EQ(demo_request_in_progress(), 1);
        // Waits 0 to 3 ms in half-millisecond steps before ABORT, so the abort lands at different
        // points against the reply.
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 7)));
        demo_command(IDC_ABORT);
        // The status line says which way the race went.
        if (front.text(IDC_STATUS) == "NTP REQUEST ABORTED") {
            ++aborted;
            EXPECT_EQ(demo_request_in_progress(), 0);
            // Waits until the server has sent this round's reply, then a little longer, so a wrong
            // report would have posted by the check.
            ASSERT_TRUE(server.wait_for_sent(i + 1, WAIT_MS));
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(front.post_count(), posts) << "round " << i;
        } else {
            // The abort changed nothing, so this round's report must arrive and complete.
            ASSERT_TRUE(front.wait_posts(posts + 1)) << "round " << i;
            demo_deliver_report();
            EXPECT_EQ(front.text(IDC_STATUS).rfind("Request Complete.", 0), 0u) << front.text(IDC_STATUS);
        }
        EXPECT_EQ(demo_request_in_progress(), 0);
    }
    // Printed for information only; any split between aborted and reported rounds passes.
    std::printf("aborted %d of %d\n", aborted, ROUNDS);
}

TEST_F(DemoRequest, ShutdownWithAReportInFlightWaitsForNothing)
{
    // The report is posted but the front has not served it when the program
    // ends: stopping the engine and saving go ahead, and a late delivery is
    // harmless.
    answer_with_times();
    demo_command(IDC_GET_TIME);
    ASSERT_TRUE(front.wait_posts(1));
    // Stops the engine and saves while the report is still posted but not shown.
    demo_shutdown();
    EXPECT_EQ(demo_request_in_progress(), 1);
    // A late delivery still runs and ends the request.
    demo_deliver_report();
    EXPECT_EQ(demo_request_in_progress(), 0);
}

TEST_F(DemoCore, EngineStartFailureGivesTheTextToShow)
{
    // Starts the engine once, so the next start fails.
    ASSERT_EQ(demo_start_engine(nullptr, 0), NTP_SUCCESS);
    char text[100] = "unchanged";
    EXPECT_EQ(demo_start_engine(text, sizeof text), NTP_ERR_ALREADY_INITIALISED);
    // NTP_ERR_ALREADY_INITIALISED appears in the text as code 2.
    EXPECT_STREQ(text, "Velnar NTP Initialisation failure code [2]");
    char tiny[8];
    EXPECT_EQ(demo_start_engine(tiny, sizeof tiny), NTP_ERR_ALREADY_INITIALISED);
    // An 8-byte buffer holds the first 7 characters and a terminator.
    EXPECT_STREQ(tiny, "Velnar ");
    // Stopped here too; TearDown's second ntp_shutdown follows.
    ntp_shutdown();
}

// ---------------------------------------------------------------------------
// Settings

class DemoSettingsStore : public DemoCore {};

TEST_F(DemoSettingsStore, FirstStartStoresTheDefaultsAndShowsThePublicServer)
{
    const std::vector<uint8_t> bytes = stored_bytes();
    // A whole record is 248 bytes.
    ASSERT_EQ(bytes.size(), 248u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0xE8, 0x03, 0x00, 0x00, 0x01, 0x01, 0xA8, 0xC0}));
    // The stored defaults hold another name and address than the boxes show.
    EXPECT_EQ(bytes, record_bytes(1000, 0xC0A80101, "ntp.example.com"));
    EXPECT_EQ(front.text(IDC_SOURCE_PORT), "1000");
    EXPECT_EQ(front.text(IDC_SERVER_NAME), "pool.ntp.org");
}

TEST_F(DemoSettingsStore, SecondStartShowsWhatWasSaved)
{
    // 70 + ".example" is 78 characters; appending "x" makes 79, the most that survives.
    const std::string name79 = std::string(70, 'a') + ".example";
    ASSERT_EQ(name79.size(), 78u);
    const struct {
        std::string name;
        const char *port;
        uint16_t stored_port;
        const char *shown_port;
    } cases[] = {
        {"127.0.0.1", "123", 123, "123"},
        // IPv6 as typed: the record is unchanged, its name field holds the text.
        {"2001:db8::123", "123", 123, "123"},
        {"[FE80::1%eth0]", "0", 0, "0"},
        {name79 + "x", "9999", 9999, "9999"}, // 79 characters, whole
        {"time.example", "", 1000, "1000"},   // no number: 1000
        {"time.example", "0", 0, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " / " + c.port);
        front.type(IDC_SERVER_NAME, c.name);
        front.type(IDC_SOURCE_PORT, c.port);
        demo_shutdown();
        // The address is kept from the loaded record; only name and port come from the boxes.
        EXPECT_EQ(stored_bytes(), record_bytes(c.stored_port, 0xC0A80101, c.name)) << "ip_address carried";
        // Loads the record just saved, as a second program start would.
        restart();
        EXPECT_EQ(front.text(IDC_SERVER_NAME), c.name);
        EXPECT_EQ(front.text(IDC_SOURCE_PORT), c.shown_port);
    }
}

TEST_F(DemoSettingsStore, TextsWithoutControlsAreSavedEmptyAndTheAddressIsCarried)
{
    std::vector<uint8_t> bytes = record_bytes(4321, 0x0A000001, "time.example");
    // Bytes 88 to 247, the two extra texts, are filled up to the record's end.
    std::memset(bytes.data() + 88, 'x', 160); // extra_text1 and extra_text2 filled
    // A reserved byte the core must carry through a save unchanged.
    bytes[2] = 0x55;                           // reserved
    store(bytes);
    restart();
    save_settings();
    std::vector<uint8_t> expected = record_bytes(4321, 0x0A000001, "time.example");
    // The address and the reserved byte are carried as loaded; the extra texts are saved empty.
    expected[2] = 0x55; // carried as loaded
    EXPECT_EQ(stored_bytes(), expected);
}

TEST_F(DemoSettingsStore, StoreWithoutTheRecordGivesAllZeros)
{
    // The store exists but holds no record, so the core loads all zeros.
    temp.make_empty();
    restart();
    EXPECT_EQ(front.text(IDC_SOURCE_PORT), "0");
    EXPECT_EQ(front.text(IDC_SERVER_NAME), "");
    front.type(IDC_SOURCE_PORT, "77");
    save_settings();
    // Port 77 from the box, address 0 and empty name as loaded.
    EXPECT_EQ(stored_bytes(), record_bytes(77, 0, "")) << "ip_address 0 carried";
}

TEST_F(DemoSettingsStore, NameOfEightyBytesWithoutTerminatorEndsInsideTheDisplayBuffer)
{
    // A name of 80 bytes has no terminator in the record.
    store(record_bytes(1000, 0, std::string(80, 'z')));
    restart();
    // All 80 characters are shown.
    EXPECT_EQ(front.text(IDC_SERVER_NAME), std::string(80, 'z'));
    save_settings();
    // The box gives back 79 characters, so 79 are saved.
    EXPECT_EQ(stored_bytes(), record_bytes(1000, 0, std::string(79, 'z'))) << "saved back as the box gives it";
}

TEST_F(DemoSettingsStore, ShorterOrLongerRecordIsReadWithoutOverrun)
{
    std::vector<uint8_t> shorter = record_bytes(0x1234, 0x01020304, "abcdef");
    // 10 bytes: port, reserved, address, then the first two name characters.
    shorter.resize(10); // port, reserved, address and "ab"
    store(shorter);
    restart();
    EXPECT_EQ(front.text(IDC_SOURCE_PORT), std::to_string(0x1234));
    EXPECT_EQ(front.text(IDC_SERVER_NAME), "ab");

    std::vector<uint8_t> longer = record_bytes(2000, 0, "long.example");
    // 52 bytes of 0xEE past the record; the core reads only the first 248.
    longer.resize(300, 0xEE);
    store(longer);
    restart();
    EXPECT_EQ(front.text(IDC_SOURCE_PORT), "2000");
    EXPECT_EQ(front.text(IDC_SERVER_NAME), "long.example");
    save_settings();
    // A save replaces a longer file with exactly one record.
    EXPECT_EQ(stored_bytes().size(), 248u) << "replaced whole";
}

#ifndef _WIN32
TEST_F(DemoSettingsStore, FileGoesUnderXdgConfigHomeElseHomeAndItsFolderIsMade)
{
    struct stat info {};
    // SetUp's first start created the file at the TempStore path.
    ASSERT_EQ(stat(temp.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 248);

    // A folder that is not there yet, several levels deep.
    const std::string deep = temp.root() + "/not/yet";
    // A folder two levels below the temporary root that does not exist yet; the start creates it.
    setenv("XDG_CONFIG_HOME", deep.c_str(), 1);
    restart();
    EXPECT_EQ(stat((deep + "/velnar-demo/settings").c_str(), &info), 0);

    // No XDG_CONFIG_HOME, or a relative one: ~/.config.
    const char *home = std::getenv("HOME");
    const std::string old_home = home != nullptr ? home : "";
    setenv("HOME", temp.root().c_str(), 1);
    // Unset, empty and relative values all fall back to $HOME/.config.
    for (const char *config : {static_cast<const char *>(nullptr), "", "relative/place"}) {
        if (config == nullptr)
            unsetenv("XDG_CONFIG_HOME");
        else
            setenv("XDG_CONFIG_HOME", config, 1);
        // Removed before each start, so each must create it anew.
        std::filesystem::remove_all(temp.root() + "/.config");
        restart();
        EXPECT_EQ(stat((temp.root() + "/.config/velnar-demo/settings").c_str(), &info), 0)
            << (config != nullptr ? config : "(unset)");
    }
    // Restored so TempStore's destructor and the next test see the usual values.
    setenv("HOME", old_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", temp.root().c_str(), 1);
}

TEST_F(DemoSettingsStore, FileIsReplacedWholeAndLeavesNoTemporaryBehind)
{
    front.type(IDC_SERVER_NAME, "one.example");
    save_settings();
    front.type(IDC_SERVER_NAME, "two.example");
    save_settings();
    std::vector<std::string> names;
    // Only the settings file may remain after two saves; no temporary file is left next to it.
    for (const auto &entry : std::filesystem::directory_iterator(temp.root() + "/velnar-demo"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings"});
    // The second save replaced the first whole.
    EXPECT_EQ(stored_bytes(), record_bytes(1000, 0xC0A80101, "two.example"));
}

TEST_F(DemoSettingsStore, PlaceThatCannotBeWrittenIsSilent)
{
    // A file where the folder would go: no one, root included, can make it.
    const std::string blocker = temp.root() + "/blocker";
    // A file where the folder should be, so the folder can never be created.
    std::ofstream(blocker).put('x');
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    restart();
    // The defaults are shown when nothing can be read.
    EXPECT_EQ(front.text(IDC_SOURCE_PORT), "1000");
    EXPECT_EQ(front.text(IDC_SERVER_NAME), "pool.ntp.org");
    // Reading gives -1, writing gives 0: the store fails without a message.
    EXPECT_EQ(plat_settings_read(std::vector<uint8_t>(248).data(), 248), -1);
    save_settings(); // nothing stored, nothing reported
    EXPECT_EQ(plat_settings_write("x", 1), 0);
    // Restored so the destructor removes the right tree.
    setenv("XDG_CONFIG_HOME", temp.root().c_str(), 1);
}
#endif

} // namespace
