// The main dialog: the demo's whole face. A humble view: it moves text
// between its controls and the demo's core, and colours what the core set.
#include <windows.h>
#include <windowsx.h>

#include <cstdio>

#include "demo/win32/resource.h"
#include "demo/win32/win32_front.h"

namespace {

constexpr COLORREF WHITE = 0xFFFFFF;
constexpr int SERVER_NAME_LIMIT = 79;
constexpr int SOURCE_PORT_LIMIT = 4;

BOOL on_init_dialog(HWND dialog, HWND, LPARAM)
{
    SendDlgItemMessageA(dialog, IDC_SERVER_NAME, EM_LIMITTEXT, SERVER_NAME_LIMIT, 0);
    SendDlgItemMessageA(dialog, IDC_SOURCE_PORT, EM_LIMITTEXT, SOURCE_PORT_LIMIT, 0);
    // The about text is set here, not in the template.
    // Stored now, though the main window stores it again once the dialog
    // exists: the clock below needs it during this message.
    win32_front.main_dialog = dialog;
    clock_timer_proc(nullptr, 0, CLOCK_TIMER_ID, 0);
    SendDlgItemMessageA(dialog, IDC_DETAILS, WM_SETFONT, reinterpret_cast<WPARAM>(win32_front.details_font), TRUE);
    SetDlgItemTextA(dialog, IDC_DELTA_SECS, "0");
    SetDlgItemTextA(dialog, IDC_DELTA_MS, "0");
    return TRUE;
}

void on_command(HWND, int id, HWND, UINT)
{
    switch (id) {
    case IDC_EXIT:
        DestroyWindow(win32_front.main_window);
        break;
    default:
        break;
    }
}

HBRUSH on_ctl_color_static(HWND dialog, HDC dc, HWND control, int)
{
    const int id = GetDlgCtrlID(control);
    if (control == GetDlgItem(dialog, IDC_ABOUT_TEXT) || control == GetDlgItem(dialog, IDC_LOCAL_TIME) ||
        control == GetDlgItem(dialog, IDC_DETAILS)) {
        SetBkColor(dc, WHITE);
        return win32_front.white_brush;
    }
    if (id == IDC_STATUS) {
        SetBkColor(dc, WHITE);
        return win32_front.white_brush;
    }
    return nullptr;
}

} // namespace

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_INITDIALOG:
        return HANDLE_WM_INITDIALOG(dialog, wparam, lparam, on_init_dialog);
    case WM_COMMAND:
        HANDLE_WM_COMMAND(dialog, wparam, lparam, on_command);
        return FALSE;
    case WM_CTLCOLORSTATIC:
        return static_cast<INT_PTR>(HANDLE_WM_CTLCOLORSTATIC(dialog, wparam, lparam, on_ctl_color_static));
    default:
        return FALSE;
    }
}

void CALLBACK clock_timer_proc(HWND, UINT, UINT_PTR id, DWORD)
{
    if (id != CLOCK_TIMER_ID)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[80];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d\n%02d %s %d", now.wHour, now.wMinute, now.wSecond, now.wDay,
                  "Jan", now.wYear);
    SetDlgItemTextA(win32_front.main_dialog, IDC_LOCAL_TIME, text);
}
