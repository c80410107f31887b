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

#include <cstdint>

#include "demo/core/demo_core.h"
#include "demo/win32/win32_front.h"
#include "platform/platform.h"

Win32Front win32_front;

namespace {

constexpr const char *MAIN_CLASS_NAME = " ";
constexpr const char *MAIN_CAPTION = "Velnarlib v1.9 Demo (" MAKER_SITE ")";
constexpr int MAIN_WIDTH = 625;
constexpr int MAIN_HEIGHT = 432;
constexpr COLORREF WHITE = 0xFFFFFF;
constexpr size_t FAILURE_TEXT_SIZE = 100;

// Posted by the core (from the socket layer's data thread, or from within
// the engine's timeout) when a report waits to be shown.
constexpr UINT WM_DEMO_REPORT = WM_APP + 1;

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

// The engine's one-shot timer: killed first, so it fires once. The core
// knows whether the engine still wants it; a timer whose request has ended
// meanwhile does nothing there.
void CALLBACK engine_timer_proc(HWND window, UINT, UINT_PTR id, DWORD)
{
    KillTimer(window, id);
    demo_engine_timer_expired();
}

// ---- What the core asks of the window -----------------------------------

// Arming replaces a pending engine timer: SetTimer with the same window and
// id restarts it.
int32_t window_start_timer(uint32_t ms)
{
    return SetTimer(win32_front.main_window, ENGINE_TIMER_ID, ms, engine_timer_proc) != 0 ? 1 : 0;
}

// Any thread: posting never waits for the GUI thread, so a report in flight
// and ntp_shutdown (which waits for the data thread) cannot hold each other.
void window_post_report() { PostMessageA(win32_front.main_window, WM_DEMO_REPORT, 0, 0); }

void window_close() { DestroyWindow(win32_front.main_window); }

void window_open_page(const char *address) { plat_open_web_page(address); }

// ---- The main window ----------------------------------------------------

BOOL on_create(HWND window, LPCREATESTRUCTA)
{
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_DATE_CLASSES};
    InitCommonControlsEx(&icc);
    InitCommonControls();

    // No face and no height: the system's font of the modern (fixed-width)
    // family at its usual height.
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
    // Stops the engine, then saves the boxes' values: they still exist, as
    // the main window hears of its destruction before its child dialog is
    // destroyed.
    demo_shutdown();
    KillTimer(window, CLOCK_TIMER_ID);
    PostQuitMessage(0);
}

// The crackers of windowsx.h expect the parameters to be called wParam and
// lParam.
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        HANDLE_MSG(window, WM_CREATE, on_create);
        HANDLE_MSG(window, WM_DESTROY, on_destroy);
    case WM_DEMO_REPORT:
        demo_deliver_report();
        return 0;
    default:
        // WM_CLOSE among them: the close box destroys the window, the path
        // Exit takes.
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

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

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    win32_front.white_brush = CreateSolidBrush(WHITE);

    // The settings are loaded before the dialog that shows them exists.
    DemoFront front{};
    front.set_text = dialog_set_text;
    front.get_text = dialog_get_text;
    front.get_number = dialog_get_number;
    front.is_checked = dialog_is_checked;
    front.set_status_colour = dialog_set_status_colour;
    front.open_page = window_open_page;
    front.start_timer = window_start_timer;
    front.post_report = window_post_report;
    front.close = window_close;
    demo_startup(&front);

    register_window_class(instance, CS_HREDRAW | CS_VREDRAW, MainWndProc, IDC_ARROW, COLOR_APPWORKSPACE + 1,
                          MAIN_CLASS_NAME, MAKEINTRESOURCEA(IDI_MAIN), nullptr);
    if (!create_main_window(instance, show, &win32_front.main_window))
        return 0;
    HACCEL accelerators = LoadAcceleratorsA(instance, nullptr);
    SetTimer(win32_front.main_window, CLOCK_TIMER_ID, CLOCK_PERIOD_MS, clock_timer_proc);

    char failure[FAILURE_TEXT_SIZE];
    if (demo_start_engine(failure, sizeof failure) != NTP_SUCCESS) {
        MessageBoxA(nullptr, failure, nullptr, MB_OK);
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
