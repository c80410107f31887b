// The demo program's start-up, its main window and the engine's timer.
//
// The main window is a plain frame of fixed size whose only child is the main
// dialog (main_dialog.cpp); everything the user reads or operates lies there.
// WinMain makes the shared drawing objects, creates the window (whose
// WM_CREATE creates the dialog), starts the clock, starts the engine and runs
// the message loop. Closing the window, by its close box or by Exit, shuts the
// engine down.
#include <windows.h>
#include <windowsx.h>
#include <commctrl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "demo/win32/resource.h"
#include "demo/win32/win32_front.h"
#include "ntp/ntp.h"

Win32Front win32_front;

namespace {

constexpr const char *MAIN_CLASS_NAME = " ";
constexpr const char *MAIN_CAPTION = "Velnarlib v1.9 Demo (https://www.brenmoor.example)";
constexpr int MAIN_WIDTH = 625;
constexpr int MAIN_HEIGHT = 432;
constexpr COLORREF WHITE = 0xFFFFFF;

// Posted to the main window by host_stop_timer when it runs on another thread
// than the window's: only the owning thread can kill a window timer.
constexpr UINT WM_KILL_ENGINE_TIMER = WM_APP + 1;

// The id of the engine timer that may still fire, 0 when none: the stop is
// final the moment host_stop_timer returns, on whatever thread it runs, even
// though the window timer itself is killed later on the GUI thread.
std::atomic<int32_t> live_engine_timer{0};
int32_t last_engine_timer = 0;

} // namespace

void register_window_class(HINSTANCE instance, UINT style, WNDPROC procedure, LPCSTR cursor, int background,
                           LPCSTR class_name, LPCSTR icon, LPCSTR menu)
{
    WNDCLASSEXA wcex{};
    wcex.cbSize = sizeof wcex;
    wcex.style = style;
    wcex.lpfnWndProc = procedure;
    wcex.hInstance = instance;
    wcex.hIcon = icon != nullptr ? LoadIconA(instance, icon) : nullptr;
    wcex.hCursor = cursor != nullptr ? LoadCursorA(nullptr, cursor) : nullptr;
    wcex.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(background));
    wcex.lpszMenuName = menu;
    wcex.lpszClassName = class_name;
    RegisterClassExA(&wcex);
}

HWND create_main_dialog(HINSTANCE instance, HWND parent, DLGPROC procedure, int resource)
{
    HWND dialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(resource), parent, procedure, 0);
    ShowWindow(dialog, SW_SHOWDEFAULT);
    UpdateWindow(dialog);
    return dialog;
}

// ---- The engine's one-shot timer ----------------------------------------

void CALLBACK engine_timer_proc(HWND window, UINT, UINT_PTR id, DWORD)
{
    KillTimer(window, id);
    // A timer stopped on the data thread may still have fired here before its
    // kill arrived; it must not end the next request.
    if (live_engine_timer.exchange(0) != 0 && win32_front.engine_timer_handler != nullptr)
        win32_front.engine_timer_handler();
}

int32_t host_start_timer(int32_t seconds, NtpTimerHandler handler)
{
    // A timeout that is not positive, or whose milliseconds do not fit the
    // timer's 32 bits, is refused: the request fails with "Timer allocation
    // failed" rather than firing at once or at some wrapped-around time.
    if (handler == nullptr || seconds <= 0 || static_cast<uint64_t>(seconds) * 1000 > UINT32_MAX)
        return 0;
    win32_front.engine_timer_handler = handler;
    last_engine_timer = last_engine_timer == INT32_MAX ? 1 : last_engine_timer + 1;
    live_engine_timer.store(last_engine_timer);
    if (SetTimer(win32_front.main_window, ENGINE_TIMER_ID, static_cast<UINT>(seconds) * 1000, engine_timer_proc) == 0) {
        live_engine_timer.store(0);
        return 0;
    }
    return last_engine_timer;
}

int32_t host_stop_timer(int32_t id)
{
    int32_t expected = id;
    if (!live_engine_timer.compare_exchange_strong(expected, 0))
        return 0;
    if (GetWindowThreadProcessId(win32_front.main_window, nullptr) == GetCurrentThreadId())
        KillTimer(win32_front.main_window, ENGINE_TIMER_ID);
    else
        PostMessageA(win32_front.main_window, WM_KILL_ENGINE_TIMER, 0, 0);
    return 1;
}

// ---- The main window ----------------------------------------------------

namespace {

BOOL on_create(HWND window, LPCREATESTRUCTA)
{
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_DATE_CLASSES};
    InitCommonControlsEx(&icc);
    InitCommonControls();

    LOGFONTA font{};
    font.lfWidth = 8;
    font.lfPitchAndFamily = FF_MODERN | DEFAULT_PITCH;
    win32_front.details_font = CreateFontIndirectA(&font);

    win32_front.main_dialog = create_main_dialog(win32_front.app_instance, window, MainDlgProc, IDD_MAIN);
    return TRUE;
}

void on_destroy(HWND window)
{
    if (win32_front.white_brush != nullptr) {
        DeleteObject(win32_front.white_brush);
        win32_front.white_brush = nullptr;
    }
    if (win32_front.details_font != nullptr) {
        DeleteObject(win32_front.details_font);
        win32_front.details_font = nullptr;
    }
    ntp_shutdown();
    // The dialog's boxes still exist: the main window hears of its
    // destruction before its child is destroyed.
    // save_settings();
    KillTimer(window, CLOCK_TIMER_ID);
    PostQuitMessage(0);
}

// The crackers of windowsx.h expect the parameters to be called wParam and lParam.
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        HANDLE_MSG(window, WM_CREATE, on_create);
        HANDLE_MSG(window, WM_DESTROY, on_destroy);
    case WM_KILL_ENGINE_TIMER:
        // A newer timer may have replaced the stopped one meanwhile.
        if (live_engine_timer.load() == 0)
            KillTimer(window, ENGINE_TIMER_ID);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

int create_main_window(HINSTANCE instance, int show, HWND *window)
{
    win32_front.app_instance = instance;
    HWND created = CreateWindowExA(0, MAIN_CLASS_NAME, MAIN_CAPTION, WS_SYSMENU, 0, 0, MAIN_WIDTH, MAIN_HEIGHT,
                                   nullptr, LoadMenuA(instance, nullptr), nullptr, nullptr);
    if (created == nullptr)
        return 0;
    *window = created;
    ShowWindow(created, show);
    UpdateWindow(created);
    return 1;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    win32_front.white_brush = CreateSolidBrush(WHITE);
    // load_settings();
    register_window_class(instance, CS_HREDRAW | CS_VREDRAW, MainWndProc, IDC_ARROW, COLOR_APPWORKSPACE + 1,
                          MAIN_CLASS_NAME, MAKEINTRESOURCEA(IDI_CLOCK), nullptr);
    if (!create_main_window(instance, show, &win32_front.main_window))
        return 0;
    HACCEL accelerators = LoadAcceleratorsA(instance, nullptr);
    SetTimer(win32_front.main_window, CLOCK_TIMER_ID, CLOCK_PERIOD_MS, clock_timer_proc);

    win32_front.host_callbacks = {host_start_timer, host_stop_timer, [](int32_t, int32_t, intptr_t, intptr_t) -> int32_t { return 0; }};
    const int32_t rc = ntp_init(&win32_front.host_callbacks);
    if (rc != NTP_SUCCESS) {
        char text[100];
        std::snprintf(text, sizeof text, "Velnar NTP Initialisation failure code [%d]", static_cast<int>(rc));
        MessageBoxA(nullptr, text, nullptr, MB_OK);
        return 0;
    }

    // Messages go straight to their windows, not through IsDialogMessage: the
    // dialog is a panel of the main window, and Tab, Enter and Esc do nothing
    // special in it.
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0)) {
        if (!TranslateAcceleratorA(msg.hwnd, accelerators, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return static_cast<int>(msg.wParam);
}
