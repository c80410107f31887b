/* The demo's resource and control ids, timer ids and box limits. Plain
 * defines only: the Win32 resource script includes this file too. */
#ifndef VELNAR_DEMO_IDS_H
#define VELNAR_DEMO_IDS_H

#define IDD_MAIN 101        /* the main dialog */
#define IDI_MAIN 103        /* the program's icon group */

/* Timers of the main window. */
#define ENGINE_TIMER_ID 1   /* the engine's one-shot reply timeout */
#define CLOCK_TIMER_ID 2    /* the clock display, every 1000 ms */
#define CLOCK_PERIOD_MS 1000

/* Controls of the main dialog, in no particular order. */
#define IDC_EXIT 1000
#define IDC_ABOUT_TEXT 1001
#define IDC_SERVER_NAME 1002
#define IDC_GET_TIME 1003
#define IDC_IP_ADDRESS 1004     /* no control has it; the settings ask for it */
#define IDC_SOURCE_PORT 1007
#define IDC_EXTRA_TEXT1 1009    /* no control has it; the settings ask for it */
#define IDC_EXTRA_TEXT2 1010    /* no control has it; the settings ask for it */
#define IDC_STATUS 1014
#define IDC_ABORT 1015
#define IDC_BUY 1016
#define IDC_PRODUCT_INFO 1017
#define IDC_SYNC_PC 1020
#define IDC_LOCAL_TIME 1021
#define IDC_DETAILS 1023
#define IDC_DELTA_SECS 1025
#define IDC_DELTA_MS 1026
#define IDC_FORCE_FORWARD 1027
#define IDC_FORCE_BACK 1028
#define IDC_NTS 1030            /* "Authenticated (NTS)": the terminal front's; the Win32 dialog has none */

/* How many characters a person can type into a box. */
#define SERVER_NAME_LIMIT 79
#define SOURCE_PORT_LIMIT 4

#endif
