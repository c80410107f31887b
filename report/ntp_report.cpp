// The texts of the engine's reports, in one place.
#include "report/ntp_report.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "report/text_format.h"

namespace {

// The status line.
constexpr const char *STATUS_COMPLETE = "Request Complete. Calculated local clock offset (%ld) secs (%d) milliseconds";
constexpr const char *STATUS_INVALID_REPLY = "Invalid Server Reply: (rc=%d): %s";
constexpr const char *STATUS_REFUSED = "ERROR: Velnar NTP ERROR (%s)";
constexpr const char *STATUS_REQUEST_FAILED = "Request Failed: (rc=%d): %s";
// After a completed request whose reply was authenticated.
constexpr const char *AUTHENTICATED = " (NTS)";
// What the engine knows more of a failure, after the code's text.
constexpr const char *WITH_DETAIL = "%s: %s";

// What the moment adds to an engine code's text: the kiss code, or how long
// a RATE back-off has left.
constexpr const char *WITH_KISS_CODE = "%s %s";
constexpr const char *WITH_SECONDS_LEFT = "%s, %ld s left";

// The details; %s is the line end.
constexpr const char *DETAILS = "T1 (Time request sent from client)  : %02d:%02d:%02d.%03d%s"
                                "T2 (Time request received by server): %02d:%02d:%02d.%03d%s"
                                "T3 (Time reply sent by server)      : %02d:%02d:%02d.%03d%s"
                                "T4 (Time reply received by client)  : %02d:%02d:%02d.%03d%s"
                                "Local Clock Offset Requred : %ld s %ld ms%s"
                                "%s%s";
// At most 55 characters for a delay under 10 s, so it fits the terminal
// demo's details box (and the Win32 one) whole.
constexpr const char *SERVER_LINE = "Delay %.6f s, stratum %u, reference %s";
constexpr const char *QUALITY_LINE = "Leap %s, root distance %.6f s";
// The reference id of stratum 2 and up over IPv6: a hash, in hex.
constexpr const char *REFERENCE_HASH = "0x%08lx";

constexpr const char *LEAP_TEXTS[] = {"none", "insert second 23:59:60 UTC", "delete second 23:59:59 UTC",
                                      "unsynchronised"};

constexpr const char *ISO8601 = "%04u-%02u-%02uT%02u:%02u:%02u.%09luZ";
constexpr const char *NTP_HEX = "%08lx.%08lx";

// Seconds from 1900-01-01 (NTP's epoch) to 1970-01-01 (the platform's).
constexpr int64_t NTP_TO_UNIX = 2208988800LL;
constexpr int64_t ERA = int64_t{1} << 32;

const NtpResult &or_empty(const NtpResult *result)
{
    static const NtpResult none{};
    return result != nullptr ? *result : none;
}

// The reference id of stratum 2 and up over IPv4: the upstream server's
// address, first byte first.
void dotted_quad(uint32_t id, char *buf, size_t size)
{
    text_format(buf, size, "%u.%u.%u.%u", static_cast<unsigned>(id >> 24), static_cast<unsigned>(id >> 16 & 0xFF),
                static_cast<unsigned>(id >> 8 & 0xFF), static_cast<unsigned>(id & 0xFF));
}

} // namespace

extern "C" void ntp_report_escape(const char *bytes, size_t length, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return;
    size_t used = 0;
    buf[0] = '\0';
    for (size_t i = 0; bytes != nullptr && i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        char piece[5];
        if (c == '\\')
            std::memcpy(piece, "\\\\", 3);
        else if (c >= 0x20 && c <= 0x7E)
            piece[0] = static_cast<char>(c), piece[1] = '\0';
        else
            std::snprintf(piece, sizeof piece, "\\x%02X", c);
        const size_t n = std::strlen(piece);
        // Whole pieces only: a cut \xNN would read as something else.
        if (used + n >= size)
            break;
        std::memcpy(buf + used, piece, n + 1);
        used += n;
    }
}

extern "C" void ntp_report_code_text(uint32_t code, char *buf, size_t size)
{
    const char bytes[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                           static_cast<char>(code)};
    size_t length = sizeof bytes;
    // RFC 5905: "left justified and zero padded to 32 bits".
    while (length > 0 && bytes[length - 1] == '\0')
        --length;
    ntp_report_escape(bytes, length, buf, size);
}

extern "C" void ntp_report_reference(const NtpResult *result, char *buf, size_t size)
{
    const NtpResult &r = or_empty(result);
    // Stratum 1 names its reference clock. Above it, over IPv4, the id is the
    // upstream server's address; over IPv6 it is the first four bytes of the
    // MD5 of that address (RFC 5905 section 7.3), which names the upstream
    // server but cannot be turned back into it: shown as the number it is.
    if (r.stratum <= 1)
        ntp_report_code_text(r.reference_id, buf, size);
    else if (std::strchr(r.server_address, ':') != nullptr)
        text_format(buf, size, REFERENCE_HASH, static_cast<unsigned long>(r.reference_id));
    else
        dotted_quad(r.reference_id, buf, size);
}

extern "C" const char *ntp_report_leap_text(uint8_t leap)
{
    return LEAP_TEXTS[leap & 3];
}

extern "C" void ntp_report_error_text(int32_t code, const NtpKissInfo *kiss, char *buf, size_t size)
{
    const char *text = ntp_error_text(code);
    const bool known = kiss != nullptr && kiss->kiss_code != 0;
    if (known && (code == NTP_ERR_KISS_OF_DEATH || code == NTP_ERR_KISS_DENIED)) {
        char letters[20];
        ntp_report_code_text(kiss->kiss_code, letters, sizeof letters);
        text_format(buf, size, WITH_KISS_CODE, text, letters);
    } else if (known && code == NTP_ERR_KISS_RATE) {
        text_format(buf, size, WITH_SECONDS_LEFT, text, static_cast<long>(kiss->seconds_left));
    } else {
        text_format(buf, size, "%s", text);
    }
}

namespace {

// A code's text as ntp_report_error_text gives it, then ": " and the detail
// (escaped: it may carry a server's words) when there is one.
void error_text_with_detail(int32_t code, const NtpKissInfo *kiss, const char *detail, char *buf, size_t size)
{
    char text[NTP_REPORT_LINE_SIZE];
    ntp_report_error_text(code, kiss, text, sizeof text);
    if (detail == nullptr || detail[0] == '\0') {
        text_format(buf, size, "%s", text);
        return;
    }
    char shown[NTP_REPORT_STATUS_SIZE];
    ntp_report_escape(detail, std::strlen(detail), shown, sizeof shown);
    text_format(buf, size, WITH_DETAIL, text, shown);
}

} // namespace

extern "C" int ntp_report_status_detail(int32_t status, intptr_t value, const NtpResult *result,
                                        const NtpKissInfo *kiss, const char *detail, char *buf, size_t size)
{
    char text[NTP_REPORT_STATUS_SIZE];
    switch (status) {
    case NTP_COMPLETE: {
        const NtpResult &r = or_empty(result);
        text_format(buf, size, STATUS_COMPLETE, static_cast<long>(r.offset_seconds), static_cast<int>(r.offset_ms));
        if (r.authenticated != 0 && buf != nullptr && size > std::strlen(buf))
            text_format(buf + std::strlen(buf), size - std::strlen(buf), "%s", AUTHENTICATED);
        return 1;
    }
    case NTP_INVALID_REPLY:
        error_text_with_detail(static_cast<int32_t>(value), kiss, detail, text, sizeof text);
        text_format(buf, size, STATUS_INVALID_REPLY, static_cast<int>(value), text);
        return 1;
    case NTP_NO_REPLY:
        // The engine's own text, which ntp_query_time's callers read too.
        error_text_with_detail(NTP_ERR_NO_REPLY, kiss, detail, buf, size);
        return 1;
    case NTP_REQUEST_FAILED:
        error_text_with_detail(static_cast<int32_t>(value), kiss, detail, text, sizeof text);
        text_format(buf, size, STATUS_REQUEST_FAILED, static_cast<int>(value), text);
        return 1;
    default:
        text_format(buf, size, "%s", "");
        return 0;
    }
}

extern "C" int ntp_report_status(int32_t status, intptr_t value, const NtpResult *result, const NtpKissInfo *kiss,
                                 char *buf, size_t size)
{
    return ntp_report_status_detail(status, value, result, kiss, nullptr, buf, size);
}

extern "C" void ntp_report_refusal_detail(int32_t code, const NtpKissInfo *kiss, const char *detail, char *buf,
                                          size_t size)
{
    char text[NTP_REPORT_STATUS_SIZE];
    error_text_with_detail(code, kiss, detail, text, sizeof text);
    text_format(buf, size, STATUS_REFUSED, text);
}

extern "C" void ntp_report_refusal(int32_t code, const NtpKissInfo *kiss, char *buf, size_t size)
{
    ntp_report_refusal_detail(code, kiss, nullptr, buf, size);
}

extern "C" void ntp_report_server_line(const NtpResult *result, char *buf, size_t size)
{
    const NtpResult &r = or_empty(result);
    char reference[NTP_REPORT_LINE_SIZE];
    ntp_report_reference(&r, reference, sizeof reference);
    text_format(buf, size, SERVER_LINE, r.delay, static_cast<unsigned>(r.stratum), reference);
}

extern "C" void ntp_report_quality_line(const NtpResult *result, char *buf, size_t size)
{
    const NtpResult &r = or_empty(result);
    text_format(buf, size, QUALITY_LINE, ntp_report_leap_text(r.leap), ntp_root_distance(&r));
}

extern "C" void ntp_report_details(const NtpResult *result, const char *line_end, char *buf, size_t size)
{
    const NtpResult &r = or_empty(result);
    const char *end = line_end != nullptr ? line_end : "";
    char server[NTP_REPORT_LINE_SIZE];
    ntp_report_server_line(&r, server, sizeof server);
    text_format(buf, size, DETAILS, text_hour(r.t1_time), text_minute(r.t1_time), text_second(r.t1_time),
                text_ms(r.t1_time), end, text_hour(r.t2_time), text_minute(r.t2_time), text_second(r.t2_time),
                text_ms(r.t2_time), end, text_hour(r.t3_time), text_minute(r.t3_time), text_second(r.t3_time),
                text_ms(r.t3_time), end, text_hour(r.t4_time), text_minute(r.t4_time), text_second(r.t4_time),
                text_ms(r.t4_time), end, static_cast<long>(r.offset_seconds), static_cast<long>(r.offset_ms), end,
                server, end);
}

extern "C" void ntp_report_iso8601(NtpTimestamp ts, const SYSTEMTIME *around, char *buf, size_t size)
{
    text_format(buf, size, "%s", "");
    if (ts == 0)
        return;
    const int64_t seconds = static_cast<int64_t>(ts >> 32) - NTP_TO_UNIX; // era 0
    int64_t unix_time = seconds;
    if (around != nullptr) {
        // The era whose instant lies nearest: within half an era (68 years).
        const int64_t ahead = plat_systemtime_to_time64(around) - seconds + ERA / 2;
        const int64_t eras = ahead / ERA - (ahead % ERA < 0 ? 1 : 0); // floor
        unix_time = seconds + eras * ERA;
    } else if ((ts >> 63) == 0) {
        // RFC 4330 section 3: with the top bit clear the time is after
        // 2036-02-07, in era 1.
        unix_time += ERA;
    }
    SYSTEMTIME st{};
    if (!plat_time64_to_systemtime(unix_time, &st))
        return;
    const auto nanoseconds = static_cast<unsigned long>(((ts & 0xFFFFFFFFu) * 1000000000u) >> 32);
    text_format(buf, size, ISO8601, unsigned{st.wYear}, unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wHour},
           unsigned{st.wMinute}, unsigned{st.wSecond}, nanoseconds);
}

extern "C" void ntp_report_ntp_hex(NtpTimestamp ts, char *buf, size_t size)
{
    text_format(buf, size, NTP_HEX, static_cast<unsigned long>(ts >> 32), static_cast<unsigned long>(ts & 0xFFFFFFFFu));
}
