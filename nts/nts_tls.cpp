// A TLS 1.3 client for NTS key establishment, driven through memory buffers:
// the transport hands in what the server sent and takes out what is to go
// back, so no call waits on a socket and the session runs on whatever thread
// the transport's events arrive.
//
// Every session has its own SSL_CTX and SSL; OpenSSL's error queue is per
// thread, so each call clears it first and empties it into the session's
// reason text on failure, and nothing carries over to the next call on this
// thread or to another thread. The one thing shared is the system's trust
// store (below), behind a lock.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "nts/nts.h"
#include "nts/nts_openssl.h"

namespace {

const NtsOpenSsl &ossl() { return *nts_openssl(); }

// RFC 8915 section 4: the ALPN protocol of NTS-KE, in the wire form of a
// protocol list (a length byte, then the name).
constexpr unsigned char NTS_ALPN[] = {7, 'n', 't', 's', 'k', 'e', '/', '1'};
// RFC 8915 section 5.1: the exporter's label, and its context: Next
// Protocol (NTPv4), AEAD algorithm, then 0 for the client-to-server key and
// 1 for the server-to-client key.
constexpr char NTS_EXPORTER_LABEL[] = "EXPORTER-network-time-security";
constexpr unsigned char NTS_EXPORTER_C2S[] = {0x00, 0x00, 0x00, 0x0F, 0x00};
constexpr unsigned char NTS_EXPORTER_S2C[] = {0x00, 0x00, 0x00, 0x0F, 0x01};
static_assert(NTS_AEAD_AES_SIV_CMAC_256 == 0x0F && NTS_PROTOCOL_NTPV4 == 0);
// Host names are at most 253 characters (RFC 1035); an address text less.
constexpr size_t NTS_NAME_MAX = 255;

enum class TlsState : uint8_t { Ready, Handshake, Open, PeerClosed, Failed };

// The system's trust store, read once and shared by the sessions that use
// it: reading it (the whole CA bundle) takes tens of milliseconds, far more
// than a key establishment on a near network. It is read anew once it is an
// hour old, so a host that runs for months sees the store's updates. Never
// freed: it lives as long as the process.
constexpr std::chrono::hours NTS_TRUST_STORE_AGE{1};

struct NtsTlsShared {
    std::mutex lock;
    X509_STORE *system_store = nullptr;
    std::chrono::steady_clock::time_point loaded;
};

NtsTlsShared tls_shared;

// A reference to the system's store, or null when it cannot be read.
X509_STORE *system_trust_store()
{
    std::lock_guard lock(tls_shared.lock);
    const auto now = std::chrono::steady_clock::now();
    if (tls_shared.system_store == nullptr || now - tls_shared.loaded > NTS_TRUST_STORE_AGE) {
        X509_STORE *store = ossl().X509_STORE_new();
        if (store == nullptr || ossl().X509_STORE_set_default_paths(store) != 1) {
            ossl().X509_STORE_free(store);
            return nullptr;
        }
        // Sessions that hold the old store keep their own reference.
        ossl().X509_STORE_free(tls_shared.system_store);
        tls_shared.system_store = store;
        tls_shared.loaded = now;
    }
    if (ossl().X509_STORE_up_ref(tls_shared.system_store) != 1)
        return nullptr;
    return tls_shared.system_store;
}

} // namespace

struct NtsTls {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO *in = nullptr;  // from the peer; owned by ssl
    BIO *out = nullptr; // to the peer; owned by ssl
    TlsState state = TlsState::Ready;
    int32_t status = NTS_PENDING;
    char reason[NTS_REASON_SIZE] = {};
};

namespace {

void copy_text(char *to, size_t size, const char *text)
{
    if (to == nullptr || size == 0)
        return;
    std::snprintf(to, size, "%s", text);
}

// The oldest queued error of the TLS library, in its own words; the rest of
// the queue is dropped.
void library_reason(char *to, size_t size, const char *fallback)
{
    const unsigned long e = ossl().ERR_peek_error();
    if (e != 0 && to != nullptr && size > 0)
        ossl().ERR_error_string_n(e, to, size);
    else
        copy_text(to, size, fallback);
    ossl().ERR_clear_error();
}

int32_t fail(NtsTls *tls, int32_t code, const char *fallback)
{
    library_reason(tls->reason, sizeof tls->reason, fallback);
    tls->state = TlsState::Failed;
    tls->status = code;
    return code;
}

bool is_address_literal(const char *name)
{
    unsigned char address[16];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// The handshake has ended on the library's side; the session is usable only
// if the server agreed to NTS-KE. A server that answers without ALPN may
// speak some other protocol on this port (RFC 8915 section 4).
int32_t handshake_done(NtsTls *tls)
{
    const unsigned char *selected = nullptr;
    unsigned int length = 0;
    ossl().SSL_get0_alpn_selected(tls->ssl, &selected, &length);
    if (length != sizeof NTS_ALPN - 1 || std::memcmp(selected, NTS_ALPN + 1, length) != 0) {
        ossl().ERR_clear_error();
        copy_text(tls->reason, sizeof tls->reason, "the server agreed to no ALPN protocol \"ntske/1\"");
        tls->state = TlsState::Failed;
        tls->status = NTS_ERR_TLS_ALPN;
        return tls->status;
    }
    tls->state = TlsState::Open;
    tls->status = NTS_OK;
    return NTS_OK;
}

int32_t drive_handshake(NtsTls *tls)
{
    ossl().ERR_clear_error();
    const int r = ossl().SSL_do_handshake(tls->ssl);
    if (r == 1)
        return handshake_done(tls);
    const int error = ossl().SSL_get_error(tls->ssl, r);
    // Memory buffers never refuse a write; waiting is for the peer's bytes.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ossl().ERR_clear_error();
        return NTS_PENDING;
    }
    // A certificate refused by the verification says so in its own result;
    // the error queue then only says "certificate verify failed".
    const long verify = ossl().SSL_get_verify_result(tls->ssl);
    if (verify != X509_V_OK) {
        ossl().ERR_clear_error();
        copy_text(tls->reason, sizeof tls->reason, ossl().X509_verify_cert_error_string(verify));
        tls->state = TlsState::Failed;
        tls->status = NTS_ERR_TLS_CERTIFICATE;
        return tls->status;
    }
    return fail(tls, NTS_ERR_TLS, "the TLS handshake failed");
}

// Sets a new session up; the first step that fails decides the code, and
// *fallback says what failed when the library queued no error.
int32_t configure(NtsTls *tls, const char *server_name, const char *ca_file, const char **fallback)
{
    auto failed = [&](int32_t code, const char *text) {
        *fallback = text;
        return code;
    };
    if ((tls->ctx = ossl().SSL_CTX_new(ossl().TLS_client_method())) == nullptr)
        return failed(NTS_ERR_NO_MEMORY, "SSL_CTX_new failed");
    // RFC 8915 section 3: TLS 1.3 or later; nothing older is offered.
    if (ossl().SSL_CTX_ctrl(tls->ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_3_VERSION, nullptr) != 1)
        return failed(NTS_ERR_TLS, "TLS 1.3 is not available");
    if (ca_file != nullptr && ca_file[0] != '\0') {
        if (ossl().SSL_CTX_load_verify_locations(tls->ctx, ca_file, nullptr) != 1)
            return failed(NTS_ERR_TLS_CA_FILE, "the CA file holds no certificate");
    } else {
        X509_STORE *store = system_trust_store();
        if (store == nullptr)
            return failed(NTS_ERR_TLS_CA_FILE, "the system's trust store could not be read");
        ossl().SSL_CTX_set_cert_store(tls->ctx, store); // takes the reference
    }
    ossl().SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);

    if ((tls->ssl = ossl().SSL_new(tls->ctx)) == nullptr)
        return failed(NTS_ERR_NO_MEMORY, "SSL_new failed");
    // SSL_set_alpn_protos answers 0 on success.
    if (ossl().SSL_set_alpn_protos(tls->ssl, NTS_ALPN, sizeof NTS_ALPN) != 0)
        return failed(NTS_ERR_NO_MEMORY, "ALPN could not be set");
    X509_VERIFY_PARAM *param = ossl().SSL_get0_param(tls->ssl);
    if (is_address_literal(server_name)) {
        // An address is checked against the certificate's IP addresses, and
        // is not sent as SNI, which carries host names only (RFC 6066).
        if (ossl().X509_VERIFY_PARAM_set1_ip_asc(param, server_name) != 1)
            return failed(NTS_ERR_INVALID_PARAMETER, "the server address is not usable");
    } else {
        // A fully qualified name may end in a dot; certificates and SNI
        // (RFC 6066 section 3) carry names without it.
        char name[NTS_NAME_MAX + 1];
        std::snprintf(name, sizeof name, "%s", server_name);
        const size_t length = std::strlen(name);
        if (length > 1 && name[length - 1] == '.')
            name[length - 1] = '\0';
        ossl().X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (ossl().SSL_set1_host(tls->ssl, name) != 1 || ossl().SSL_ctrl(tls->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char *>(name)) != 1)
            return failed(NTS_ERR_INVALID_PARAMETER, "the server name is not usable");
    }

    BIO *in = ossl().BIO_new(ossl().BIO_s_mem());
    BIO *out = ossl().BIO_new(ossl().BIO_s_mem());
    if (in == nullptr || out == nullptr) {
        ossl().BIO_free(in);
        ossl().BIO_free(out);
        return failed(NTS_ERR_NO_MEMORY, "BIO_new failed");
    }
    // An empty input buffer means "wait for more", not the end of the stream.
    ossl().BIO_ctrl(in, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
    ossl().SSL_set_bio(tls->ssl, in, out);
    tls->in = in;
    tls->out = out;
    ossl().SSL_set_connect_state(tls->ssl);
    return NTS_OK;
}

} // namespace

int32_t nts_tls_start(const char *server_name, const char *ca_file, NtsTls **out, char *reason, size_t reason_size)
{
    copy_text(reason, reason_size, "");
    if (out == nullptr)
        return NTS_ERR_INVALID_PARAMETER;
    *out = nullptr;
    if (server_name == nullptr || server_name[0] == '\0' || std::strlen(server_name) > NTS_NAME_MAX) {
        copy_text(reason, reason_size, "no valid server name");
        return NTS_ERR_INVALID_PARAMETER;
    }
    if (nts_openssl() == nullptr) {
        copy_text(reason, reason_size, nts_openssl_failure());
        return NTS_ERR_TLS;
    }
    NtsTls *tls = new (std::nothrow) NtsTls;
    if (tls == nullptr)
        return NTS_ERR_NO_MEMORY;
    ossl().ERR_clear_error();
    const char *fallback = "";
    const int32_t code = configure(tls, server_name, ca_file, &fallback);
    if (code != NTS_OK) {
        library_reason(reason, reason_size, fallback);
        nts_tls_free(tls);
        return code;
    }
    ossl().ERR_clear_error();
    *out = tls;
    return NTS_OK;
}

int32_t nts_tls_connect(NtsTls *tls)
{
    if (tls == nullptr || tls->state != TlsState::Ready)
        return NTS_ERR_INVALID_PARAMETER;
    tls->state = TlsState::Handshake;
    return drive_handshake(tls);
}

int32_t nts_tls_receive(NtsTls *tls, const uint8_t *data, int32_t length)
{
    if (tls == nullptr || length < 0 || (data == nullptr && length > 0))
        return NTS_ERR_INVALID_PARAMETER;
    if (tls->state == TlsState::Failed)
        return tls->status;
    if (tls->state == TlsState::Ready)
        return NTS_ERR_INVALID_PARAMETER;
    if (length > 0 && ossl().BIO_write(tls->in, data, length) != length)
        return fail(tls, NTS_ERR_NO_MEMORY, "the input buffer could not grow");
    if (tls->state == TlsState::Handshake)
        return drive_handshake(tls);
    return NTS_OK;
}

int32_t nts_tls_output(NtsTls *tls, const uint8_t **data)
{
    if (tls == nullptr || data == nullptr || tls->out == nullptr)
        return 0;
    char *pending = nullptr;
    const long length = ossl().BIO_ctrl(tls->out, BIO_CTRL_INFO, 0, &pending);
    *data = reinterpret_cast<const uint8_t *>(pending);
    return length > 0 ? static_cast<int32_t>(length) : 0;
}

void nts_tls_output_sent(NtsTls *tls, int32_t count)
{
    if (tls == nullptr || tls->out == nullptr)
        return;
    uint8_t scratch[512];
    while (count > 0) {
        const int n = ossl().BIO_read(tls->out, scratch, count < static_cast<int32_t>(sizeof scratch) ? count
                                                                                               : static_cast<int>(sizeof scratch));
        if (n <= 0)
            break;
        count -= n;
    }
}

int32_t nts_tls_write(NtsTls *tls, const uint8_t *data, int32_t length)
{
    if (tls == nullptr || data == nullptr || length <= 0)
        return NTS_ERR_INVALID_PARAMETER;
    if (tls->state == TlsState::Failed)
        return tls->status;
    if (tls->state != TlsState::Open)
        return NTS_ERR_INVALID_PARAMETER;
    ossl().ERR_clear_error();
    size_t written = 0;
    if (ossl().SSL_write_ex(tls->ssl, data, static_cast<size_t>(length), &written) != 1 ||
        written != static_cast<size_t>(length))
        return fail(tls, NTS_ERR_TLS, "the request could not be written");
    return NTS_OK;
}

int32_t nts_tls_read(NtsTls *tls, uint8_t *buffer, int32_t size, int32_t *got)
{
    if (tls == nullptr || buffer == nullptr || size <= 0 || got == nullptr)
        return NTS_ERR_INVALID_PARAMETER;
    *got = 0;
    if (tls->state == TlsState::Failed)
        return tls->status;
    if (tls->state == TlsState::PeerClosed)
        return NTS_ERR_KE_TRUNCATED;
    if (tls->state != TlsState::Open)
        return NTS_ERR_INVALID_PARAMETER;
    ossl().ERR_clear_error();
    size_t n = 0;
    const int r = ossl().SSL_read_ex(tls->ssl, buffer, static_cast<size_t>(size), &n);
    if (r == 1) {
        *got = static_cast<int32_t>(n);
        return NTS_OK;
    }
    const int error = ossl().SSL_get_error(tls->ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ossl().ERR_clear_error();
        return NTS_PENDING;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        // The peer's close_notify: an orderly end of its data.
        ossl().ERR_clear_error();
        tls->state = TlsState::PeerClosed;
        return NTS_ERR_KE_TRUNCATED;
    }
    return fail(tls, NTS_ERR_TLS, "the response could not be read");
}

int32_t nts_tls_export_keys(NtsTls *tls, NtsKeys *keys)
{
    if (tls == nullptr || keys == nullptr)
        return NTS_ERR_INVALID_PARAMETER;
    if (tls->state != TlsState::Open && tls->state != TlsState::PeerClosed)
        return NTS_ERR_INVALID_PARAMETER;
    ossl().ERR_clear_error();
    const size_t label = sizeof NTS_EXPORTER_LABEL - 1;
    if (ossl().SSL_export_keying_material(tls->ssl, keys->c2s, NTS_KEY_SIZE, NTS_EXPORTER_LABEL, label, NTS_EXPORTER_C2S,
                                   sizeof NTS_EXPORTER_C2S, 1) != 1 ||
        ossl().SSL_export_keying_material(tls->ssl, keys->s2c, NTS_KEY_SIZE, NTS_EXPORTER_LABEL, label, NTS_EXPORTER_S2C,
                                   sizeof NTS_EXPORTER_S2C, 1) != 1) {
        nts_wipe(keys, sizeof *keys);
        return fail(tls, NTS_ERR_TLS_EXPORT, "the keys could not be exported");
    }
    return NTS_OK;
}

void nts_tls_close(NtsTls *tls)
{
    if (tls == nullptr || (tls->state != TlsState::Open && tls->state != TlsState::PeerClosed))
        return;
    ossl().ERR_clear_error();
    ossl().SSL_shutdown(tls->ssl);
    ossl().ERR_clear_error();
}

void nts_tls_free(NtsTls *tls)
{
    if (tls == nullptr)
        return;
    ossl().SSL_free(tls->ssl); // and its two buffers
    ossl().SSL_CTX_free(tls->ctx);
    delete tls;
}

const char *nts_tls_reason(const NtsTls *tls)
{
    return tls != nullptr ? tls->reason : "";
}
