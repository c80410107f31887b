// The Win32 front of the demo: what its two halves, the main window
// (main_window.cpp) and the main dialog (main_dialog.cpp), share.
#ifndef VELNAR_DEMO_WIN32_FRONT_H
#define VELNAR_DEMO_WIN32_FRONT_H

#include <windows.h>

#include "ntp/ntp.h"

// Both timers belong to the main window; at most one engine timer is pending.
constexpr UINT_PTR ENGINE_TIMER_ID = 1;
constexpr UINT_PTR CLOCK_TIMER_ID = 2;
constexpr UINT CLOCK_PERIOD_MS = 1000;

// The front's state. Written on the GUI thread only.
struct Win32Front {
    HINSTANCE app_instance;
    HWND main_window;
    HWND main_dialog;
    HBRUSH white_brush;   // the white of the about text, the clock, the details and the status line
    HFONT details_font;   // the details box's fixed-width font
    NtpTimerHandler engine_timer_handler;
    NtpHostCallbacks host_callbacks;
};

extern Win32Front win32_front;

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
void CALLBACK clock_timer_proc(HWND window, UINT message, UINT_PTR id, DWORD time);

#endif
