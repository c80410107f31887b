// The Win32 front of the demo: what its two halves, the main window
// (main_window.cpp) and the main dialog (main_dialog.cpp), share.
#ifndef VELNAR_DEMO_WIN32_FRONT_H
#define VELNAR_DEMO_WIN32_FRONT_H

#include <windows.h>

#include <cstdint>

// The front's state, written on the GUI thread only.
struct Win32Front {
    HINSTANCE app_instance;
    HWND main_window;
    HWND main_dialog;
    HBRUSH white_brush; // the background of the about text, the clock, the details and the status line
    HFONT details_font; // the details box's fixed-width font
};

extern Win32Front win32_front;

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void CALLBACK clock_timer_proc(HWND window, UINT message, UINT_PTR id, DWORD time);

// The dialog's part of what the core asks of a front (DemoFront).
void dialog_set_text(int32_t id, const char *text);
void dialog_get_text(int32_t id, char *buf, int32_t size);
uint32_t dialog_get_number(int32_t id, int32_t *translated);
int32_t dialog_is_checked(int32_t id);
void dialog_set_status_colour(uint32_t colour);

#endif
