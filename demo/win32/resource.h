/* Resource and control ids of the demo program. Plain #defines, so the
 * resource compiler reads this file as well as the compiler does. */
#ifndef VELNAR_DEMO_WIN32_RESOURCE_H
#define VELNAR_DEMO_WIN32_RESOURCE_H

#define IDD_MAIN 101
#define IDI_CLOCK 103

#define IDC_EXIT 1000
#define IDC_ABOUT_TEXT 1001
#define IDC_SERVER_NAME 1002
#define IDC_GET_TIME 1003
#define IDC_SOURCE_PORT 1007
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

#endif
