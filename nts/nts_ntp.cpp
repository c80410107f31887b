// NTS for NTPv4 (RFC 8915 section 5): the extension fields of a request, and
// the checks that make a datagram the authenticated reply to it.
//
// Every extension field (RFC 7822):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |          Field Type           |   Length (header included)    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  .                 Body, padded to a 32-bit word                 .
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// A request: the 48-byte header, Unique Identifier, one NTS Cookie, Cookie
// Placeholders, and last the NTS Authenticator, whose body is
//
//  |        Nonce Length           |      Ciphertext Length        |
//  .                 Nonce, padded to a 32-bit word                .
//  .  Ciphertext (SIV tag, then encrypted fields), padded likewise .
//
// sealed with the client-to-server key over everything before it. A reply
// echoes the Unique Identifier and carries its new cookies inside its own
// authenticator, sealed with the server-to-client key.
#include "nts/nts_openssl.h"

#include <cstring>

#include "nts/nts.h"
#include "nts/nts_wire.h"

namespace {

enum : uint16_t {
    NTS_EF_UNIQUE_IDENTIFIER = 0x0104,
    NTS_EF_COOKIE = 0x0204,
    NTS_EF_COOKIE_PLACEHOLDER = 0x0304,
    NTS_EF_AUTHENTICATOR = 0x0404,
};

// RFC 7822 section 3: no extension field is shorter.
constexpr int32_t NTS_EF_MIN = 16;
// An NTPv4 client request: leap indicator 0, version 4, mode 3. Extension
// fields exist only in version 4.
constexpr uint8_t NTS_NTP_REQUEST_HEADER = 0x23;
constexpr int NTS_NTP_OFFSET_STRATUM = 1;
constexpr int NTS_NTP_OFFSET_REFID = 12;
constexpr int NTS_NTP_OFFSET_TRANSMIT = 40;
// The kiss code of an NTS NAK (RFC 8915 section 5.7).
constexpr uint8_t NTS_KISS_NAK[4] = {'N', 'T', 'S', 'N'};
constexpr int32_t NTS_AUTH_EF_SIZE = 4 + 4 + NTS_NONCE_SIZE + NTS_SIV_TAG_SIZE;

int32_t cookie_field_size(int32_t cookie_length)
{
    return 4 + nts_padded(cookie_length);
}

uint8_t *put_field(uint8_t *p, uint16_t type, const uint8_t *body, int32_t body_length)
{
    const int32_t padded = nts_padded(body_length);
    nts_store_be16(p, type);
    nts_store_be16(p + 2, static_cast<uint16_t>(4 + padded));
    if (body != nullptr)
        std::memcpy(p + 4, body, static_cast<size_t>(body_length));
    else
        std::memset(p + 4, 0, static_cast<size_t>(body_length));
    std::memset(p + 4 + body_length, 0, static_cast<size_t>(padded - body_length));
    return p + 4 + padded;
}

// Takes the new cookies from the fields found inside the reply's
// authenticator. Unencrypted cookies outside it are never taken: a cookie
// seen in the clear would let an observer link this client's requests.
int32_t take_cookies(const uint8_t *plain, int32_t length, NtsReplyCookies *cookies)
{
    for (int32_t pos = 0; pos < length;) {
        if (length - pos < 4)
            return NTS_REJECT_ENCRYPTED_FORMAT;
        const uint16_t type = nts_load_be16(plain + pos);
        const int32_t field = nts_load_be16(plain + pos + 2);
        if (field < 4 || field % 4 != 0 || field > length - pos)
            return NTS_REJECT_ENCRYPTED_FORMAT;
        const int32_t body = field - 4;
        if (type == NTS_EF_COOKIE && nts_cookie_length_ok(body) && cookies->count < NTS_COOKIES_MAX) {
            NtsCookie &c = cookies->cookies[cookies->count++];
            c.length = static_cast<uint16_t>(body);
            std::memcpy(c.bytes, plain + pos + 4, static_cast<size_t>(body));
        }
        pos += field;
    }
    return NTS_OK;
}

} // namespace

int32_t nts_placeholders_for(int32_t cookies_left, int32_t cookie_length)
{
    if (cookie_length <= 0)
        return 0;
    // The cookie sent now comes back as one new cookie; each placeholder asks
    // for one more.
    int32_t wanted = NTS_COOKIES_MAX - cookies_left - 1;
    const int32_t fit = NTS_NTP_COOKIE_BYTES_MAX / cookie_field_size(cookie_length) - 1;
    if (wanted > fit)
        wanted = fit;
    return wanted > 0 ? wanted : 0;
}

int32_t nts_ntp_build_request(const NtsNtpRequest *request, uint8_t *packet, int32_t size, int32_t *length)
{
    if (request == nullptr || packet == nullptr || length == nullptr || request->uid == nullptr ||
        request->cookie == nullptr || request->nonce == nullptr || request->c2s_key == nullptr ||
        request->placeholders < 0 || !nts_cookie_length_ok(request->cookie->length))
        return NTS_ERR_INVALID_PARAMETER;
    const int32_t cookie_field = cookie_field_size(request->cookie->length);
    const int64_t total = NTS_NTP_HEADER_SIZE + 4 + NTS_UID_SIZE +
                          static_cast<int64_t>(cookie_field) * (1 + request->placeholders) + NTS_AUTH_EF_SIZE;
    if (total > size || total > NTS_NTP_PACKET_MAX)
        return NTS_ERR_INVALID_PARAMETER;

    std::memset(packet, 0, NTS_NTP_HEADER_SIZE);
    packet[0] = NTS_NTP_REQUEST_HEADER;
    // The random transmit value, as in a plain request: the server echoes it
    // as the reply's originate timestamp.
    for (int i = 0; i < 8; ++i)
        packet[NTS_NTP_OFFSET_TRANSMIT + i] = static_cast<uint8_t>(request->transmit_value >> (56 - 8 * i));

    uint8_t *p = packet + NTS_NTP_HEADER_SIZE;
    p = put_field(p, NTS_EF_UNIQUE_IDENTIFIER, request->uid, NTS_UID_SIZE);
    p = put_field(p, NTS_EF_COOKIE, request->cookie->bytes, request->cookie->length);
    // Placeholders are as long as the cookie, so the request is as long as
    // the reply that carries the new cookies: the server amplifies nothing.
    for (int32_t i = 0; i < request->placeholders; ++i)
        p = put_field(p, NTS_EF_COOKIE_PLACEHOLDER, nullptr, request->cookie->length);

    // The authenticator: nonce, then the SIV tag over everything before this
    // field. No fields are encrypted, so the ciphertext is the tag alone. A
    // 16-byte nonce needs no further padding (RFC 8915 section 5.6).
    const int32_t associated = static_cast<int32_t>(p - packet);
    nts_store_be16(p, NTS_EF_AUTHENTICATOR);
    nts_store_be16(p + 2, static_cast<uint16_t>(NTS_AUTH_EF_SIZE));
    nts_store_be16(p + 4, NTS_NONCE_SIZE);
    nts_store_be16(p + 6, NTS_SIV_TAG_SIZE);
    std::memcpy(p + 8, request->nonce, NTS_NONCE_SIZE);
    const NtsBytes nonce{request->nonce, NTS_NONCE_SIZE};
    const NtsBytes ad{packet, static_cast<size_t>(associated)};
    const int32_t sealed = nts_siv_seal(request->c2s_key, nonce, ad, nullptr, 0, p + 8 + NTS_NONCE_SIZE);
    if (sealed != NTS_OK)
        return sealed;
    *length = associated + NTS_AUTH_EF_SIZE;
    return NTS_OK;
}

int32_t nts_ntp_check_reply(const uint8_t *packet, int32_t length, const uint8_t uid[NTS_UID_SIZE],
                            const uint8_t s2c_key[NTS_KEY_SIZE], NtsReplyCookies *cookies)
{
    if (packet == nullptr || uid == nullptr || s2c_key == nullptr || cookies == nullptr)
        return NTS_ERR_INVALID_PARAMETER;
    cookies->count = 0;

    // The checks run in this order; the first that fails decides. Cheap ones
    // come first, so a flood of forged datagrams costs no decryption.
    if (length < NTS_NTP_HEADER_SIZE || length > NTS_NTP_PACKET_MAX || length % 4 != 0)
        return NTS_REJECT_FORMAT;                      // no NTPv4 packet with extension fields
    if ((packet[0] >> 3 & 7) != 4)
        return NTS_REJECT_FORMAT;                      // extension fields exist only in version 4

    bool uid_seen = false;
    int32_t auth_at = -1;
    for (int32_t pos = NTS_NTP_HEADER_SIZE; pos < length;) {
        const uint16_t type = nts_load_be16(packet + pos);
        const int32_t field = nts_load_be16(packet + pos + 2);
        if (field < NTS_EF_MIN || field % 4 != 0 || field > length - pos)
            return NTS_REJECT_FORMAT;                  // a field that does not tile the packet (or a legacy MAC)
        if (type == NTS_EF_UNIQUE_IDENTIFIER) {
            // Every copy must be ours: the identifier binds the reply to this
            // request, so a replayed reply to an earlier one is refused.
            if (field - 4 != NTS_UID_SIZE || !nts_equal_secret(packet + pos + 4, uid, NTS_UID_SIZE))
                return NTS_REJECT_UID_MISMATCH;
            uid_seen = true;
        } else if (type == NTS_EF_AUTHENTICATOR) {
            // Fields after it would not be covered by its tag.
            if (pos + field != length)
                return NTS_REJECT_AUTH_NOT_LAST;
            auth_at = pos;
        }
        pos += field;
    }
    if (!uid_seen)
        return NTS_REJECT_NO_UID;
    if (auth_at < 0) {
        // An NTS NAK is a kiss-o'-death without an authenticator; only the
        // echoed identifier ties it to our request (RFC 8915 section 5.7).
        if (packet[NTS_NTP_OFFSET_STRATUM] == 0 &&
            std::memcmp(packet + NTS_NTP_OFFSET_REFID, NTS_KISS_NAK, sizeof NTS_KISS_NAK) == 0)
            return NTS_REJECT_NAK;
        return NTS_REJECT_NO_AUTH;
    }

    const uint8_t *body = packet + auth_at + 4;
    const int32_t body_length = nts_load_be16(packet + auth_at + 2) - 4;
    if (body_length < 4)
        return NTS_REJECT_AUTH_FORMAT;
    const int32_t nonce_length = nts_load_be16(body);
    const int32_t ciphertext_length = nts_load_be16(body + 2);
    if (nonce_length < 1 || ciphertext_length < NTS_SIV_TAG_SIZE ||
        4 + nts_padded(nonce_length) + nts_padded(ciphertext_length) > body_length)
        return NTS_REJECT_AUTH_FORMAT;
    const uint8_t *nonce = body + 4;
    const uint8_t *ciphertext = nonce + nts_padded(nonce_length);

    uint8_t plain[NTS_NTP_PACKET_MAX];
    const int32_t plain_length = ciphertext_length - NTS_SIV_TAG_SIZE;
    const NtsBytes n{nonce, static_cast<size_t>(nonce_length)};
    const NtsBytes ad{packet, static_cast<size_t>(auth_at)};
    const int32_t opened = nts_siv_open(s2c_key, n, ad, ciphertext, static_cast<size_t>(ciphertext_length), plain);
    if (opened != NTS_OK)
        return opened;                                 // forged, altered, or sealed with other keys
    const int32_t taken = take_cookies(plain, plain_length, cookies);
    nts_wipe(plain, static_cast<size_t>(plain_length));
    if (taken != NTS_OK)
        cookies->count = 0;
    return taken;
}
