// The Win32 demo end to end: velnar-demo.exe of this build, started with
// CreateProcess and worked as a person would, by control id: texts typed or
// set, buttons clicked, texts read back, the registry and the screen looked at.
//
// Runs under Wine with an X display of its own (run-test.sh --display) and
// without the right to set the clock (--no-clock-rights), in a fresh prefix.
// The demo and this driver share a Wine desktop of their own, which Wine shows
// as a 1024x768 window at the screen's corner, so the screen's pixels are the
// desktop's and windows are drawn with their frames, as on Windows.
//
// Screenshots are taken by tests/screenshot.sh, which Wine starts as a Unix
// program; they are kept in VELNAR_ARTIFACTS.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fake_ntp_server.h"
#include "fixtures/run_program.h"

namespace {

// ---- What the program is expected to be --------------------------------

constexpr const char *MAIN_CLASS = " ";
constexpr const char *MAIN_CAPTION = "Velnarlib v1.9 Demo (https://www.brenmoor.example)";
constexpr const char *SETTINGS_KEY = "Software\\Brenmoor Software\\Velnarlib Demo Application\\1.1";
constexpr const char *DESKTOP_NAME = "velnar-demo-test";
constexpr int REFERENCE_DIALOG = 1; // tests/test_demo_win32.rc: the dialog font alone

enum : int {
    IDC_EXIT = 1000,
    IDC_ABOUT_TEXT = 1001,
    IDC_SERVER_NAME = 1002,
    IDC_GET_TIME = 1003,
    IDC_IP_ADDRESS = 1004,
    IDC_SOURCE_PORT = 1007,
    IDC_EXTRA_TEXT1 = 1009,
    IDC_EXTRA_TEXT2 = 1010,
    IDC_STATUS = 1014,
    IDC_ABORT = 1015,
    IDC_SYNC_PC = 1020,
    IDC_LOCAL_TIME = 1021,
    IDC_DETAILS = 1023,
    IDC_DELTA_SECS = 1025,
    IDC_DELTA_MS = 1026,
    IDC_FORCE_FORWARD = 1027,
    IDC_FORCE_BACK = 1028,
};

// The status line's colours, as COLORREF (0x00BBGGRR) and as screen pixels.
struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb DARK_GREEN{0x00, 0x66, 0x00}; // COLORREF 0x006600
constexpr Rgb ORANGE_RED{0xFF, 0x33, 0x00}; // COLORREF 0x0033FF
constexpr Rgb WHITE{0xFF, 0xFF, 0xFF};

// The dialog's controls in tab order: id, class, caption as the template has
// it (nullptr: set at run time, checked elsewhere), position in dialog units,
// style bits that must be set, the type (the low bits of a button's or a
// static's style) and whether the static edge is asked for.
struct ExpectedControl {
    int id;
    const char *class_name;
    const char *caption;
    int x, y, cx, cy;
    DWORD style;
    DWORD type;
    bool static_edge;
};

constexpr DWORD CHILD = WS_CHILD | WS_VISIBLE;
const ExpectedControl DIALOG_CONTROLS[] = {
    {IDC_SERVER_NAME, "Edit", nullptr, 169, 15, 131, 12, CHILD | WS_TABSTOP | ES_AUTOHSCROLL, 0, false},
    {IDC_SOURCE_PORT, "Edit", nullptr, 371, 15, 25, 12, CHILD | WS_TABSTOP | ES_AUTOHSCROLL | ES_NUMBER, 0, false},
    {IDC_EXIT, "Button", "Exit", 347, 194, 61, 14, CHILD | WS_TABSTOP, BS_PUSHBUTTON, false},
    {IDC_ABOUT_TEXT, "Static", nullptr, 0, 211, 410, 39, CHILD | WS_GROUP, SS_CENTER, true},
    {-1, "Static", "NTP Server Name", 105, 17, 59, 8, CHILD | WS_GROUP, SS_LEFT, false},
    {-1, "Static", "STATUS", 9, 177, 40, 8, CHILD | WS_GROUP, SS_RIGHT, false},
    {-1, "Static", "Source Port", 315, 15, 45, 8, CHILD | WS_GROUP, SS_RIGHT, false},
    {IDC_STATUS, "Static", "", 61, 175, 349, 12, CHILD | WS_GROUP | SS_CENTERIMAGE | SS_SUNKEN, SS_CENTER, false},
    {IDC_ABORT, "Button", "ABORT", 76, 194, 67, 14, CHILD | WS_TABSTOP, BS_PUSHBUTTON, false},
    {1016, "Button", "Buy Velnar NTP Library", 148, 194, 97, 14, CHILD | WS_TABSTOP, BS_PUSHBUTTON, false},
    {1017, "Button", "Product Information", 249, 194, 93, 14, CHILD | WS_TABSTOP, BS_PUSHBUTTON, false},
    {-1, "Button", "Protocol Settings", 100, 2, 304, 42, CHILD | BS_CENTER, BS_GROUPBOX, false},
    {IDC_SYNC_PC, "Button", "Syncronize PC to Server", 303, 30, 93, 10, CHILD | WS_TABSTOP | BS_LEFTTEXT,
     BS_AUTOCHECKBOX, false},
    {-1, "Button", "DETAILS OF RESPONSE", 6, 48, 333, 120, CHILD, BS_GROUPBOX, false},
    {-1, "Button", "Local System Time", 5, 2, 83, 42, CHILD | BS_CENTER, BS_GROUPBOX, false},
    {IDC_LOCAL_TIME, "Static", nullptr, 11, 15, 70, 21, CHILD | WS_GROUP | SS_SUNKEN, SS_CENTER, false},
    {IDC_DETAILS, "Edit", "", 9, 57, 325, 106,
     CHILD | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOHSCROLL | ES_READONLY | ES_WANTRETURN, 0, true},
    {IDC_GET_TIME, "Button", "GET TIME", 4, 194, 67, 14, CHILD | WS_TABSTOP, BS_PUSHBUTTON, false},
    {-1, "Static", "Force time delta", 343, 54, 62, 8, CHILD | WS_GROUP, SS_LEFT, false},
    {IDC_DELTA_SECS, "Edit", "0", 343, 68, 29, 14, CHILD | WS_TABSTOP | ES_CENTER | ES_AUTOHSCROLL | ES_NUMBER, 0,
     false},
    {-1, "Static", "Secs", 375, 70, 17, 8, CHILD | WS_GROUP, SS_LEFT, false},
    {IDC_DELTA_MS, "Edit", "0", 343, 84, 29, 14, CHILD | WS_TABSTOP | ES_CENTER | ES_AUTOHSCROLL | ES_NUMBER, 0,
     false},
    {-1, "Static", "Millisecs", 375, 86, 27, 8, CHILD | WS_GROUP, SS_LEFT, false},
    {IDC_FORCE_FORWARD, "Button", "Force time forward", 343, 103, 65, 14, CHILD | WS_TABSTOP, BS_PUSHBUTTON, false},
    {IDC_FORCE_BACK, "Button", "Force time back", 343, 121, 65, 14, CHILD | WS_TABSTOP, BS_PUSHBUTTON, false},
};

// ---- Small helpers ------------------------------------------------------

std::string env_or_empty(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Wine shows the Unix root as drive Z:.
std::string windows_path(const std::string &unix_path)
{
    std::string path = "Z:" + unix_path;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string window_text(HWND window)
{
    char text[2048] = {};
    DWORD_PTR length = 0;
    // A program that has just started, on a loaded machine, can look hung for
    // a moment (SMTO_ABORTIFHUNG then gives up at once): ask again for a while
    // before calling it unanswered.
    const bool answered = wait_until(
        [&] {
            if (!IsWindow(window))
                return true;
            return SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                                       SMTO_ABORTIFHUNG, 5000, &length) != 0;
        },
        15000);
    if (!answered || !IsWindow(window))
        return "<no answer>";
    return std::string(text, std::min<size_t>(length, sizeof text - 1));
}

std::string class_of(HWND window)
{
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

// The real clock's distance from a monotonic one, in milliseconds: it changes
// only when someone sets the clock (or by a little slewing).
int64_t clock_offset_ms()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t wall_100ns = static_cast<int64_t>(ULARGE_INTEGER{{ft.dwLowDateTime, ft.dwHighDateTime}}.QuadPart);
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    const int64_t mono_ms = count.QuadPart / frequency.QuadPart * 1000 +
                            count.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart;
    return wall_100ns / 10000 - mono_ms;
}

// ---- The settings in the registry ---------------------------------------

// The program keeps its record in the 32-bit view of the registry, where the
// 32-bit build has always kept it; this 64-bit driver looks there too.
constexpr REGSAM SETTINGS_VIEW = KEY_WOW64_32KEY;

void delete_settings()
{
    HKEY software;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS | SETTINGS_VIEW, &software) != ERROR_SUCCESS)
        return;
    RegDeleteTreeA(software, "Brenmoor Software");
    RegCloseKey(software);
}

// The stored record, or nothing when the key or the value is missing.
std::optional<std::vector<uint8_t>> stored_settings()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, KEY_QUERY_VALUE | SETTINGS_VIEW, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<uint8_t> data(1024);
    DWORD type = 0, size = static_cast<DWORD>(data.size());
    const LONG rc = RegQueryValueExA(key, "RegData", nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_BINARY)
        return std::nullopt;
    data.resize(size);
    return data;
}

// The record as the program writes it: port, reserved, address, three texts.
std::vector<uint8_t> settings_record(uint16_t port, uint32_t ip_address, const std::string &server_name)
{
    std::vector<uint8_t> record(248, 0);
    record[0] = static_cast<uint8_t>(port);
    record[1] = static_cast<uint8_t>(port >> 8);
    for (int i = 0; i < 4; ++i)
        record[4 + i] = static_cast<uint8_t>(ip_address >> (8 * i));
    std::memcpy(record.data() + 8, server_name.data(), server_name.size());
    return record;
}

// ---- Screenshots --------------------------------------------------------

struct Screen {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;

    Rgb at(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    int count(const RECT &r, Rgb colour) const
    {
        int n = 0;
        for (int y = std::max<int>(r.top, 0); y < std::min<int>(r.bottom, height); ++y)
            for (int x = std::max<int>(r.left, 0); x < std::min<int>(r.right, width); ++x) {
                const Rgb p = at(x, y);
                n += p.r == colour.r && p.g == colour.g && p.b == colour.b;
            }
        return n;
    }
};

// A binary PPM (P6, maxval 255) as ImageMagick writes it.
std::optional<Screen> read_ppm(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Screen screen;
    in >> magic >> screen.width >> screen.height >> maxval;
    if (!in || magic != "P6" || maxval != 255 || screen.width <= 0 || screen.height <= 0)
        return std::nullopt;
    in.get();
    screen.rgb.resize(static_cast<size_t>(screen.width) * screen.height * 3);
    in.read(reinterpret_cast<char *>(screen.rgb.data()), static_cast<std::streamsize>(screen.rgb.size()));
    if (!in)
        return std::nullopt;
    return screen;
}

// Takes a screenshot: the part `keep` of the screen goes into the artefacts
// as NAME.png, the whole screen comes back for its pixels.
std::optional<Screen> screenshot(const std::string &name, const RECT &keep)
{
    const std::string script = env_or_empty("VELNAR_SCREENSHOT");
    const std::string artifacts = env_or_empty("VELNAR_ARTIFACTS");
    if (script.empty() || artifacts.empty()) {
        ADD_FAILURE() << "VELNAR_SCREENSHOT and VELNAR_ARTIFACTS must name the script and the folder";
        return std::nullopt;
    }
    CreateDirectoryA(windows_path(artifacts).c_str(), nullptr);
    const std::string png = artifacts + "/" + name + ".png";
    const std::string ppm = artifacts + "/" + name + ".ppm";
    DeleteFileA(windows_path(ppm).c_str());
    char geometry[64];
    std::snprintf(geometry, sizeof geometry, "%ldx%ld+%ld+%ld", keep.right - keep.left, keep.bottom - keep.top,
                  keep.left, keep.top);
    std::string command = "/bin/sh \"" + script + "\" \"" + png + "\" \"" + ppm + "\" " + geometry;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Wine starts a Unix program for an ELF file; it gives no process handle
    // for it, so the finished file is the sign that the script is done.
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << command << ": error " << GetLastError();
        return std::nullopt;
    }
    if (pi.hProcess != nullptr)
        CloseHandle(pi.hProcess);
    if (pi.hThread != nullptr)
        CloseHandle(pi.hThread);
    const std::string ppm_path = windows_path(ppm);
    if (!wait_until([&] { return GetFileAttributesA(ppm_path.c_str()) != INVALID_FILE_ATTRIBUTES; }, 30000)) {
        ADD_FAILURE() << "no screenshot from " << command;
        return std::nullopt;
    }
    auto screen = read_ppm(ppm_path);
    DeleteFileA(ppm_path.c_str());
    if (!screen)
        ADD_FAILURE() << "cannot read " << ppm;
    return screen;
}

// ---- The desktop the demo and this driver share --------------------------

class DemoDesktop : public testing::Environment {
public:
    void SetUp() override
    {
        // Wine draws a named desktop as a window of its own of the size the
        // registry gives, with every window in it framed as on Windows.
        HKEY key;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(key, DESKTOP_NAME, 0, REG_SZ, reinterpret_cast<const BYTE *>("1024x768"), 9);
            RegCloseKey(key);
        }
        HDESK desktop = CreateDesktopA(DESKTOP_NAME, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        ASSERT_NE(desktop, nullptr) << "CreateDesktop: error " << GetLastError();
        ASSERT_TRUE(SetThreadDesktop(desktop)) << "SetThreadDesktop: error " << GetLastError();
        clock_offset_at_start = clock_offset_ms();
    }
    void TearDown() override
    {
        // Nothing here may have moved this machine's clock: every Wine process
        // of the test runs without the right to set it.
        EXPECT_NEAR(static_cast<double>(clock_offset_ms()), static_cast<double>(clock_offset_at_start), 500.0)
            << "the real clock moved during the test";
    }

    int64_t clock_offset_at_start = 0;
};

testing::Environment *const demo_desktop = testing::AddGlobalTestEnvironment(new DemoDesktop);

// ---- The demo program ---------------------------------------------------

class Demo {
public:
    Demo() = default;
    Demo(const Demo &) = delete;
    Demo &operator=(const Demo &) = delete;
    ~Demo()
    {
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
                ADD_FAILURE() << "the demo was still running at the end of the test";
                TerminateProcess(process_, 99);
                WaitForSingleObject(process_, 5000);
            }
            CloseHandle(process_);
        }
    }

    // Starts the program and waits until its dialog shows the clock.
    bool start()
    {
        std::string command = "\"" + sibling_program("velnar-demo") + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.lpDesktop = const_cast<char *>(DESKTOP_NAME);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start " << command << ": error " << GetLastError();
            return false;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        WaitForInputIdle(process_, 10000);
        const bool found = wait_until(
            [&] {
                window_ = FindWindowA(MAIN_CLASS, MAIN_CAPTION);
                dialog_ = window_ != nullptr ? FindWindowExA(window_, nullptr, "#32770", nullptr) : nullptr;
                if (dialog_ == nullptr)
                    return false;
                const std::string clock = window_text(control(IDC_LOCAL_TIME));
                return !clock.empty() && clock != "<no answer>";
            },
            15000);
        if (!found)
            ADD_FAILURE() << "the demo's window and dialog did not appear";
        return found;
    }

    // Waits for the program to end; its exit code, or -1 if it does not end.
    int wait_for_exit(int timeout_ms = 15000)
    {
        if (WaitForSingleObject(process_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }

    HWND window() const { return window_; }
    HWND dialog() const { return dialog_; }
    HWND control(int id) const { return GetDlgItem(dialog_, id); }
    std::string text(int id) const { return window_text(control(id)); }

    void set_text(int id, const std::string &text) const
    {
        DWORD_PTR ignored;
        SendMessageTimeoutA(control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                            5000, &ignored);
    }

    // Types into a box key by key, as the keyboard's characters reach it.
    // Sent, not posted: a sent message is served before anything posted, so
    // posted keys could still be waiting when the text is read back.
    void type(int id, const std::string &text) const
    {
        HWND box = control(id);
        DWORD_PTR ignored;
        for (char c : text)
            SendMessageTimeoutA(box, WM_CHAR, static_cast<unsigned char>(c), 1, SMTO_ABORTIFHUNG, 5000, &ignored);
    }

    void click(int id) const
    {
        DWORD_PTR ignored;
        SendMessageTimeoutA(control(id), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, &ignored);
    }

    bool wait_for_text(int id, const std::function<bool(const std::string &)> &good, int timeout_ms) const
    {
        return wait_until([&] { return good(text(id)); }, timeout_ms);
    }
    bool wait_for_status(const std::string &status, int timeout_ms = 5000) const
    {
        return wait_for_text(IDC_STATUS, [&](const std::string &s) { return s == status; }, timeout_ms);
    }

    // The control's rectangle on the screen.
    RECT screen_rect(int id) const
    {
        RECT r{};
        GetWindowRect(control(id), &r);
        return r;
    }

    // Exit, as the button does; true once the program has ended with 0.
    bool exit()
    {
        click(IDC_EXIT);
        return wait_for_exit() == 0;
    }

private:
    HANDLE process_ = nullptr;
    HWND window_ = nullptr;
    HWND dialog_ = nullptr;
};

// The main window's rectangle, for a screenshot of the program alone.
RECT program_area(const Demo &demo)
{
    RECT r{};
    GetWindowRect(demo.window(), &r);
    return r;
}

INT_PTR CALLBACK reference_dialog_proc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// Dialog units in pixels for the template's font, from a dialog of this
// driver's own with that font.
RECT dialog_units_to_pixels(int x, int y, int cx, int cy)
{
    static HWND reference = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(REFERENCE_DIALOG),
                                               nullptr, reference_dialog_proc, 0);
    RECT r{x, y, cx, cy}; // MapDialogRect scales each value on its own
    MapDialogRect(reference, &r);
    return r;
}

// ---- The window and the dialog ------------------------------------------

TEST(DemoWin32, FirstStartShowsAndStoresTheDefaults)
{
    delete_settings();
    Demo demo;
    ASSERT_TRUE(demo.start());
    EXPECT_EQ(demo.text(IDC_SOURCE_PORT), "1000");
    EXPECT_EQ(demo.text(IDC_SERVER_NAME), "pool.ntp.org");
    // The key is made at start with the defaults, not the public name.
    const auto stored = stored_settings();
    ASSERT_TRUE(stored.has_value()) << "no RegData after the first start";
    EXPECT_EQ(*stored, settings_record(1000, 0xC0A80101, "ntp.example.com"));
    EXPECT_EQ(demo.text(IDC_STATUS), "");
    EXPECT_EQ(demo.text(IDC_DETAILS), "");

    screenshot("demo-first-start", program_area(demo));
    EXPECT_TRUE(demo.exit());
}

TEST(DemoWin32, MainWindowIsAFixedFrameAtTheCorner)
{
    Demo demo;
    ASSERT_TRUE(demo.start());
    HWND window = demo.window();
    EXPECT_EQ(class_of(window), MAIN_CLASS);
    const DWORD style = static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE));
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE((style & WS_CAPTION) == WS_CAPTION) << "an overlapped window always has a caption";
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)) << std::hex << style;
    RECT r{};
    GetWindowRect(window, &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right - r.left, 625);
    EXPECT_EQ(r.bottom - r.top, 432);
    EXPECT_EQ(GetClassLongA(window, GCL_STYLE), CS_HREDRAW | CS_VREDRAW);

    // The dialog is the window's only child, without a frame, at the corner
    // of its client area.
    HWND dialog = demo.dialog();
    EXPECT_EQ(GetWindow(dialog, GW_HWNDNEXT), nullptr);
    EXPECT_EQ(GetWindow(dialog, GW_HWNDPREV), nullptr);
    const DWORD dialog_style = static_cast<DWORD>(GetWindowLongA(dialog, GWL_STYLE));
    EXPECT_TRUE(dialog_style & WS_CHILD);
    EXPECT_FALSE(dialog_style & (WS_CAPTION | WS_BORDER | WS_THICKFRAME)) << std::hex << dialog_style;
    RECT d{};
    GetWindowRect(dialog, &d);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT *>(&d), 2);
    const RECT size = dialog_units_to_pixels(0, 0, 413, 252);
    EXPECT_EQ(d.left, 0);
    EXPECT_EQ(d.top, 0);
    EXPECT_EQ(d.right - d.left, size.right);
    EXPECT_EQ(d.bottom - d.top, size.bottom);
    EXPECT_TRUE(demo.exit());
}

TEST(DemoWin32, DialogHoldsItsControlsInTabOrder)
{
    Demo demo;
    ASSERT_TRUE(demo.start());
    HWND dialog = demo.dialog();
    std::vector<HWND> children;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    ASSERT_EQ(children.size(), std::size(DIALOG_CONTROLS));

    // The children's order is the template's, which is the tab order.
    for (size_t i = 0; i < children.size(); ++i) {
        const ExpectedControl &e = DIALOG_CONTROLS[i];
        HWND c = children[i];
        SCOPED_TRACE("control " + std::to_string(i + 1) + ", id " + std::to_string(e.id));
        EXPECT_EQ(GetDlgCtrlID(c), e.id);
        EXPECT_STRCASEEQ(class_of(c).c_str(), e.class_name);
        if (e.caption != nullptr) {
            EXPECT_EQ(window_text(c), e.caption);
        }

        const DWORD style = static_cast<DWORD>(GetWindowLongA(c, GWL_STYLE));
        EXPECT_EQ(style & e.style, e.style) << std::hex << "style " << style;
        if (std::strcmp(e.class_name, "Button") == 0) {
            EXPECT_EQ(style & BS_TYPEMASK, e.type);
        } else if (std::strcmp(e.class_name, "Static") == 0) {
            EXPECT_EQ(style & SS_TYPEMASK, e.type);
        }
        // Only the controls that take the keyboard are tab stops.
        EXPECT_EQ((style & WS_TABSTOP) != 0, (e.style & WS_TABSTOP) != 0);
        if (e.static_edge) {
            EXPECT_TRUE(GetWindowLongA(c, GWL_EXSTYLE) & WS_EX_STATICEDGE);
        }

        RECT r{};
        GetWindowRect(c, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT *>(&r), 2);
        const RECT expected = dialog_units_to_pixels(e.x, e.y, e.cx, e.cy);
        EXPECT_EQ(r.left, expected.left);
        EXPECT_EQ(r.top, expected.top);
        EXPECT_EQ(r.right - r.left, expected.right);
        EXPECT_EQ(r.bottom - r.top, expected.bottom);
    }
    // Only the settings ask for these; the dialog has no such controls.
    for (int id : {IDC_IP_ADDRESS, IDC_EXTRA_TEXT1, IDC_EXTRA_TEXT2})
        EXPECT_EQ(GetDlgItem(dialog, id), nullptr) << id;
    EXPECT_TRUE(demo.exit());
}

// The local time a clock text shows, in seconds on the FILETIME scale; -1
// when the text is not of the clock's form.
int64_t clock_text_seconds(const std::string &text)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::regex form(R"((\d\d):(\d\d):(\d\d)\n(\d\d) ([A-Z][a-z][a-z]) (\d{4}))");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return -1;
    SYSTEMTIME st{};
    for (WORD i = 0; i < 12; ++i)
        if (m[5] == months[i])
            st.wMonth = static_cast<WORD>(i + 1);
    st.wYear = static_cast<WORD>(std::stoi(m[6]));
    st.wDay = static_cast<WORD>(std::stoi(m[4]));
    st.wHour = static_cast<WORD>(std::stoi(m[1]));
    st.wMinute = static_cast<WORD>(std::stoi(m[2]));
    st.wSecond = static_cast<WORD>(std::stoi(m[3]));
    FILETIME ft;
    if (st.wMonth == 0 || !SystemTimeToFileTime(&st, &ft))
        return -1;
    return static_cast<int64_t>(ULARGE_INTEGER{{ft.dwLowDateTime, ft.dwHighDateTime}}.QuadPart / 10000000);
}

int64_t local_now_seconds()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    FILETIME ft;
    SystemTimeToFileTime(&now, &ft);
    return static_cast<int64_t>(ULARGE_INTEGER{{ft.dwLowDateTime, ft.dwHighDateTime}}.QuadPart / 10000000);
}

TEST(DemoWin32, ClockShowsTheLocalTimeAndTicks)
{
    Demo demo;
    ASSERT_TRUE(demo.start());
    // Shown at once, and at most a tick behind.
    const std::string first = demo.text(IDC_LOCAL_TIME);
    const int64_t shown = clock_text_seconds(first);
    ASSERT_GE(shown, 0) << "not a clock text: " << first;
    const int64_t now = local_now_seconds();
    EXPECT_LE(shown, now);
    EXPECT_GE(shown, now - 2);
    EXPECT_TRUE(demo.wait_for_text(IDC_LOCAL_TIME, [&](const std::string &t) { return t != first; }, 2000))
        << "the clock did not move within two seconds";
    EXPECT_GT(clock_text_seconds(demo.text(IDC_LOCAL_TIME)), shown);
    EXPECT_TRUE(demo.exit());
}

// ---- Requests -----------------------------------------------------------

// Milliseconds since midnight of a "HH:MM:SS.mmm" or "HH.MM.SS.mmm" time.
int64_t ms_of_day(const std::string &h, const std::string &m, const std::string &s, const std::string &ms)
{
    return ((std::stoll(h) * 60 + std::stoll(m)) * 60 + std::stoll(s)) * 1000 + std::stoll(ms);
}

// b - a on a clock face of one day, in -12 h .. 12 h.
int64_t day_difference(int64_t a, int64_t b)
{
    constexpr int64_t DAY = 86400000;
    int64_t d = ((b - a) % DAY + DAY) % DAY;
    return d > DAY / 2 ? d - DAY : d;
}

// Takes the screenshot NAME of the program and checks its status line there:
// text pixels of exactly `colour` (the fonts are drawn without smoothing at
// this size), none of `other`, on white.
void expect_status_drawn_in(const Demo &demo, const std::string &name, Rgb colour, Rgb other)
{
    const auto screen = screenshot(name, program_area(demo));
    ASSERT_TRUE(screen.has_value());
    const RECT line = demo.screen_rect(IDC_STATUS);
    const int area = (line.right - line.left) * (line.bottom - line.top);
    EXPECT_GT(screen->count(line, colour), 20) << "too few text pixels of the status colour";
    EXPECT_EQ(screen->count(line, other), 0);
    EXPECT_GT(screen->count(line, WHITE), area / 2) << "the status line is not white";
}

// Every line of the details box is in view whole, without scrolling: the
// last character of each line lies inside the box, across and down
// (EM_POSFROMCHAR gives a character's place in the box's client area).
void expect_every_line_shown_whole(const Demo &demo, const std::string &details)
{
    HWND box = demo.control(IDC_DETAILS);
    RECT client{};
    GetClientRect(box, &client);
    auto place = [&](size_t index) {
        DWORD_PTR at = 0;
        SendMessageTimeoutA(box, EM_POSFROMCHAR, index, 0, SMTO_ABORTIFHUNG, 5000, &at);
        return POINT{static_cast<short>(LOWORD(at)), static_cast<short>(HIWORD(at))};
    };
    const LONG line_height = place(details.find("\r\n") + 2).y - place(0).y;
    ASSERT_GT(line_height, 0);
    int lines = 0;
    for (size_t start = 0; start < details.size(); ++lines) {
        size_t end = details.find("\r\n", start);
        if (end == std::string::npos)
            end = details.size();
        SCOPED_TRACE(details.substr(start, end - start));
        const POINT last = place(end - 1);
        EXPECT_GE(last.x, 0);
        // A character is narrower than a line is high.
        EXPECT_LT(last.x + line_height, client.right) << "cut on the right";
        EXPECT_GE(last.y, 0);
        EXPECT_LE(last.y + line_height, client.bottom) << "below the box";
        start = end + 2;
    }
    EXPECT_GE(lines, 6);
}

class DemoRequest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ready()) << "cannot bind the fake server at " << server.address() << ":123";
        ASSERT_TRUE(demo.start());
        demo.set_text(IDC_SERVER_NAME, server.address());
    }
    void TearDown() override { EXPECT_TRUE(demo.exit()); }

    FakeNtpServer server;
    Demo demo;
};

TEST_F(DemoRequest, CompletedRequestShowsTheOffsetAndTheTimes)
{
    // Port 1000 from the first start's settings.
    FakeReply reply;
    reply.offset_seconds = 10.25;
    server.answer(reply);
    demo.set_text(IDC_SOURCE_PORT, "1000");
    demo.click(IDC_GET_TIME);
    const std::regex complete(R"(Request Complete\. Calculated local clock offset \((-?\d+)\) secs \((-?\d+)\) milliseconds)");
    std::smatch m;
    std::string status;
    ASSERT_TRUE(demo.wait_for_text(IDC_STATUS, [&](const std::string &s) {
        status = s;
        return std::regex_match(status, m, complete);
    }, 5000)) << status;
    const long seconds = std::stol(m[1]), ms = std::stol(m[2]);
    // The loopback delay cancels out of the offset; a busy machine's
    // scheduling is what the bound allows for.
    EXPECT_NEAR(seconds * 1000 + ms, 10250, 150);
    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(server.request(0).from_port, 1000) << "the request left from the port in the box";

    // The four times, the offset and the server's line, each ended as an
    // edit box wants it. The fake's reference id "FAKE" at stratum 2 reads as
    // the address of its own server.
    const std::string details = demo.text(IDC_DETAILS);
    const std::regex lines(R"(T1 \(Time request sent from client\)  : (\d\d):(\d\d):(\d\d)\.(\d\d\d)\r\n)"
                           R"(T2 \(Time request received by server\): (\d\d):(\d\d):(\d\d)\.(\d{3,4})\r\n)"
                           R"(T3 \(Time reply sent by server\)      : (\d\d):(\d\d):(\d\d)\.(\d{3,4})\r\n)"
                           R"(T4 \(Time reply received by client\)  : (\d\d):(\d\d):(\d\d)\.(\d\d\d)\r\n)"
                           R"(Local Clock Offset Requred : (-?\d+) s (-?\d+) ms\r\n)"
                           R"(Delay 0\.(\d{6}) s, stratum 2, reference 70\.65\.75\.69\r\n)");
    std::smatch d;
    ASSERT_TRUE(std::regex_match(details, d, lines)) << details;
    const int64_t t1 = ms_of_day(d[1], d[2], d[3], d[4]), t2 = ms_of_day(d[5], d[6], d[7], d[8]);
    const int64_t t3 = ms_of_day(d[9], d[10], d[11], d[12]), t4 = ms_of_day(d[13], d[14], d[15], d[16]);
    EXPECT_NEAR(static_cast<double>(day_difference(t1, t2)), 10250.0, 150.0);
    EXPECT_NEAR(static_cast<double>(day_difference(t2, t3)), 0.0, 150.0);
    EXPECT_NEAR(static_cast<double>(day_difference(t1, t4)), 0.0, 150.0);
    EXPECT_EQ(std::stol(d[17]), seconds);
    EXPECT_EQ(std::stol(d[18]), ms);
    EXPECT_LT(std::stol(d[19]), 150000) << "the loopback's round trip, in microseconds";
    expect_every_line_shown_whole(demo, details);

    expect_status_drawn_in(demo, "demo-request-complete", DARK_GREEN, ORANGE_RED);
}

TEST_F(DemoRequest, RequestsThatFailSayWhy)
{
    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::string server_name;
        std::string status;
        int at_least_ms; // how long the answer takes at least
    };
    FakeReply unsynchronised;
    unsynchronised.stratum = 16; // the server has no working reference
    FakeReply escaping_kiss;
    escaping_kiss.stratum = 0;
    escaping_kiss.reference_id = 0x1B5B324A; // ESC [ 2 J: shown, never obeyed
    FakeReply deny;
    deny.stratum = 0;
    deny.reference_id = 0x44454E59;
    const Case cases[] = {
        {"a name that does not resolve", [] {}, "no-such-host.invalid",
         "ERROR: Velnar NTP ERROR (Unknown server name)", 0},
        {"a server that does not answer", [&] { server.answer_nothing(); }, server.address(),
         "No reply from NTP server", 4000},
        {"a server that is not synchronised", [&] { server.answer(unsynchronised); }, server.address(),
         "Invalid Server Reply: (rc=11): Server time not synchronised", 0},
        {"a kiss of control characters", [&] { server.answer(escaping_kiss); }, server.address(),
         "Invalid Server Reply: (rc=15): Server refused: kiss code \\x1B[2J", 0},
        {"a server that sends us away", [&] { server.answer(deny); }, server.address(),
         "Invalid Server Reply: (rc=15): Server refused: kiss code DENY", 0},
        {"and is not asked again", [&] { server.answer(FakeReply{}); }, server.address(),
         "ERROR: Velnar NTP ERROR (Request not sent: server refused with kiss code DENY)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        demo.set_text(IDC_SERVER_NAME, c.server_name);
        demo.set_text(IDC_SOURCE_PORT, "0");
        const auto pressed = std::chrono::steady_clock::now();
        demo.click(IDC_GET_TIME);
        EXPECT_TRUE(demo.wait_for_status(c.status, 8000)) << demo.text(IDC_STATUS);
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed)
                      .count(),
                  c.at_least_ms);
        EXPECT_EQ(demo.text(IDC_DETAILS), "");
    }
    EXPECT_EQ(server.requests(), 4) << "the request after DENY was not sent";
    expect_status_drawn_in(demo, "demo-request-failed", ORANGE_RED, DARK_GREEN);
}

// An IPv6 server typed into the box key by key, through Winsock's
// inet_pton, getaddrinfo and an IPv6 socket: the request completes in dark
// green; text that is no address is refused in orange-red and nothing is
// sent; what the box holds at the exit is stored as typed.
TEST_F(DemoRequest, Ipv6ServerTypedInTheBoxCompletes)
{
    FakeNtpServer server6("::1");
    ASSERT_TRUE(server6.ready()) << "cannot bind the fake server at [::1]:123";
    FakeReply reply;
    reply.offset_seconds = -2.5;
    server6.answer(reply);
    demo.set_text(IDC_SOURCE_PORT, "0");
    for (const char *typed : {"ipv6.velnar-test.example", "::1"}) {
        SCOPED_TRACE(typed);
        demo.set_text(IDC_SERVER_NAME, "");
        demo.type(IDC_SERVER_NAME, typed);
        ASSERT_EQ(demo.text(IDC_SERVER_NAME), typed);
        demo.click(IDC_GET_TIME);
        std::string status;
        EXPECT_TRUE(demo.wait_for_text(IDC_STATUS, [&](const std::string &s) {
            status = s;
            return s.rfind("Request Complete.", 0) == 0;
        }, 5000)) << status;
        const std::string details = demo.text(IDC_DETAILS);
        // Above stratum 1 an IPv6 server's reference id is a hash: shown as hex.
        EXPECT_TRUE(std::regex_search(details, std::regex(R"(\r\nDelay 0\.\d{6} s, stratum 2, reference 0x46414b45\r\n$)")))
            << details;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(details, m, std::regex(R"(Local Clock Offset Requred : (-?\d+) s (-?\d+) ms)")))
            << details;
        EXPECT_NEAR(std::stol(m[1]) * 1000 + std::stol(m[2]), -2500, 150) << "the server's clock, 2.5 s behind";
    }
    EXPECT_EQ(server6.requests(), 2);
    EXPECT_EQ(server.requests(), 0);
    expect_status_drawn_in(demo, "demo-ipv6-request", DARK_GREEN, ORANGE_RED);

    for (const char *typed : {"::1::2", "[::1", "fe80::1%nosuchif"}) {
        SCOPED_TRACE(typed);
        demo.set_text(IDC_SERVER_NAME, "");
        demo.type(IDC_SERVER_NAME, typed);
        demo.click(IDC_GET_TIME);
        EXPECT_TRUE(demo.wait_for_status("ERROR: Velnar NTP ERROR (Invalid server name or address)"))
            << demo.text(IDC_STATUS);
        EXPECT_EQ(demo.text(IDC_DETAILS), "");
    }
    EXPECT_EQ(server6.requests(), 2) << "nothing sent";
    expect_status_drawn_in(demo, "demo-ipv6-refused", ORANGE_RED, DARK_GREEN);

    demo.set_text(IDC_SERVER_NAME, "");
    demo.type(IDC_SERVER_NAME, "[2001:db8::123]");
    EXPECT_TRUE(demo.exit());
    EXPECT_EQ(stored_settings(), settings_record(0, 0xC0A80101, "[2001:db8::123]")) << "stored as typed";
}

TEST_F(DemoRequest, GetTimeTwiceStartsOneRequest)
{
    server.set_script([](const FakeRequest &request) {
        return std::vector<FakeDatagram>{{fake_reply_bytes(request, FakeReply{}), FakeSource::Server, 1500}};
    });
    demo.set_text(IDC_SOURCE_PORT, "0");
    demo.click(IDC_GET_TIME);
    EXPECT_EQ(demo.text(IDC_STATUS), "NTP REQUEST IN PROGRESS");
    demo.click(IDC_GET_TIME);
    EXPECT_TRUE(demo.wait_for_text(IDC_STATUS, [](const std::string &s) { return s.rfind("Request Complete.", 0) == 0; },
                                   5000))
        << demo.text(IDC_STATUS);
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(DemoRequest, AbortEndsTheRequestForGood)
{
    server.answer_nothing();
    demo.set_text(IDC_SOURCE_PORT, "0");
    const auto first_pressed = std::chrono::steady_clock::now();
    demo.click(IDC_GET_TIME);
    ASSERT_TRUE(server.wait_for_requests(1, 5000));
    demo.click(IDC_ABORT);
    EXPECT_EQ(demo.text(IDC_STATUS), "NTP REQUEST ABORTED");

    // A new request is taken at once, and the first one's timer, still
    // running in the window, never reports the first as unanswered.
    server.answer(FakeReply{});
    demo.click(IDC_GET_TIME);
    EXPECT_TRUE(demo.wait_for_text(IDC_STATUS, [](const std::string &s) { return s.rfind("Request Complete.", 0) == 0; },
                                   5000))
        << demo.text(IDC_STATUS);
    const std::string completed = demo.text(IDC_STATUS);
    std::this_thread::sleep_until(first_pressed + std::chrono::milliseconds(6500));
    EXPECT_EQ(demo.text(IDC_STATUS), completed);
    EXPECT_EQ(server.requests(), 2);

    // With nothing in progress ABORT does nothing.
    demo.click(IDC_ABORT);
    EXPECT_EQ(demo.text(IDC_STATUS), completed);
}

// ---- The clock ----------------------------------------------------------

// Wine never sets the host's clock: a time within half a second of its own
// it takes as set without doing anything, any other it refuses with
// ERROR_PRIVILEGE_NOT_HELD.
constexpr const char *WINE_REFUSAL = "SetSystemTime failed, error 1314: Privilege not held.";

TEST_F(DemoRequest, ForcingTheClockSaysWhatTheSystemAnswered)
{
    const int64_t offset_before = clock_offset_ms();
    // A refused request first: the shifts leave its colour as it is.
    demo.set_text(IDC_SERVER_NAME, "no-such-host.invalid");
    demo.click(IDC_GET_TIME);
    ASSERT_EQ(demo.text(IDC_STATUS), "ERROR: Velnar NTP ERROR (Unknown server name)");
    const std::regex forced(R"(Force time: before (\d\d)\.(\d\d)\.(\d\d)\.(\d\d\d) after (\d\d)\.(\d\d)\.(\d\d)\.(\d\d\d))");
    struct Case {
        int button;
        const char *seconds, *ms;
    };
    for (const Case &c : {Case{IDC_FORCE_FORWARD, "5", "250"}, Case{IDC_FORCE_BACK, "5", "250"},
                          Case{IDC_FORCE_BACK, "", ""}}) {
        SCOPED_TRACE(std::string(c.button == IDC_FORCE_FORWARD ? "forward " : "back ") + c.seconds + " s " + c.ms);
        demo.set_text(IDC_DELTA_SECS, c.seconds);
        demo.set_text(IDC_DELTA_MS, c.ms);
        demo.click(c.button);
        const std::string status = demo.text(IDC_STATUS);
        if (*c.seconds != '\0') {
            EXPECT_EQ(status, WINE_REFUSAL);
        } else {
            // Empty boxes shift by nothing: the time just read is set again.
            std::smatch m;
            ASSERT_TRUE(std::regex_match(status, m, forced)) << status;
            EXPECT_LT(std::abs(day_difference(ms_of_day(m[1], m[2], m[3], m[4]), ms_of_day(m[5], m[6], m[7], m[8]))),
                      500);
        }
    }
    expect_status_drawn_in(demo, "demo-force-time", ORANGE_RED, DARK_GREEN);
    EXPECT_NEAR(static_cast<double>(clock_offset_ms()), static_cast<double>(offset_before), 500.0)
        << "this machine's clock moved";
}

TEST_F(DemoRequest, SynchronisingAsksTheSystemToSetTheClock)
{
    const int64_t offset_before = clock_offset_ms();
    demo.set_text(IDC_SOURCE_PORT, "0");
    demo.click(IDC_SYNC_PC);
    ASSERT_EQ(SendMessageA(demo.control(IDC_SYNC_PC), BM_GETCHECK, 0, 0), BST_CHECKED);
    const std::regex before_adjust(R"([\s\S]*Local Clock Offset Requred : (-?\d+) s (-?\d+) ms\r\n)"
                                   R"(Delay [^\r\n]*\r\n)"
                                   R"(Before adjust: (\d\d)\.(\d\d)\.(\d\d)\.(\d\d\d) after adjust: (\d\d)\.(\d\d)\.(\d\d)\.(\d\d\d))");

    // A quarter of a second: Wine takes it as set (without setting anything),
    // and the details end with the time before and the time set.
    FakeReply slightly_off;
    slightly_off.offset_seconds = 0.25;
    server.answer(slightly_off);
    demo.click(IDC_GET_TIME);
    EXPECT_TRUE(demo.wait_for_text(IDC_STATUS, [](const std::string &s) { return s.rfind("Request Complete.", 0) == 0; },
                                   5000))
        << demo.text(IDC_STATUS);
    std::smatch m;
    const std::string details = demo.text(IDC_DETAILS);
    ASSERT_TRUE(std::regex_match(details, m, before_adjust)) << details;
    const int64_t offset = std::stoll(m[1]) * 1000 + std::stoll(m[2]);
    EXPECT_EQ(day_difference(ms_of_day(m[3], m[4], m[5], m[6]), ms_of_day(m[7], m[8], m[9], m[10])), offset);
    expect_every_line_shown_whole(demo, details); // seven lines, the longest a report has
    screenshot("demo-request-adjusted", program_area(demo));

    // Ten seconds: refused, and said so.
    FakeReply well_off;
    well_off.offset_seconds = 10.25;
    server.answer(well_off);
    demo.click(IDC_GET_TIME);
    EXPECT_TRUE(demo.wait_for_status(WINE_REFUSAL)) << demo.text(IDC_STATUS);
    EXPECT_FALSE(std::regex_match(demo.text(IDC_DETAILS), before_adjust)) << demo.text(IDC_DETAILS);
    EXPECT_NE(demo.text(IDC_DETAILS).find("Local Clock Offset Requred : 10 s "), std::string::npos);

    EXPECT_NEAR(static_cast<double>(clock_offset_ms()), static_cast<double>(offset_before), 500.0)
        << "this machine's clock moved";
}

// ---- What a person can type, and what is kept --------------------------

TEST(DemoWin32, BoxesTakeWhatAPersonCanType)
{
    Demo demo;
    ASSERT_TRUE(demo.start());
    demo.set_text(IDC_SERVER_NAME, "");
    const std::string long_name = std::string(76, 'a') + ".example.org";
    demo.type(IDC_SERVER_NAME, long_name);
    EXPECT_EQ(demo.text(IDC_SERVER_NAME), long_name.substr(0, 79));
    // Digits only, four at most.
    demo.set_text(IDC_SOURCE_PORT, "");
    demo.type(IDC_SOURCE_PORT, "12x3456");
    EXPECT_EQ(demo.text(IDC_SOURCE_PORT), "1234");
    EXPECT_TRUE(demo.exit());
}

TEST(DemoWin32, ExitAndTheCloseBoxBothSaveTheBoxes)
{
    delete_settings();
    const std::string name = "time.velnar-test.example";
    {
        Demo demo;
        ASSERT_TRUE(demo.start());
        demo.set_text(IDC_SERVER_NAME, name);
        demo.set_text(IDC_SOURCE_PORT, "1234");
        EXPECT_TRUE(demo.exit());
    }
    // The address the first start stored is carried along.
    EXPECT_EQ(stored_settings(), settings_record(1234, 0xC0A80101, name));
    {
        Demo demo;
        ASSERT_TRUE(demo.start());
        EXPECT_EQ(demo.text(IDC_SERVER_NAME), name);
        EXPECT_EQ(demo.text(IDC_SOURCE_PORT), "1234");
        // An empty port box is saved as the default port. The close box:
        // the system menu's Close, as a click on it sends.
        demo.set_text(IDC_SOURCE_PORT, "");
        PostMessageA(demo.window(), WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_EQ(demo.wait_for_exit(), 0);
    }
    EXPECT_EQ(stored_settings(), settings_record(1000, 0xC0A80101, name));
    {
        Demo demo;
        ASSERT_TRUE(demo.start());
        EXPECT_EQ(demo.text(IDC_SOURCE_PORT), "1000");
        EXPECT_EQ(demo.text(IDC_SERVER_NAME), name);
        EXPECT_TRUE(demo.exit());
    }
}

} // namespace
