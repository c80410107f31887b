// The demo's state and commands, the engine's timer and report services, and
// the display of a report.
//
// Threads. The front's user-interface thread runs everything here but two
// entries: on_ntp_complete runs on the socket layer's data thread for a reply
// (and on the user-interface thread, inside ntp_timeout, for no reply), and
// host_stop_timer runs on the data thread when a reply ends a request. Both
// touch only atomics and the report slot, and wait for nobody.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demo/core/demo_core.h"
#include "demo/core/demo_internal.h"
#include "demo/core/demo_texts.h"
#include "report/ntp_report.h"

namespace {

// The life of one request, as GET TIME, the report and ABORT move it.
// "request_in_progress" is anything but Idle.
enum class RequestPhase : int32_t {
    Idle,     // GET TIME starts a request
    Running,  // the engine has it; exactly one report will come, unless aborted
    Reported, // the report is in `report`, posted to the front, not yet shown
};

// A report as the engine gave it, copied: the engine's result record is
// reused by its next request.
struct PostedReport {
    int32_t status;
    intptr_t code;
    NtpResult result;
    NtpKissInfo kiss; // the kiss that ended the request, if one did
    char detail[NTP_ERROR_DETAIL_SIZE]; // what more the engine knows of a failure
};

// Buffer sizes of the texts the dialog shows.
constexpr size_t STATUS_TEXT_SIZE = NTP_REPORT_STATUS_SIZE;
constexpr size_t DETAILS_TEXT_SIZE = NTP_REPORT_DETAILS_SIZE;
constexpr size_t CLOCK_TEXT_SIZE = 80;
constexpr int32_t PORT_TEXT_SIZE = SOURCE_PORT_LIMIT + 1;

struct DemoState {
    DemoFront front;
    NtpHostCallbacks host_callbacks;
    std::atomic<uint32_t> status_colour;
    std::atomic<RequestPhase> request_phase;
    NtpRequest time_request;
    // The certificates an NTS request trusts; "": the system's trust store.
    char ca_file[sizeof NtpRequest{}.ca_file];
    // Written by on_ntp_complete before request_phase becomes Reported, read
    // by demo_deliver_report after it has seen Reported. No second report can
    // come before that: GET TIME waits for Idle.
    PostedReport report;

    // The engine's one-shot timer. armed_timer holds the id of the timer that
    // may still end the request; host_stop_timer (data thread) and
    // demo_engine_timer_expired (user-interface thread) both take it with one
    // atomic step, so exactly one of them wins, and a timer whose stop won
    // never reaches ntp_timeout, which cannot tell one request's timer from
    // the next one's.
    std::atomic<int32_t> armed_timer;
    std::atomic<NtpTimerHandler> timer_handler;
    int32_t last_timer_id;
};

DemoState state;

// Stand-ins for members a front left null: no such control or service.
void no_set_text(int32_t, const char *) {}
void no_get_text(int32_t, char *, int32_t) {}
uint32_t no_get_number(int32_t, int32_t *translated)
{
    *translated = 0;
    return 0;
}
int32_t no_is_checked(int32_t) { return 0; }
void no_set_status_colour(uint32_t) {}
void no_open_page(const char *) {}
int32_t no_start_timer(uint32_t) { return 0; }
void no_post_report() {}
void no_close() {}

DemoFront complete_front(const DemoFront *given)
{
    DemoFront f = given != nullptr ? *given : DemoFront{};
    if (f.set_text == nullptr) f.set_text = no_set_text;
    if (f.get_text == nullptr) f.get_text = no_get_text;
    if (f.get_number == nullptr) f.get_number = no_get_number;
    if (f.is_checked == nullptr) f.is_checked = no_is_checked;
    if (f.set_status_colour == nullptr) f.set_status_colour = no_set_status_colour;
    if (f.open_page == nullptr) f.open_page = no_open_page;
    if (f.start_timer == nullptr) f.start_timer = no_start_timer;
    if (f.post_report == nullptr) f.post_report = no_post_report;
    if (f.close == nullptr) f.close = no_close;
    return f;
}

void start_request()
{
    if (state.request_phase.load() != RequestPhase::Idle)
        return;
    read_text(IDC_SERVER_NAME, state.time_request.server_name, sizeof state.time_request.server_name);
    char port_text[PORT_TEXT_SIZE];
    read_text(IDC_SOURCE_PORT, port_text, sizeof port_text);
    // At most four characters: atoi cannot overflow.
    state.time_request.local_port = static_cast<uint16_t>(std::atoi(port_text));
    // Authenticated or not at all: a build without NTS refuses the request.
    state.time_request.nts = state.front.is_checked(IDC_NTS) ? 1 : 0;
    std::memcpy(state.time_request.ca_file, state.ca_file, sizeof state.time_request.ca_file);

    show_status(STATUS_COLOUR_BLACK, text_in_progress());
    state.front.set_text(IDC_DETAILS, "");

    // Running before the engine has the request: its report may come on the
    // data thread before ntp_request_time returns.
    state.request_phase.store(RequestPhase::Running);
    const int32_t rc = ntp_request_time(&state.time_request);
    if (rc != NTP_SUCCESS) {
        // A refused request is never reported.
        state.request_phase.store(RequestPhase::Idle);
        // A Kiss-o'-Death refusal says which code, or how long is left.
        NtpKissInfo kiss{};
        ntp_last_kiss(&kiss);
        char detail[NTP_ERROR_DETAIL_SIZE];
        ntp_last_error_detail(detail, sizeof detail);
        char text[STATUS_TEXT_SIZE];
        ntp_report_refusal_detail(rc, &kiss, detail, text, sizeof text);
        show_status(STATUS_COLOUR_ORANGE_RED, text);
    }
}

void abort_request()
{
    // Idle: nothing to abort. Reported: the report is on its way and is shown.
    if (state.request_phase.load() != RequestPhase::Running)
        return;
    // NTP_ERR_IN_PROGRESS: the engine is reporting this request right now.
    if (ntp_abort() != NTP_SUCCESS)
        return;
    // NTP_SUCCESS also when the report had already been handed over; it was
    // posted before the engine let go of the request, so the phase tells.
    RequestPhase expected = RequestPhase::Running;
    if (!state.request_phase.compare_exchange_strong(expected, RequestPhase::Idle))
        return;
    show_status(STATUS_COLOUR_BLACK, text_aborted());
}

void force_from_boxes(bool back)
{
    // Empty boxes count as 0: the translation flag is not looked at.
    int32_t translated = 0;
    const uint32_t seconds = read_number(IDC_DELTA_SECS, &translated);
    const uint32_t ms = read_number(IDC_DELTA_MS, &translated);
    const int64_t sign = back ? -1 : 1;
    force_time(sign * seconds, sign * ms);
}

// An offset of 2^31 s or more either way reaches us saturated: its true value
// is unknown, so it cannot be applied.
bool offset_saturated(const NtpResult &r) { return r.offset_seconds == INT32_MAX || r.offset_seconds == INT32_MIN; }

void show_completed(const NtpResult &r)
{
    char status[STATUS_TEXT_SIZE];
    ntp_report_status(NTP_COMPLETE, 0, &r, nullptr, status, sizeof status);

    // The box is asked only when there is something to correct.
    bool adjusted = false;
    ClockShift shift;
    if ((r.offset_seconds != 0 || r.offset_ms != 0) && state.front.is_checked(IDC_SYNC_PC)) {
        if (offset_saturated(r)) {
            std::snprintf(status, sizeof status, "%s", text_offset_too_large());
        } else {
            const ShiftOutcome outcome = shift_clock(r.offset_seconds, r.offset_ms, &shift);
            adjusted = outcome == ShiftOutcome::Set;
            // A refusal is no adjustment: the clock keeps its wrong time,
            // and the status line says so in place of the offset.
            if (!adjusted)
                format_not_shifted(outcome, shift.error, status, sizeof status);
        }
    }
    show_status(STATUS_COLOUR_DARK_GREEN, status);

    char details[DETAILS_TEXT_SIZE];
    ntp_report_details(&r, "\r\n", details, sizeof details);
    if (adjusted)
        append_before_adjust(shift.now, shift.set, details, sizeof details);
    state.front.set_text(IDC_DETAILS, details);
}

void show_report(const PostedReport &report)
{
    if (report.status == NTP_COMPLETE) {
        show_completed(report.result);
        return;
    }
    char status[STATUS_TEXT_SIZE];
    // A kiss is an invalid reply too, in the same colour, and so is a
    // request that failed before its reply (NTS key establishment).
    if (ntp_report_status_detail(report.status, report.code, nullptr, &report.kiss, report.detail, status,
                                 sizeof status))
        show_status(STATUS_COLOUR_ORANGE_RED, status);
}

} // namespace

const DemoFront &demo_front() { return state.front; }

void read_text(int32_t id, char *buf, int32_t size)
{
    if (buf == nullptr || size <= 0)
        return;
    std::memset(buf, 0, static_cast<size_t>(size));
    state.front.get_text(id, buf, size);
    buf[size - 1] = '\0';
}

uint32_t read_number(int32_t id, int32_t *translated)
{
    *translated = 0;
    const uint32_t value = state.front.get_number(id, translated);
    return *translated ? value : 0;
}

void show_status(uint32_t colour, const char *text)
{
    // The colour first: a front may draw the text as soon as it has it.
    state.status_colour.store(colour);
    state.front.set_status_colour(colour);
    state.front.set_text(IDC_STATUS, text);
}

void show_status_text(const char *text) { state.front.set_text(IDC_STATUS, text); }

extern "C" void demo_startup(const DemoFront *front)
{
    state.front = complete_front(front);
    state.host_callbacks = NtpHostCallbacks{host_start_timer, host_stop_timer, on_ntp_complete};
    state.status_colour.store(STATUS_COLOUR_BLACK);
    state.request_phase.store(RequestPhase::Idle);
    state.time_request = NtpRequest{};
    state.ca_file[0] = '\0';
    state.report = PostedReport{};
    state.armed_timer.store(0);
    state.timer_handler.store(nullptr);
    state.last_timer_id = 0;
    settings_reset();
    load_settings();
}

extern "C" void demo_init_dialog(void)
{
    char port[16];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(settings_display_port()));
    state.front.set_text(IDC_SOURCE_PORT, port);
    state.front.set_text(IDC_SERVER_NAME, settings_display_server_name());
    state.front.set_text(IDC_ABOUT_TEXT, demo_about_text());
    demo_clock_tick();
    state.front.set_text(IDC_DELTA_SECS, "0");
    state.front.set_text(IDC_DELTA_MS, "0");
}

extern "C" int32_t demo_start_engine(char *failure_text, size_t size)
{
    const int32_t rc = ntp_init(&state.host_callbacks);
    if (rc != NTP_SUCCESS)
        format_init_failure(rc, failure_text, size);
    return rc;
}

extern "C" void demo_command(int32_t id)
{
    switch (id) {
    case IDC_EXIT:
        state.front.close();
        break;
    case IDC_GET_TIME:
        start_request();
        break;
    case IDC_ABORT:
        abort_request();
        break;
    case IDC_BUY:
        state.front.open_page(BUY_PAGE_ADDRESS);
        break;
    case IDC_PRODUCT_INFO:
        state.front.open_page(PRODUCT_PAGE_ADDRESS);
        break;
    case IDC_FORCE_FORWARD:
        force_from_boxes(false);
        break;
    case IDC_FORCE_BACK:
        force_from_boxes(true);
        break;
    default:
        break;
    }
}

extern "C" void demo_clock_tick(void)
{
    SYSTEMTIME local{};
    plat_get_local_time(&local);
    char text[CLOCK_TEXT_SIZE];
    demo_format_clock(&local, text, sizeof text);
    state.front.set_text(IDC_LOCAL_TIME, text);
}

extern "C" int32_t host_start_timer(int32_t seconds, NtpTimerHandler handler)
{
    // Not positive, or more milliseconds than a 32-bit timer holds: refused,
    // and the engine fails the request with "Timer allocation failed".
    if (handler == nullptr || seconds <= 0 || static_cast<int64_t>(seconds) * 1000 > UINT32_MAX)
        return 0;
    const int32_t id = state.last_timer_id == INT32_MAX ? 1 : state.last_timer_id + 1;
    state.last_timer_id = id;
    state.timer_handler.store(handler);
    state.armed_timer.store(id);
    if (!state.front.start_timer(static_cast<uint32_t>(seconds) * 1000u)) {
        int32_t expected = id;
        state.armed_timer.compare_exchange_strong(expected, 0);
        return 0;
    }
    return id;
}

extern "C" int32_t host_stop_timer(int32_t timer_id)
{
    // Only the timer named: a late stop of an earlier request's timer leaves
    // the current one running.
    int32_t expected = timer_id;
    return timer_id != 0 && state.armed_timer.compare_exchange_strong(expected, 0) ? 1 : 0;
}

extern "C" void demo_engine_timer_expired(void)
{
    if (state.armed_timer.exchange(0) == 0)
        return; // stopped, or already run out
    NtpTimerHandler handler = state.timer_handler.load();
    if (handler != nullptr)
        handler();
}

extern "C" int32_t on_ntp_complete(int32_t, int32_t status, intptr_t value, intptr_t)
{
    if (status != NTP_COMPLETE && status != NTP_INVALID_REPLY && status != NTP_NO_REPLY &&
        status != NTP_REQUEST_FAILED)
        return 0;
    PostedReport &report = state.report;
    report.status = status;
    report.code = status == NTP_COMPLETE ? 0 : value;
    report.result = NtpResult{};
    report.kiss = NtpKissInfo{};
    report.detail[0] = '\0';
    if (status == NTP_COMPLETE && value != 0)
        report.result = *reinterpret_cast<const NtpResult *>(value);
    // Taken now: the engine forgets them at the next request.
    if (status != NTP_COMPLETE) {
        ntp_last_kiss(&report.kiss);
        ntp_last_error_detail(report.detail, sizeof report.detail);
    }
    state.request_phase.store(RequestPhase::Reported);
    state.front.post_report();
    return 0;
}

extern "C" void demo_deliver_report(void)
{
    if (state.request_phase.load() != RequestPhase::Reported)
        return;
    const PostedReport report = state.report;
    state.request_phase.store(RequestPhase::Idle);
    show_report(report);
}

extern "C" void demo_shutdown(void)
{
    ntp_shutdown();
    save_settings();
}

extern "C" uint32_t demo_status_colour(void) { return state.status_colour.load(); }

extern "C" int32_t demo_request_in_progress(void)
{
    return state.request_phase.load() != RequestPhase::Idle ? 1 : 0;
}

extern "C" const NtpRequest *demo_time_request(void) { return &state.time_request; }

extern "C" void demo_set_ca_file(const char *path)
{
    std::snprintf(state.ca_file, sizeof state.ca_file, "%s", path != nullptr ? path : "");
}

extern "C" uint32_t demo_parse_number(const char *text, int32_t *translated)
{
    int32_t ignored = 0;
    if (translated == nullptr)
        translated = &ignored;
    *translated = 0;
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    uint64_t value = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return 0;
        ++p;
    }
    if (p == digits)
        return 0;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '\0')
        return 0;
    *translated = 1;
    return static_cast<uint32_t>(value);
}
