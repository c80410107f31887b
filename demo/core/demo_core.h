/* The demo's behaviour, written once for every front (the Win32 dialog, the
 * terminal program). The core decides everything: what a command does, what
 * the status line and the details say and in which colour, when the clock is
 * set, what is stored. A front only moves text between its widgets and the
 * core, by control id (demo_ids.h), and serves the few requests of DemoFront.
 *
 * Threads. Everything here runs on the front's user-interface thread, except
 * where a comment says otherwise. The engine reports on the socket layer's
 * data thread; the core copies the report and asks the front to post a
 * wake-up (DemoFront.post_report), and shows it when the front then calls
 * demo_deliver_report on its own thread. Nothing ever waits for the
 * user-interface thread, so demo_shutdown cannot deadlock with a report in
 * flight.
 *
 * A front's life:
 *   demo_startup(&front)        loads the settings; before the window exists
 *   ... create the window or screen ...
 *   demo_init_dialog()          fills the boxes, the about text and the clock
 *   demo_start_engine(...)      0, or show the text it gives and end
 *   loop:
 *     a button or menu key      demo_command(id)
 *     the 1000 ms clock timer   demo_clock_tick()
 *     the engine timer ran out  demo_engine_timer_expired()
 *     the posted wake-up        demo_deliver_report()
 *   after DemoFront.close, while the widgets still hold their texts:
 *     demo_shutdown()           stops the engine, then saves the settings */
#ifndef VELNAR_DEMO_CORE_H
#define VELNAR_DEMO_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "demo/core/demo_ids.h"
#include "ntp/ntp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Colours of the status line, 0x00BBGGRR. */
#define STATUS_COLOUR_BLACK 0x000000u      /* a request is being started, or was aborted */
#define STATUS_COLOUR_ORANGE_RED 0x0033FFu /* refused, invalid reply, no reply, failed (NTS) */
#define STATUS_COLOUR_DARK_GREEN 0x006600u /* a request completed */

/* The maker's pages, opened by IDC_BUY and IDC_PRODUCT_INFO. */
#define MAKER_SITE "https://www.brenmoor.example"
#define BUY_PAGE_ADDRESS MAKER_SITE "/velnar_ntp_buy.htm"
#define PRODUCT_PAGE_ADDRESS MAKER_SITE "/velnar_ntp_details.htm"
#define MAKER_EMAIL "support@brenmoor.example"

/* What the core asks of a front. Every member may be left null, in which case
 * the core behaves as if the front had no such control or service; a real
 * front fills them all. */
typedef struct DemoFront {
    /* Show text in control id (1001, 1002, 1007, 1014, 1021, 1023, 1025,
     * 1026). Multi-line texts: IDC_LOCAL_TIME and IDC_ABOUT_TEXT break lines
     * with "\n", IDC_DETAILS with "\r\n". */
    void (*set_text)(int32_t id, const char *text);
    /* Copy control id's text into buf, as GetDlgItemTextA does: at most
     * size - 1 characters, cut, then a terminating zero. An id that names no
     * control gives "". (The core zeroes buf first and terminates it after,
     * whatever the front does.) */
    void (*get_text)(int32_t id, char *buf, int32_t size);
    /* The unsigned number in box id, as GetDlgItemInt(..., FALSE) reads it:
     * *translated is set to 1 and the number returned, or *translated is 0 and
     * 0 returned when the box holds no number (an empty box among them). A
     * front that keeps plain text can use demo_parse_number. */
    uint32_t (*get_number)(int32_t id, int32_t *translated);
    /* Non-zero when the check box id (IDC_SYNC_PC, IDC_NTS) is ticked; 0 for
     * a box the front does not have (the Win32 dialog has no IDC_NTS). */
    int32_t (*is_checked)(int32_t id);
    /* From now on draw the status line (IDC_STATUS) in colour, 0x00BBGGRR;
     * its new text follows at once through set_text. demo_status_colour()
     * gives the same value whenever the front repaints. */
    void (*set_status_colour)(uint32_t colour);
    /* Open a web page; plat_open_web_page does it. Nothing is reported. */
    void (*open_page)(const char *address);
    /* Arm the engine's one-shot timer: after ms milliseconds call
     * demo_engine_timer_expired on the user-interface thread, once. Arming
     * replaces a timer still pending (Win32: SetTimer with ENGINE_TIMER_ID).
     * Returns non-zero when armed, 0 when no timer could be started. The core
     * never asks to stop it: a timer the engine no longer wants still runs out
     * and demo_engine_timer_expired then does nothing. */
    int32_t (*start_timer)(uint32_t ms);
    /* Called on any thread, the data thread among them: make the
     * user-interface thread call demo_deliver_report soon (PostMessage, a byte
     * into the event loop's pipe). Must return at once, never waiting for the
     * user-interface thread. */
    void (*post_report)(void);
    /* Exit was pressed: end the program as closing its window does. */
    void (*close)(void);
} DemoFront;

/* Resets the core to the program's start (status black, no request, the
 * settings' start values), keeps a copy of *front, and loads the settings:
 * the boxes that demo_init_dialog fills show what was saved at the last exit,
 * or port 1000 and "pool.ntp.org" at the first start. */
void demo_startup(const DemoFront *front);

/* What the dialog shows when it opens: the port and the server name from the
 * settings, the about text, the clock, and "0" in both shift boxes. The box
 * limits (SERVER_NAME_LIMIT, SOURCE_PORT_LIMIT) are the front's to set. */
void demo_init_dialog(void);

/* The certificates an NTS request (IDC_NTS ticked) trusts: a PEM file, or
 * NULL or "" for the system's trust store (the start value). Cut at 255
 * characters. A front sets it from its command line; it is not stored. */
void demo_set_ca_file(const char *path);

/* Starts the engine with the core's timer and report services. Returns
 * NTP_SUCCESS, or the engine's code with failure_text (if given) set to
 * "Velnar NTP Initialisation failure code [%d]"; the front shows that text and
 * ends. */
int32_t demo_start_engine(char *failure_text, size_t size);

/* A command: the id of the button pressed (WM_COMMAND's low word). Ids that
 * are not buttons (edit notifications, the check box) do nothing. */
void demo_command(int32_t id);

/* Shows the local time in IDC_LOCAL_TIME: "HH:MM:SS\nDD Mon YYYY". */
void demo_clock_tick(void);

/* The engine's timer armed through DemoFront.start_timer has run out. */
void demo_engine_timer_expired(void);

/* Shows the report that DemoFront.post_report announced. Spare calls (a
 * wake-up with nothing posted) do nothing. */
void demo_deliver_report(void);

/* Stops the engine (an outstanding request is dropped without a report),
 * then saves the settings from the boxes, which must still hold their
 * texts. */
void demo_shutdown(void);

/* The status line's colour, 0x00BBGGRR. Any thread. */
uint32_t demo_status_colour(void);

/* Non-zero from GET TIME's start of a request until its report has been
 * shown (or it was aborted). Any thread. */
int32_t demo_request_in_progress(void);

/* The unsigned decimal number in text, read as GetDlgItemInt(..., FALSE)
 * reads a box: blanks around it allowed, nothing else; more than 32 bits or
 * no digits at all give 0 with *translated 0. */
uint32_t demo_parse_number(const char *text, int32_t *translated);

/* The operations behind the commands and services, for tests. A front never
 * needs them. */
void load_settings(void);
void save_settings(void);
/* The engine's on_complete: copies the report and asks the front to post it.
 * Called by the engine on the data thread or in ntp_timeout. */
int32_t on_ntp_complete(int32_t context, int32_t status, intptr_t value, intptr_t reserved);
/* Shifts the clock by seconds and milliseconds (both negative to go back) and
 * says before and after, or why not, on the status line; the colour stays.
 * 64 bits wide, so the largest number a box holds goes back as far as it
 * says (and is refused as out of range), never wrapping round. */
void force_time(int64_t seconds, int64_t ms);
/* The engine's timer services. */
int32_t host_start_timer(int32_t seconds, NtpTimerHandler handler);
int32_t host_stop_timer(int32_t timer_id);
/* "Jan" .. "Dec" for 0 .. 11; "" for anything else. */
const char *month_abbreviation(int32_t index);
/* The request GET TIME last handed to the engine. */
const NtpRequest *demo_time_request(void);

#ifdef __cplusplus
}
#endif

#endif
