// NTS key establishment (RFC 8915 section 4) as a state machine over the TLS
// session and the record decoder. It knows no socket: the transport reports
// its connection, the bytes it read and the peer's close, and sends what
// nts_ke_output gives. Phases:
//
//   Connecting --connected--> Handshake --TLS done, request sent--> Response
//   Response --End of Message, keys exported--> Done
//   any phase --failure, or the peer's close before the end--> Failed
#include "nts/nts_openssl.h"

#include <cstdio>
#include <cstring>

#include "nts/nts.h"

namespace {

int32_t fail(NtsKeSession *s, int32_t code, const char *reason)
{
    s->phase = NtsKePhase::Failed;
    s->status = code;
    if (reason != nullptr)
        std::snprintf(s->reason, sizeof s->reason, "%s", reason);
    return code;
}

// RFC 8915 section 4.1.3.
const char *server_error_name(uint16_t code)
{
    switch (code) {
    case 0: return "unrecognized critical record";
    case 1: return "bad request";
    case 2: return "internal server error";
    default: return "unknown error";
    }
}

// A code's text as a failure's reason, which says NTS already.
const char *without_prefix(const char *text)
{
    constexpr char prefix[] = "NTS: ";
    return std::strncmp(text, prefix, sizeof prefix - 1) == 0 ? text + sizeof prefix - 1 : text;
}

// The response's records as they arrive, read out of the TLS session.
int32_t read_response(NtsKeSession *s)
{
    uint8_t buffer[1024];
    for (;;) {
        int32_t got = 0;
        const int32_t read = nts_tls_read(s->tls, buffer, sizeof buffer, &got);
        if (read == NTS_PENDING)
            return NTS_PENDING;
        if (read == NTS_ERR_KE_TRUNCATED)
            return fail(s, read, "the server closed TLS before End of Message");
        if (read != NTS_OK)
            return fail(s, read, nts_tls_reason(s->tls));
        const int32_t decoded = nts_ke_decode(&s->decoder, buffer, got, nullptr);
        if (decoded == NTS_PENDING)
            continue;
        if (decoded != NTS_OK) {
            char reason[NTS_REASON_SIZE];
            const uint16_t code = s->decoder.result.server_code;
            if (decoded == NTS_ERR_KE_SERVER_ERROR)
                std::snprintf(reason, sizeof reason, "error code %u (%s)", code, server_error_name(code));
            else if (decoded == NTS_ERR_KE_WARNING)
                std::snprintf(reason, sizeof reason, "warning code %u", code);
            else if (decoded == NTS_ERR_KE_UNKNOWN_CRITICAL)
                std::snprintf(reason, sizeof reason, "unknown critical record (type %u)", s->decoder.type);
            else
                std::snprintf(reason, sizeof reason, "%s", without_prefix(nts_error_text(decoded)));
            return fail(s, decoded, reason);
        }
        // RFC 8915 section 4: keys come from this TLS session only once the
        // response has said which protocol and algorithm they are for.
        const int32_t exported = nts_tls_export_keys(s->tls, &s->decoder.result.keys);
        if (exported != NTS_OK)
            return fail(s, exported, nts_tls_reason(s->tls));
        // The exchange is over; the server closes its side after responding.
        nts_tls_close(s->tls);
        s->phase = NtsKePhase::Done;
        s->status = NTS_OK;
        return NTS_OK;
    }
}

int32_t advance(NtsKeSession *s, int32_t tls_status)
{
    if (tls_status != NTS_OK && tls_status != NTS_PENDING)
        return fail(s, tls_status, nts_tls_reason(s->tls));
    if (s->phase == NtsKePhase::Handshake) {
        if (tls_status == NTS_PENDING)
            return NTS_PENDING;
        uint8_t request[NTS_KE_REQUEST_SIZE];
        const int32_t length = nts_ke_build_request(request);
        const int32_t written = nts_tls_write(s->tls, request, length);
        if (written != NTS_OK)
            return fail(s, written, nts_tls_reason(s->tls));
        s->phase = NtsKePhase::Response;
    }
    return read_response(s);
}

bool finished(const NtsKeSession *s)
{
    return s->phase == NtsKePhase::Done || s->phase == NtsKePhase::Failed || s->phase == NtsKePhase::Idle;
}

} // namespace

int32_t nts_ke_start(NtsKeSession *session, const char *server_name, const char *ca_file)
{
    if (session == nullptr)
        return NTS_ERR_INVALID_PARAMETER;
    std::memset(session, 0, sizeof *session);
    nts_ke_decoder_init(&session->decoder);
    session->phase = NtsKePhase::Connecting;
    session->status = NTS_PENDING;
    const int32_t started = nts_tls_start(server_name, ca_file, &session->tls, session->reason, sizeof session->reason);
    if (started != NTS_OK)
        return fail(session, started, nullptr);
    return NTS_PENDING;
}

int32_t nts_ke_connected(NtsKeSession *session)
{
    if (session == nullptr)
        return NTS_ERR_INVALID_PARAMETER;
    if (session->phase != NtsKePhase::Connecting)
        return finished(session) ? session->status : NTS_ERR_INVALID_PARAMETER;
    session->phase = NtsKePhase::Handshake;
    return advance(session, nts_tls_connect(session->tls));
}

int32_t nts_ke_received(NtsKeSession *session, const uint8_t *data, int32_t length)
{
    if (session == nullptr)
        return NTS_ERR_INVALID_PARAMETER;
    if (finished(session))
        return session->status;
    if (session->phase == NtsKePhase::Connecting)
        return NTS_ERR_INVALID_PARAMETER;
    return advance(session, nts_tls_receive(session->tls, data, length));
}

int32_t nts_ke_peer_closed(NtsKeSession *session)
{
    if (session == nullptr)
        return NTS_ERR_INVALID_PARAMETER;
    if (finished(session))
        return session->status;
    if (session->phase == NtsKePhase::Response)
        return fail(session, NTS_ERR_KE_TRUNCATED, "the server closed the connection before End of Message");
    return fail(session, NTS_ERR_TLS, "the server closed the connection during the TLS handshake");
}

int32_t nts_ke_output(NtsKeSession *session, const uint8_t **data)
{
    if (session == nullptr || session->tls == nullptr)
        return 0;
    return nts_tls_output(session->tls, data);
}

void nts_ke_output_sent(NtsKeSession *session, int32_t count)
{
    if (session != nullptr)
        nts_tls_output_sent(session->tls, count);
}

const NtsKeResult *nts_ke_result(const NtsKeSession *session)
{
    if (session == nullptr || session->phase != NtsKePhase::Done)
        return nullptr;
    return &session->decoder.result;
}

void nts_ke_end(NtsKeSession *session)
{
    if (session == nullptr)
        return;
    nts_tls_free(session->tls);
    session->tls = nullptr;
    // The keys and cookies have been taken (nts_jar_store) or are no longer
    // wanted; they do not linger in memory.
    nts_wipe(&session->decoder.result, sizeof session->decoder.result);
    if (session->phase != NtsKePhase::Failed)
        session->phase = NtsKePhase::Idle;
}
