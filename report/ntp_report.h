/* Velnar NTP report texts: what a host shows of the engine's reports, spelled
 * once for every program on the engine (the demo's fronts, ntp-query): the
 * status line of a report or a refused request, the details of a completed
 * request, and the server's own words (its reference and kiss codes) made
 * safe to show.
 *
 * Text from the server is data, never commands: a reference id or a kiss code
 * is shown only as printable ASCII, every other byte written as \xNN and the
 * backslash as \\, so a server cannot send escape sequences to a terminal,
 * control characters to a window or a quote into JSON.
 *
 * Every function that writes text writes at most size bytes, always
 * terminated, cutting the text if it must; a null buffer or a size of 0
 * writes nothing. All are pure (no state, any thread). */
#ifndef VELNAR_NTP_REPORT_H
#define VELNAR_NTP_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "ntp/ntp.h"
#include "platform/systemtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer sizes that hold every text below whole (a status line with a
 * detail may be cut at NTP_REPORT_STATUS_SIZE). */
#define NTP_REPORT_STATUS_SIZE 200
#define NTP_REPORT_DETAILS_SIZE 1024
#define NTP_REPORT_LINE_SIZE 128

/* The status line of an engine report, as on_complete gave it:
 *   NTP_COMPLETE        "Request Complete. Calculated local clock offset (%ld) secs (%d) milliseconds",
 *                       followed by " (NTS)" when result->authenticated is set
 *   NTP_INVALID_REPLY   "Invalid Server Reply: (rc=%d): %s" with ntp_report_error_text
 *   NTP_NO_REPLY        ntp_error_text(NTP_ERR_NO_REPLY): "No reply from NTP server"
 *   NTP_REQUEST_FAILED  "Request Failed: (rc=%d): %s" with ntp_report_error_text, as in
 *                       "Request Failed: (rc=25): NTS server certificate not trusted"
 * value is on_complete's value (the code for NTP_INVALID_REPLY and
 * NTP_REQUEST_FAILED); result the copy of the completed request's result;
 * kiss what ntp_last_kiss gave with the report (NULL: the kiss texts without
 * their code). Returns 1, or 0 with "" for any other status. */
int ntp_report_status(int32_t status, intptr_t value, const NtpResult *result, const NtpKissInfo *kiss, char *buf,
                      size_t size);

/* As ntp_report_status, with what ntp_last_error_detail gave with the report
 * after the code's text, escaped as ntp_report_escape does (NULL or "": none):
 *   "Request Failed: (rc=25): NTS server certificate not trusted: hostname mismatch"
 *   "No reply from NTP server: the server refused the cookie (NTS NAK); ..." */
int ntp_report_status_detail(int32_t status, intptr_t value, const NtpResult *result, const NtpKissInfo *kiss,
                             const char *detail, char *buf, size_t size);

/* "ERROR: Velnar NTP ERROR (%s)" with ntp_report_error_text: the status line
 * of a request that ntp_request_time refused. */
void ntp_report_refusal(int32_t code, const NtpKissInfo *kiss, char *buf, size_t size);

/* As ntp_report_refusal, with the detail after the code's text:
 *   "ERROR: Velnar NTP ERROR (NTS CA file could not be read: ...)" */
void ntp_report_refusal_detail(int32_t code, const NtpKissInfo *kiss, const char *detail, char *buf, size_t size);

/* ntp_error_text of code, completed from kiss where the code has a part that
 * only the moment knows (kiss NULL, or without a code: the plain text):
 *   NTP_ERR_KISS_OF_DEATH  "Server refused: kiss code DENY"
 *   NTP_ERR_KISS_DENIED    "Request not sent: server refused with kiss code RSTR"
 *   NTP_ERR_KISS_RATE      "Request not sent: server sent kiss code RATE, 64 s left" */
void ntp_report_error_text(int32_t code, const NtpKissInfo *kiss, char *buf, size_t size);

/* The details of a completed request: six lines, each ended by line_end
 * ("\r\n" in a Win32 edit box, "\n" on a terminal):
 *   T1 (Time request sent from client)  : HH:MM:SS.mmm
 *   T2 (Time request received by server): HH:MM:SS.mmm
 *   T3 (Time reply sent by server)      : HH:MM:SS.mmm
 *   T4 (Time reply received by client)  : HH:MM:SS.mmm
 *   Local Clock Offset Requred : %ld s %ld ms
 *   ntp_report_server_line */
void ntp_report_details(const NtpResult *result, const char *line_end, char *buf, size_t size);

/* "Delay 0.000123 s, stratum 2, reference 192.0.2.1": the round-trip delay,
 * the stratum and ntp_report_reference, without a line end. */
void ntp_report_server_line(const NtpResult *result, char *buf, size_t size);

/* "Leap none, root distance 0.000123 s": ntp_report_leap_text and
 * ntp_root_distance, without a line end. */
void ntp_report_quality_line(const NtpResult *result, char *buf, size_t size);

/* The reference id as text: for stratum 1 its letters (ntp_report_code_text);
 * for stratum 2 and up over IPv4 the dotted quad of the server's own server,
 * over IPv6 (result->server_address is an IPv6 address) the hash of that
 * server's address that RFC 5905 puts there, as eight hex digits:
 * "0x1a2b3c4d". */
void ntp_report_reference(const NtpResult *result, char *buf, size_t size);

/* Four bytes of a code (a kiss code, a reference id of stratum 1; the first
 * in the top 8 bits) as text: the zero bytes that pad it at the end dropped,
 * the rest escaped as ntp_report_escape does. At most 16 characters. */
void ntp_report_code_text(uint32_t code, char *buf, size_t size);

/* length bytes as printable ASCII: 0x20..0x7E as they are, but the backslash
 * as \\ and every other byte as \xNN (two capital hex digits). */
void ntp_report_escape(const char *bytes, size_t length, char *buf, size_t size);

/* "none", "insert second 23:59:60 UTC", "delete second 23:59:59 UTC", or
 * "unsynchronised" for 3; static texts. */
const char *ntp_report_leap_text(uint8_t leap);

/* An NTP timestamp as ISO 8601 UTC with nanoseconds,
 * "2024-05-17T12:00:00.250000000Z". NTP seconds wrap every 136 years: the
 * era is the one that puts the time nearest to `around` (a UTC calendar time,
 * such as the request's t1_time), within 1970..3000. Writes "" for a
 * timestamp of 0 (a time never set) or one outside that range. */
void ntp_report_iso8601(NtpTimestamp ts, const SYSTEMTIME *around, char *buf, size_t size);

/* An NTP timestamp as its two 32-bit halves in hex, as ntpq shows them:
 * "e9f1c2a0.40000000". */
void ntp_report_ntp_hex(NtpTimestamp ts, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
