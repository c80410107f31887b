// Network Time Security (RFC 8915) for the engine: the NTS-KE records, the
// NTP extension fields, AEAD_AES_SIV_CMAC_256, a TLS 1.3 client driven
// through memory buffers, the key-establishment session over both, and the
// cookie jar kept per server between requests.
//
// Nothing here opens a socket, reads a clock or blocks: bytes and values go
// in, values come out, and the transport (the engine over the socket layer,
// or a test over plain sockets) moves the bytes. Internal to the library:
// not installed, and built only where a TLS library is (VELNAR_HAVE_NTS).
#ifndef VELNAR_NTS_H
#define VELNAR_NTS_H

#include <cstddef>
#include <cstdint>

// Codes of every NTS operation; nts_error_text gives their texts. NTS_OK and
// NTS_PENDING are not failures. The NTS_REJECT_ codes are the reasons a
// datagram is not the reply to an NTS request: the engine drops it as it
// drops a spoof, and tests tell the reasons apart.
enum {
    NTS_OK = 0,
    NTS_PENDING = 1,                 // the exchange goes on: more bytes are needed
    NTS_ERR_INVALID_PARAMETER = 2,
    NTS_ERR_NO_MEMORY = 3,
    NTS_ERR_CRYPTO = 4,              // the crypto library failed to run an operation
    // TLS (the session's reason text says what the TLS library reported)
    NTS_ERR_TLS = 5,
    NTS_ERR_TLS_CERTIFICATE = 6,
    NTS_ERR_TLS_CA_FILE = 7,
    NTS_ERR_TLS_ALPN = 8,
    NTS_ERR_TLS_EXPORT = 9,
    // the key-establishment response
    NTS_ERR_KE_SERVER_ERROR = 10,
    NTS_ERR_KE_WARNING = 11,
    NTS_ERR_KE_UNKNOWN_CRITICAL = 12,
    NTS_ERR_KE_NO_PROTOCOL = 13,
    NTS_ERR_KE_NO_ALGORITHM = 14,
    NTS_ERR_KE_NO_COOKIES = 15,
    NTS_ERR_KE_BAD_RECORD = 16,
    NTS_ERR_KE_DUPLICATE = 17,
    NTS_ERR_KE_BAD_SERVER = 18,
    NTS_ERR_KE_TOO_LONG = 19,
    NTS_ERR_KE_TRUNCATED = 20,
    // an NTP datagram that is not the reply
    NTS_REJECT_FORMAT = 21,
    NTS_REJECT_NO_UID = 22,
    NTS_REJECT_UID_MISMATCH = 23,
    NTS_REJECT_NO_AUTH = 24,
    NTS_REJECT_AUTH_NOT_LAST = 25,
    NTS_REJECT_AUTH_FORMAT = 26,
    NTS_REJECT_AUTH_FAILED = 27,
    NTS_REJECT_ENCRYPTED_FORMAT = 28,
    NTS_REJECT_NAK = 29,
};

// Static text for a code; "unknown NTS code" for any other value.
const char *nts_error_text(int32_t code);

inline constexpr uint16_t NTS_KE_PORT = 4460;          // RFC 8915 section 6
inline constexpr uint16_t NTS_NTP_PORT = 123;          // when the server names none
inline constexpr uint16_t NTS_PROTOCOL_NTPV4 = 0;      // Next Protocol ID
inline constexpr uint16_t NTS_AEAD_AES_SIV_CMAC_256 = 15;
inline constexpr int NTS_KEY_SIZE = 32;                // AEAD_AES_SIV_CMAC_256's key
inline constexpr int NTS_COOKIES_MAX = 8;              // kept per server
inline constexpr int NTS_COOKIE_MAX = 256;             // bytes of one cookie
inline constexpr int NTS_SERVER_TEXT_SIZE = 256;       // negotiated server text and its NUL
inline constexpr int NTS_REASON_SIZE = 160;            // a failure's detail text and its NUL

struct NtsCookie {
    uint16_t length;
    uint8_t bytes[NTS_COOKIE_MAX];
};

struct NtsKeys {
    uint8_t c2s[NTS_KEY_SIZE]; // seals requests
    uint8_t s2c[NTS_KEY_SIZE]; // opens replies
};

// ---------------------------------------------------------------------------
// NTS-KE records (RFC 8915 section 4)

// What a key establishment gave: the decoder fills everything but the keys,
// which the TLS session exports.
struct NtsKeResult {
    uint16_t protocol;                   // NTS_PROTOCOL_NTPV4
    uint16_t algorithm;                  // NTS_AEAD_AES_SIV_CMAC_256
    char server[NTS_SERVER_TEXT_SIZE];   // NTP server to ask; "": the key-establishment server's address
    uint16_t port;                       // NTP port to ask; NTS_NTP_PORT when the server named none
    uint16_t server_code;                // the code of an Error or Warning record
    int32_t cookie_count;
    NtsCookie cookies[NTS_COOKIES_MAX];
    NtsKeys keys;
};

// The client's request: Next Protocol {NTPv4}, AEAD {AES-SIV-CMAC-256},
// End of Message.
inline constexpr int NTS_KE_REQUEST_SIZE = 16;
int32_t nts_ke_build_request(uint8_t out[NTS_KE_REQUEST_SIZE]);

// Bounds on a response: a server sends a dozen records in about a kilobyte.
inline constexpr int32_t NTS_KE_RESPONSE_MAX = 16384;
inline constexpr int32_t NTS_KE_RECORDS_MAX = 256;
inline constexpr int NTS_KE_BODY_MAX = 256; // the largest body that is kept

// Decodes a server's response from a byte stream in pieces of any size.
struct NtsKeDecoder {
    uint8_t header[4];
    int32_t header_fill;
    uint16_t type;
    uint8_t critical;
    uint8_t keep_body;        // 0: the body is skipped unread
    uint16_t body_length;
    int32_t body_fill;
    uint8_t body[NTS_KE_BODY_MAX];
    int32_t total;            // bytes taken so far
    int32_t records;
    uint32_t seen;            // bit per record type that may come only once
    int32_t status;           // NTS_PENDING until End of Message or an error
    NtsKeResult result;
};

void nts_ke_decoder_init(NtsKeDecoder *decoder);
// Takes bytes of the response. Returns NTS_PENDING while End of Message has
// not come, NTS_OK once it has and the response is complete and usable (in
// decoder->result), or the error that ended it. Once it returns anything but
// NTS_PENDING it takes nothing more and keeps answering the same.
// *consumed (may be null) receives how many bytes were taken: bytes after End
// of Message are not.
int32_t nts_ke_decode(NtsKeDecoder *decoder, const uint8_t *data, int32_t length, int32_t *consumed);

// ---------------------------------------------------------------------------
// AEAD_AES_SIV_CMAC_256 (RFC 5297): 32-byte key, a 16-byte tag (the SIV) in
// front of the ciphertext.

inline constexpr int NTS_SIV_TAG_SIZE = 16;
inline constexpr int NTS_SIV_COMPONENTS_MAX = 8;

struct NtsBytes {
    const uint8_t *data;
    size_t length;
};

// S2V over the associated-data components in order, then the plaintext.
// out receives the tag and the ciphertext, NTS_SIV_TAG_SIZE + length bytes.
int32_t nts_siv_encrypt(const uint8_t key[NTS_KEY_SIZE], const NtsBytes *ad, int32_t ad_count,
                        const uint8_t *plaintext, size_t length, uint8_t *out);
// in holds the tag and the ciphertext (length >= NTS_SIV_TAG_SIZE); plaintext
// receives length - NTS_SIV_TAG_SIZE bytes. NTS_REJECT_AUTH_FAILED when the
// tag does not verify, and then plaintext is wiped.
int32_t nts_siv_decrypt(const uint8_t key[NTS_KEY_SIZE], const NtsBytes *ad, int32_t ad_count, const uint8_t *in,
                        size_t length, uint8_t *plaintext);

// The RFC 5116 AEAD form: components (associated data, nonce).
int32_t nts_siv_seal(const uint8_t key[NTS_KEY_SIZE], NtsBytes nonce, NtsBytes ad, const uint8_t *plaintext,
                     size_t length, uint8_t *out);
int32_t nts_siv_open(const uint8_t key[NTS_KEY_SIZE], NtsBytes nonce, NtsBytes ad, const uint8_t *in, size_t length,
                     uint8_t *plaintext);

// ---------------------------------------------------------------------------
// NTP extension fields for NTS (RFC 8915 section 5, RFC 7822)

inline constexpr int NTS_UID_SIZE = 32;
inline constexpr int NTS_NONCE_SIZE = 16;
inline constexpr int NTS_NTP_HEADER_SIZE = 48;
// A request with the largest cookies and every placeholder fits, and so does
// its reply, which carries as many cookies.
inline constexpr int32_t NTS_NTP_PACKET_MAX = 4096;
// Cookie and placeholder fields together stay within this, so that a request
// and its reply travel unfragmented (IPv6's 1280-byte minimum MTU).
inline constexpr int32_t NTS_NTP_COOKIE_BYTES_MAX = 8 * 108;

struct NtsNtpRequest {
    uint64_t transmit_value;          // the header's random transmit timestamp
    const uint8_t *uid;               // NTS_UID_SIZE random bytes
    const NtsCookie *cookie;          // used for this request only
    int32_t placeholders;             // further cookies asked for
    const uint8_t *nonce;             // NTS_NONCE_SIZE random bytes
    const uint8_t *c2s_key;           // NTS_KEY_SIZE
};

// How many placeholders a request should carry: enough to refill the jar to
// NTS_COOKIES_MAX, within NTS_NTP_COOKIE_BYTES_MAX.
int32_t nts_placeholders_for(int32_t cookies_left, int32_t cookie_length);

// Builds an NTPv4 client request (first byte 0x23) with the NTS fields after
// its 48-byte header. *length receives its size.
int32_t nts_ntp_build_request(const NtsNtpRequest *request, uint8_t *packet, int32_t size, int32_t *length);

struct NtsReplyCookies {
    int32_t count;
    NtsCookie cookies[NTS_COOKIES_MAX];
};

// Checks the NTS fields of a datagram that answers a request with this uid:
// NTS_OK when its authenticator verifies with s2c_key, with the new cookies
// from its encrypted fields in *cookies; NTS_REJECT_NAK for the server's NTS
// NAK to this request; otherwise the NTS_REJECT_ reason it is not the reply.
// The NTP header (mode, stratum, origin) is the caller's to check.
int32_t nts_ntp_check_reply(const uint8_t *packet, int32_t length, const uint8_t uid[NTS_UID_SIZE],
                            const uint8_t s2c_key[NTS_KEY_SIZE], NtsReplyCookies *cookies);

// ---------------------------------------------------------------------------
// TLS 1.3 client through memory buffers

struct NtsTls; // the TLS library's objects; opaque

// Prepares a session for server_name (a host name, checked against the
// certificate's names, or an IPv4/IPv6 address literal, checked against its
// addresses), trusting the certificates of ca_file, or the system's trust
// store when ca_file is null or empty. On failure *out stays null and
// reason (may be null) says why.
int32_t nts_tls_start(const char *server_name, const char *ca_file, NtsTls **out, char *reason, size_t reason_size);
// Begins the handshake: its first bytes wait as output. NTS_PENDING or an error.
int32_t nts_tls_connect(NtsTls *tls);
// Bytes from the peer. Returns NTS_PENDING while the handshake goes on,
// NTS_OK once it is done (and after), or the error that ended the session.
// The handshake is done only with the certificate verified and ALPN "ntske/1"
// agreed.
int32_t nts_tls_receive(NtsTls *tls, const uint8_t *data, int32_t length);
// The bytes waiting to go to the peer: *data points into the session's
// buffer until the next call on it. nts_tls_output_sent drops what went.
int32_t nts_tls_output(NtsTls *tls, const uint8_t **data);
void nts_tls_output_sent(NtsTls *tls, int32_t count);
// Application data, once the handshake is done: all of it is queued as output.
int32_t nts_tls_write(NtsTls *tls, const uint8_t *data, int32_t length);
// Application data that has arrived: NTS_OK with *got > 0, NTS_PENDING when
// none waits, NTS_ERR_KE_TRUNCATED once the peer has closed, or an error.
int32_t nts_tls_read(NtsTls *tls, uint8_t *buffer, int32_t size, int32_t *got);
// RFC 8915 section 5.1: the keys for NTPv4 with AEAD_AES_SIV_CMAC_256.
int32_t nts_tls_export_keys(NtsTls *tls, NtsKeys *keys);
// Queues the close_notify alert as output.
void nts_tls_close(NtsTls *tls);
// Frees everything; null is fine.
void nts_tls_free(NtsTls *tls);
// The TLS library's text for the failure that ended the session; "" if none.
const char *nts_tls_reason(const NtsTls *tls);

// ---------------------------------------------------------------------------
// Key establishment: TLS, the request, the response's records, the keys

enum class NtsKePhase : uint8_t {
    Idle,       // nothing started, or ended
    Connecting, // waiting for the transport's connection
    Handshake,  // TLS handshake under way
    Response,   // request sent; reading the response's records
    Done,       // result complete; close_notify may wait as output
    Failed,     // status says why
};

struct NtsKeSession {
    NtsKePhase phase;
    int32_t status;               // NTS_PENDING, NTS_OK or the error
    NtsTls *tls;
    NtsKeDecoder decoder;
    char reason[NTS_REASON_SIZE]; // detail of a failure: the TLS library's text, the server's code
};

// Prepares a session (the CA file is read here, so a bad one fails before
// any connection). NTS_PENDING or an error; either way nts_ke_end frees it.
int32_t nts_ke_start(NtsKeSession *session, const char *server_name, const char *ca_file);
// The transport's connection is up: the handshake's first bytes wait as output.
int32_t nts_ke_connected(NtsKeSession *session);
// Bytes from the server. NTS_PENDING, NTS_OK once the response is complete
// (nts_ke_result), or the error; output may wait after any of them.
int32_t nts_ke_received(NtsKeSession *session, const uint8_t *data, int32_t length);
// The server ended the connection: NTS_OK if the response was complete,
// else the error.
int32_t nts_ke_peer_closed(NtsKeSession *session);
// What waits to be sent, as nts_tls_output / nts_tls_output_sent.
int32_t nts_ke_output(NtsKeSession *session, const uint8_t **data);
void nts_ke_output_sent(NtsKeSession *session, int32_t count);
// The negotiated result once the status is NTS_OK, else null.
const NtsKeResult *nts_ke_result(const NtsKeSession *session);
// Frees the TLS session and wipes the keys; the status stays. Safe in any
// phase and more than once.
void nts_ke_end(NtsKeSession *session);

// ---------------------------------------------------------------------------
// Cookie jars: per key-establishment server, kept between requests

inline constexpr int NTS_JARS_MAX = 4;      // servers remembered; the least recently used goes
inline constexpr int NTS_PATH_SIZE = 256;    // a CA file's path and its NUL

// What one request takes from a jar.
struct NtsJarDraw {
    NtsKeys keys;
    NtsCookie cookie;                     // used once: it has left the jar
    char ntp_server[NTS_SERVER_TEXT_SIZE]; // "": the key-establishment server's address
    uint16_t ntp_port;
    int32_t cookies_left;
    uint64_t generation;                  // of the keys; hand it back with their cookies
};

// The jar of this server, port and CA file (null or "": the system's trust
// store), or an empty one in place of the least recently used. Returns its
// index, or -1 for a name or path too long to keep. Cookies won under one
// trust anchor are never used for a request that names another.
int32_t nts_jar_open(const char *ke_server, uint16_t ke_port, const char *ca_file);
// Takes the oldest cookie with the keys it belongs to: 1, or 0 when the jar
// is empty and key establishment must run.
int32_t nts_jar_take(int32_t jar, NtsJarDraw *draw);
// A key establishment's result replaces the jar's keys, server and cookies.
void nts_jar_store(int32_t jar, const NtsKeResult *result);
// Cookies of a verified reply, if the jar still holds the keys of that
// request (generation); beyond NTS_COOKIES_MAX they are dropped.
void nts_jar_add(int32_t jar, uint64_t generation, const NtsReplyCookies *cookies);
// An NTS NAK: the server no longer takes these cookies. Empties the jar if it
// still holds the keys of that request.
void nts_jar_drop(int32_t jar, uint64_t generation);
// The address that the NTP server's name (as key establishment gave it)
// was found at, kept in place of the name while the jar holds the keys of
// that request, so later draws need no lookup.
void nts_jar_set_ntp_address(int32_t jar, uint64_t generation, const char *name, const char *address);
int32_t nts_jar_count(int32_t jar);
// Forgets every jar and wipes its keys.
void nts_jar_reset(void);

// Whether this system can do NTS: the TLS library is loaded on the first
// call (see nts_openssl.h). When it cannot, *why (if not null) gets the
// reason, e.g. that libssl.so.3 is not installed.
bool nts_available(const char **why);

// Overwrites keys or cookies that are no longer needed, in a way the compiler
// cannot leave out as a dead store.
void nts_wipe(void *data, size_t size);

#endif
