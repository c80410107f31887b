// The main dialog, the demo's whole face. A humble view: it hands each
// button to the core, moves text between its controls and the core by control
// id, and draws the status line in the colour the core chose.
#include <windows.h>
#include <windowsx.h>

#include "demo/core/demo_core.h"
#include "demo/win32/win32_front.h"

namespace {

constexpr COLORREF WHITE = 0xFFFFFF;

BOOL on_init_dialog(HWND dialog, HWND, LPARAM)
{
    SendDlgItemMessageA(dialog, IDC_SERVER_NAME, EM_LIMITTEXT, SERVER_NAME_LIMIT, 0);
    SendDlgItemMessageA(dialog, IDC_SOURCE_PORT, EM_LIMITTEXT, SOURCE_PORT_LIMIT, 0);
    // Stored now, though the main window stores it again once the dialog
    // exists: filling the boxes below goes through it.
    win32_front.main_dialog = dialog;
    demo_init_dialog();
    SendDlgItemMessageA(dialog, IDC_DETAILS, WM_SETFONT, reinterpret_cast<WPARAM>(win32_front.details_font), TRUE);
    return TRUE;
}

// Every command, edit notifications and the check box's clicks included, goes
// to the core, which knows the buttons.
void on_command(HWND, int id, HWND, UINT) { demo_command(id); }

HBRUSH on_ctl_color_static(HWND dialog, HDC dc, HWND control, int)
{
    // The read-only details box asks here too, so it is drawn on white.
    if (control == GetDlgItem(dialog, IDC_ABOUT_TEXT) || control == GetDlgItem(dialog, IDC_LOCAL_TIME) ||
        control == GetDlgItem(dialog, IDC_DETAILS)) {
        SetBkColor(dc, WHITE);
        return win32_front.white_brush;
    }
    if (control == GetDlgItem(dialog, IDC_STATUS)) {
        SetTextColor(dc, demo_status_colour());
        SetBkColor(dc, WHITE);
        return win32_front.white_brush;
    }
    return nullptr;
}

} // namespace

// The crackers of windowsx.h expect the parameters to be called wParam and
// lParam. A dialog procedure answers FALSE for what it leaves to the dialog
// manager, WM_COMMAND included.
INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return HANDLE_WM_INITDIALOG(dialog, wParam, lParam, on_init_dialog);
    case WM_COMMAND:
        HANDLE_WM_COMMAND(dialog, wParam, lParam, on_command);
        return FALSE;
    case WM_CTLCOLORSTATIC:
        return static_cast<INT_PTR>(HANDLE_WM_CTLCOLORSTATIC(dialog, wParam, lParam, on_ctl_color_static));
    default:
        return FALSE;
    }
}

void CALLBACK clock_timer_proc(HWND, UINT, UINT_PTR id, DWORD)
{
    if (id == CLOCK_TIMER_ID)
        demo_clock_tick();
}

void dialog_set_text(int32_t id, const char *text) { SetDlgItemTextA(win32_front.main_dialog, id, text); }

void dialog_get_text(int32_t id, char *buf, int32_t size) { GetDlgItemTextA(win32_front.main_dialog, id, buf, size); }

uint32_t dialog_get_number(int32_t id, int32_t *translated)
{
    BOOL bTranslated = FALSE;
    const UINT value = GetDlgItemInt(win32_front.main_dialog, id, &bTranslated, FALSE);
    *translated = bTranslated ? 1 : 0;
    return value;
}

int32_t dialog_is_checked(int32_t id) { return IsDlgButtonChecked(win32_front.main_dialog, id) == BST_CHECKED; }

void dialog_set_status_colour(uint32_t)
{
    // WM_CTLCOLORSTATIC reads the colour; the status line is drawn anew even
    // if its text stays the same.
    InvalidateRect(GetDlgItem(win32_front.main_dialog, IDC_STATUS), nullptr, TRUE);
}
