// What NTS (RFC 8915) adds to the engine's request, on the building blocks
// of nts/: the server's cookie jar, key establishment as its connection's
// events come, the request's extension fields and the checks that make a
// datagram its authenticated reply. The engine holds its lock around every
// call (engine_nts.h), so this state needs no lock of its own.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ntp/engine_nts.h"
#include "nts/nts.h"
#include "platform/platform.h"
#include "sockets/sock.h"

namespace {

struct NtsRequestState {
    char tls_name[NTS_SERVER_TEXT_SIZE]; // the name (or address) the certificate must carry
    int32_t jar = -1;                    // the server's jar; -1: none
    bool in_hand;                        // draw holds a cookie and the keys it belongs to
    NtsJarDraw draw;
    NtsKeSession ke;
    uint8_t uid[NTS_UID_SIZE];           // of the request that went out
    uint8_t packet[NTS_NTP_PACKET_MAX];
};

NtsRequestState nts;

// An NTS code as the engine reports it: one engine code for each way a
// request can fail that its caller can act on, the TLS library's or the
// server's own words going into the detail.
struct CodeMapping {
    int32_t nts;
    int32_t engine;
};

constexpr CodeMapping code_mappings[] = {
    {NTS_ERR_INVALID_PARAMETER, NTP_ERR_NTS_TLS},
    {NTS_ERR_NO_MEMORY, NTP_ERR_NTS_TLS},
    {NTS_ERR_CRYPTO, NTP_ERR_NTS_TLS},
    {NTS_ERR_TLS, NTP_ERR_NTS_TLS},
    {NTS_ERR_TLS_CERTIFICATE, NTP_ERR_NTS_CERTIFICATE},
    {NTS_ERR_TLS_CA_FILE, NTP_ERR_NTS_CA_FILE},
    {NTS_ERR_TLS_ALPN, NTP_ERR_NTS_TLS},
    {NTS_ERR_TLS_EXPORT, NTP_ERR_NTS_TLS},
    {NTS_ERR_KE_SERVER_ERROR, NTP_ERR_NTS_SERVER_ERROR},
    {NTS_ERR_KE_WARNING, NTP_ERR_NTS_SERVER_ERROR},
    {NTS_ERR_KE_UNKNOWN_CRITICAL, NTP_ERR_NTS_BAD_RESPONSE},
    {NTS_ERR_KE_NO_PROTOCOL, NTP_ERR_NTS_NO_ALGORITHM},
    {NTS_ERR_KE_NO_ALGORITHM, NTP_ERR_NTS_NO_ALGORITHM},
    {NTS_ERR_KE_NO_COOKIES, NTP_ERR_NTS_NO_COOKIES},
    {NTS_ERR_KE_BAD_RECORD, NTP_ERR_NTS_BAD_RESPONSE},
    {NTS_ERR_KE_DUPLICATE, NTP_ERR_NTS_BAD_RESPONSE},
    {NTS_ERR_KE_BAD_SERVER, NTP_ERR_NTS_BAD_RESPONSE},
    {NTS_ERR_KE_TOO_LONG, NTP_ERR_NTS_BAD_RESPONSE},
    {NTS_ERR_KE_TRUNCATED, NTP_ERR_NTS_BAD_RESPONSE},
};

int32_t engine_code(int32_t nts_code)
{
    for (const CodeMapping &m : code_mappings)
        if (m.nts == nts_code)
            return m.engine;
    return NTP_ERR_NTS_TLS;
}

void set_detail(char *detail, const char *text) { std::snprintf(detail, NTP_ERROR_DETAIL_SIZE, "%s", text); }

// A step's outcome as engine_nts.h words it.
int32_t ke_step(int32_t status, char *detail)
{
    if (status == NTS_PENDING)
        return NTP_NTS_PENDING;
    if (status != NTS_OK) {
        set_detail(detail, nts.ke.reason);
        return engine_code(status);
    }
    return NTP_SUCCESS;
}

// Names compared as DNS compares them: without case, and without the final
// dot of a fully qualified name.
bool same_name(const char *a, const char *b)
{
    size_t la = std::strlen(a), lb = std::strlen(b);
    if (la > 1 && a[la - 1] == '.')
        --la;
    if (lb > 1 && b[lb - 1] == '.')
        --lb;
    if (la != lb)
        return false;
    for (size_t i = 0; i < la; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_address(const char *text)
{
    SkAddress address{};
    return sock_parse_address(text, &address) == SK_OK;
}

// The server's text in a detail: printable ASCII, cut to fit.
void quote_server_text(const char *text, char *out, size_t size)
{
    size_t n = 0;
    for (; text[n] != '\0' && n + 1 < size; ++n)
        out[n] = text[n] >= 0x20 && text[n] < 0x7F ? text[n] : '?';
    out[n] = '\0';
}

// RFC 8915 section 4.1.7: the server may name another NTP server, by its
// address or its name. Its own name (however written) needs no lookup: the
// request already has its address. Whether the request's socket can reach
// the address is the engine's to check when it sends.
void drop_own_name(NtsKeResult *result)
{
    if (same_name(result->server, nts.tls_name))
        result->server[0] = '\0';
}

// The response is complete: its cookies go into the jar, and one of them
// into the request's hand.
int32_t take_result(char *detail)
{
    const NtsKeResult *result = nts_ke_result(&nts.ke);
    if (result == nullptr) {
        set_detail(detail, "key establishment ended without a result");
        return NTP_ERR_NTS_BAD_RESPONSE;
    }
    NtsKeResult usable = *result;
    drop_own_name(&usable);
    nts_jar_store(nts.jar, &usable);
    nts_wipe(&usable, sizeof usable);
    nts.in_hand = nts_jar_take(nts.jar, &nts.draw) == 1;
    if (!nts.in_hand) {
        // The jar of another request may have been recycled meanwhile.
        set_detail(detail, "the server's cookies could not be kept");
        return NTP_ERR_NTS_NO_COOKIES;
    }
    return NTP_SUCCESS;
}

int32_t after_ke_input(int32_t status, char *detail)
{
    const int32_t step = ke_step(status, detail);
    return step == NTP_SUCCESS ? take_result(detail) : step;
}

void drop_cookie_in_hand()
{
    if (nts.in_hand)
        nts_wipe(&nts.draw, sizeof nts.draw);
    nts.in_hand = false;
}

} // namespace

bool ntp_nts_available(char *detail)
{
    const char *why = "";
    if (nts_available(&why))
        return true;
    set_detail(detail, why);
    return false;
}

int32_t ntp_nts_begin(const char *tls_name, uint16_t ke_port, const char *ca_file, bool *key_establishment,
                      char *detail)
{
    ntp_nts_end();
    std::snprintf(nts.tls_name, sizeof nts.tls_name, "%s", tls_name);
    nts.jar = nts_jar_open(nts.tls_name, ke_port, ca_file);
    if (nts.jar < 0) {
        set_detail(detail, "the server name or the CA file's path is too long");
        return NTP_ERR_NTS_CA_FILE;
    }
    nts.in_hand = nts_jar_take(nts.jar, &nts.draw) == 1;
    *key_establishment = !nts.in_hand;
    if (nts.in_hand)
        return NTP_SUCCESS;
    // The CA file is read now: a missing or unreadable one fails the call,
    // before anything goes out.
    const int32_t started = nts_ke_start(&nts.ke, nts.tls_name, ca_file);
    if (started != NTS_PENDING) {
        set_detail(detail, nts.ke.reason);
        nts_ke_end(&nts.ke);
        return engine_code(started);
    }
    return NTP_SUCCESS;
}

int32_t ntp_nts_ke_connected(char *detail) { return after_ke_input(nts_ke_connected(&nts.ke), detail); }

int32_t ntp_nts_ke_received(const uint8_t *data, int32_t length, char *detail)
{
    return after_ke_input(nts_ke_received(&nts.ke, data, length), detail);
}

int32_t ntp_nts_ke_peer_closed(char *detail) { return after_ke_input(nts_ke_peer_closed(&nts.ke), detail); }

void ntp_nts_ke_timed_out(char *detail)
{
    switch (nts.ke.phase) {
    case NtsKePhase::Connecting:
        set_detail(detail, "the server accepted no TCP connection in time");
        break;
    case NtsKePhase::Handshake:
        set_detail(detail, "the TLS handshake did not finish in time");
        break;
    default:
        set_detail(detail, "the server's response did not end in time");
        break;
    }
}

int32_t ntp_nts_ke_output(const uint8_t **data) { return nts_ke_output(&nts.ke, data); }

void ntp_nts_ke_output_sent(int32_t count) { nts_ke_output_sent(&nts.ke, count); }

void ntp_nts_ke_end() { nts_ke_end(&nts.ke); }

bool ntp_nts_destination(const char **server, uint16_t *port)
{
    *server = nts.draw.ntp_server;
    *port = nts.draw.ntp_port != 0 ? nts.draw.ntp_port : NTS_NTP_PORT;
    return nts.draw.ntp_server[0] != '\0' && !is_address(nts.draw.ntp_server);
}

void ntp_nts_other_family_detail(const char *server, bool server_ipv6, char *detail)
{
    char quoted[64];
    quote_server_text(server, quoted, sizeof quoted);
    std::snprintf(detail, NTP_ERROR_DETAIL_SIZE,
                  "the server names NTP server \"%s\", an %s address, and key establishment ran over %s", quoted,
                  server_ipv6 ? "IPv6" : "IPv4", server_ipv6 ? "IPv4" : "IPv6");
}

void ntp_nts_destination_found(const char *address)
{
    if (!nts.in_hand)
        return;
    // Kept in the jar for the cookies still there: later requests to the
    // server go without a lookup while these keys last.
    nts_jar_set_ntp_address(nts.jar, nts.draw.generation, nts.draw.ntp_server, address);
    std::snprintf(nts.draw.ntp_server, sizeof nts.draw.ntp_server, "%s", address);
}

int32_t ntp_nts_build(const uint8_t **packet, int32_t *length, char *detail)
{
    if (!nts.in_hand) {
        set_detail(detail, "no cookie in hand");
        return NTP_ERR_NTS_NO_COOKIES;
    }
    // The identifier ties the reply to this request, the nonce keeps the
    // seal unique, the transmit value is the origin the reply echoes: all
    // must be unpredictable, or NTS is not worth having. One read of the
    // system's source for the three.
    struct {
        uint8_t uid[NTS_UID_SIZE];
        uint8_t nonce[NTS_NONCE_SIZE];
        uint64_t transmit;
    } random;
    if (plat_random_bytes(&random, sizeof random) != 1) {
        set_detail(detail, "the system's random source failed");
        return NTP_ERR_NTS_TLS;
    }
    std::memcpy(nts.uid, random.uid, sizeof nts.uid);
    NtsNtpRequest request{};
    // A zero transmit timestamp reads as "not set".
    request.transmit_value = random.transmit != 0 ? random.transmit : 1;
    request.uid = nts.uid;
    request.cookie = &nts.draw.cookie;
    request.placeholders = nts_placeholders_for(nts.draw.cookies_left, nts.draw.cookie.length);
    request.nonce = random.nonce;
    request.c2s_key = nts.draw.keys.c2s;
    const int32_t built = nts_ntp_build_request(&request, nts.packet, sizeof nts.packet, length);
    nts_wipe(&random, sizeof random);
    // The cookie has gone out once and never goes again (RFC 8915 section 5.7).
    nts_wipe(&nts.draw.cookie, sizeof nts.draw.cookie);
    if (built != NTS_OK) {
        set_detail(detail, nts_error_text(built));
        return NTP_ERR_NTS_TLS;
    }
    *packet = nts.packet;
    return NTP_SUCCESS;
}

int32_t ntp_nts_check_reply(const uint8_t *data, int32_t length, char *detail)
{
    if (!nts.in_hand)
        return NTP_NTS_PENDING;
    NtsReplyCookies cookies{};
    const int32_t checked = nts_ntp_check_reply(data, length, nts.uid, nts.draw.keys.s2c, &cookies);
    if (checked == NTS_REJECT_NAK) {
        // RFC 8915 section 5.7: the server no longer takes this jar's
        // cookies. The request still waits for a valid reply; the next one
        // runs key establishment again.
        nts_jar_drop(nts.jar, nts.draw.generation);
        set_detail(detail, "the server refused the cookie (NTS NAK); the next request runs key establishment again");
        return NTP_NTS_NAK;
    }
    if (checked != NTS_OK)
        return NTP_NTS_PENDING;
    nts_jar_add(nts.jar, nts.draw.generation, &cookies);
    nts_wipe(&cookies, sizeof cookies);
    drop_cookie_in_hand();
    return NTP_SUCCESS;
}

void ntp_nts_end()
{
    nts_ke_end(&nts.ke);
    drop_cookie_in_hand();
    nts_wipe(nts.uid, sizeof nts.uid);
}

void ntp_nts_shutdown()
{
    ntp_nts_end();
    nts.jar = -1;
    nts_jar_reset();
}
