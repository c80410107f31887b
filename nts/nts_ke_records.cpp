// NTS-KE records (RFC 8915 section 4): the client's request, and a server's
// response decoded from a byte stream that may arrive in pieces of any size.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |C|         Record Type         |          Body Length          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  .                          Record Body                          .
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// C, the critical bit: a receiver that does not know the record type must
// fail rather than ignore it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "nts/nts.h"
#include "nts/nts_wire.h"

namespace {

enum : uint16_t {
    NTS_KE_END_OF_MESSAGE = 0,
    NTS_KE_NEXT_PROTOCOL = 1,
    NTS_KE_ERROR = 2,
    NTS_KE_WARNING = 3,
    NTS_KE_AEAD_ALGORITHM = 4,
    NTS_KE_NEW_COOKIE = 5,
    NTS_KE_SERVER = 6,
    NTS_KE_PORT_RECORD = 7,
};

constexpr uint16_t NTS_KE_CRITICAL = 0x8000;

// Servers must not send more than one of these (RFC 8915 sections 4.1.2,
// 4.1.5, 4.1.7, 4.1.8): a second one is a broken or hostile response, and
// taking either would be a guess.
constexpr uint32_t once_only(uint16_t type)
{
    return type == NTS_KE_NEXT_PROTOCOL || type == NTS_KE_AEAD_ALGORITHM || type == NTS_KE_SERVER ||
                   type == NTS_KE_PORT_RECORD
               ? 1u << type
               : 0u;
}

uint8_t *put_record(uint8_t *p, bool critical, uint16_t type, const uint8_t *body, uint16_t length)
{
    nts_store_be16(p, static_cast<uint16_t>((critical ? NTS_KE_CRITICAL : 0) | type));
    nts_store_be16(p + 2, length);
    if (length > 0)
        std::memcpy(p + 4, body, length);
    return p + 4 + length;
}

bool is_ldh(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// RFC 8915 section 4.1.7: an IPv4 address in dotted decimal, an IPv6 address
// (without a zone), or a fully qualified domain name in ASCII (A-labels).
// Anything else could smuggle text into the resolver: spaces, control
// characters, a zone, or a numeric form such as "1.2.3" that the resolver
// would read as an address nobody named.
bool valid_server_text(const char *text)
{
    const size_t length = std::strlen(text);
    if (length == 0)
        return false;
    uint8_t address[16];
    if (inet_pton(AF_INET, text, address) == 1)
        return true;
    if (std::strchr(text, ':') != nullptr)
        return inet_pton(AF_INET6, text, address) == 1;

    // A name: labels of 1 to 63 letters, digits and hyphens, not beginning or
    // ending with a hyphen, at most 253 characters without the final dot.
    const size_t name_length = text[length - 1] == '.' ? length - 1 : length;
    if (name_length == 0 || name_length > 253)
        return false;
    size_t label_start = 0;
    bool last_label_numeric = true;
    for (size_t i = 0; i <= name_length; ++i) {
        if (i < name_length && text[i] != '.') {
            if (!is_ldh(text[i]))
                return false;
            continue;
        }
        const size_t label_length = i - label_start;
        if (label_length == 0 || label_length > 63)
            return false;
        if (text[label_start] == '-' || text[i - 1] == '-')
            return false;
        last_label_numeric = true;
        for (size_t k = label_start; k < i; ++k)
            last_label_numeric = last_label_numeric && text[k] >= '0' && text[k] <= '9';
        label_start = i + 1;
    }
    // No top-level domain is all digits; such a name is an address in a form
    // that dotted decimal does not allow.
    return !last_label_numeric;
}

int32_t fail(NtsKeDecoder *d, int32_t code)
{
    d->status = code;
    return code;
}

// The header is complete: decide what the record may be before its body
// comes, so a record that cannot be right fails at once.
int32_t begin_record(NtsKeDecoder *d)
{
    const uint16_t word = nts_load_be16(d->header);
    d->type = word & ~NTS_KE_CRITICAL;
    d->critical = (word & NTS_KE_CRITICAL) != 0;
    d->body_length = nts_load_be16(d->header + 2);
    d->body_fill = 0;
    d->keep_body = 0;

    if (++d->records > NTS_KE_RECORDS_MAX)
        return fail(d, NTS_ERR_KE_TOO_LONG);
    if (d->total + d->body_length > NTS_KE_RESPONSE_MAX)
        return fail(d, NTS_ERR_KE_TOO_LONG);
    if (d->seen & once_only(d->type))
        return fail(d, NTS_ERR_KE_DUPLICATE);
    d->seen |= once_only(d->type);

    const uint16_t n = d->body_length;
    switch (d->type) {
    case NTS_KE_END_OF_MESSAGE:
        if (n != 0)
            return fail(d, NTS_ERR_KE_BAD_RECORD);
        break;
    case NTS_KE_NEXT_PROTOCOL:
    case NTS_KE_AEAD_ALGORITHM:
        // An empty list says the server shares none of ours; one ID is its
        // choice. More than one is no choice at all.
        if (n != 0 && n != 2)
            return fail(d, NTS_ERR_KE_BAD_RECORD);
        d->keep_body = 1;
        break;
    case NTS_KE_ERROR:
    case NTS_KE_WARNING:
    case NTS_KE_PORT_RECORD:
        if (n != 2)
            return fail(d, NTS_ERR_KE_BAD_RECORD);
        d->keep_body = 1;
        break;
    case NTS_KE_NEW_COOKIE:
        // A cookie that could not be sent back as it came (nts_wire.h) is
        // skipped; the response may still carry usable ones.
        d->keep_body = nts_cookie_length_ok(n);
        break;
    case NTS_KE_SERVER:
        if (n == 0 || n >= NTS_SERVER_TEXT_SIZE)
            return fail(d, NTS_ERR_KE_BAD_SERVER);
        d->keep_body = 1;
        break;
    default:
        // RFC 8915 section 4: an unrecognised critical record ends the
        // exchange; any other unknown record is ignored.
        if (d->critical)
            return fail(d, NTS_ERR_KE_UNKNOWN_CRITICAL);
        break;
    }
    return NTS_PENDING;
}

// End of Message: the response is usable only with NTPv4, our AEAD and at
// least one cookie (RFC 8915 section 4: exactly one Next Protocol record,
// and for NTPv4 exactly one AEAD record).
int32_t end_of_message(NtsKeDecoder *d)
{
    NtsKeResult &r = d->result;
    if (!(d->seen & once_only(NTS_KE_NEXT_PROTOCOL)))
        return fail(d, NTS_ERR_KE_NO_PROTOCOL);
    if (!(d->seen & once_only(NTS_KE_AEAD_ALGORITHM)))
        return fail(d, NTS_ERR_KE_NO_ALGORITHM);
    if (r.cookie_count == 0)
        return fail(d, NTS_ERR_KE_NO_COOKIES);
    d->status = NTS_OK;
    return NTS_OK;
}

// The body is complete.
int32_t finish_record(NtsKeDecoder *d)
{
    NtsKeResult &r = d->result;
    const uint8_t *body = d->body;
    switch (d->type) {
    case NTS_KE_END_OF_MESSAGE:
        return end_of_message(d);
    case NTS_KE_NEXT_PROTOCOL:
        // Only what we offered may be chosen.
        if (d->body_length == 0 || nts_load_be16(body) != NTS_PROTOCOL_NTPV4)
            return fail(d, NTS_ERR_KE_NO_PROTOCOL);
        r.protocol = NTS_PROTOCOL_NTPV4;
        break;
    case NTS_KE_AEAD_ALGORITHM:
        if (d->body_length == 0 || nts_load_be16(body) != NTS_AEAD_AES_SIV_CMAC_256)
            return fail(d, NTS_ERR_KE_NO_ALGORITHM);
        r.algorithm = NTS_AEAD_AES_SIV_CMAC_256;
        break;
    case NTS_KE_ERROR:
        // RFC 8915 section 4.1.3: the client discards the keys and stops.
        r.server_code = nts_load_be16(body);
        return fail(d, NTS_ERR_KE_SERVER_ERROR);
    case NTS_KE_WARNING:
        // No warning codes are defined, and section 4.1.4 has unrecognised
        // ones treated as errors.
        r.server_code = nts_load_be16(body);
        return fail(d, NTS_ERR_KE_WARNING);
    case NTS_KE_NEW_COOKIE:
        // A server sends eight; more than a jar holds are dropped.
        if (d->keep_body && r.cookie_count < NTS_COOKIES_MAX) {
            NtsCookie &c = r.cookies[r.cookie_count++];
            c.length = d->body_length;
            std::memcpy(c.bytes, body, d->body_length);
        }
        break;
    case NTS_KE_SERVER:
        std::memcpy(r.server, body, d->body_length);
        r.server[d->body_length] = '\0';
        // A NUL inside would cut the text short of what was checked.
        if (std::strlen(r.server) != d->body_length || !valid_server_text(r.server)) {
            r.server[0] = '\0';
            return fail(d, NTS_ERR_KE_BAD_SERVER);
        }
        break;
    case NTS_KE_PORT_RECORD:
        r.port = nts_load_be16(body);
        if (r.port == 0)
            return fail(d, NTS_ERR_KE_BAD_SERVER);
        break;
    default:
        break;
    }
    d->header_fill = 0;
    return NTS_PENDING;
}

} // namespace

int32_t nts_ke_build_request(uint8_t out[NTS_KE_REQUEST_SIZE])
{
    // RFC 8915 section 4: Next Protocol and End of Message are critical; the
    // AEAD record may be, and is, since NTPv4 cannot go on without it.
    uint8_t protocol[2], algorithm[2];
    nts_store_be16(protocol, NTS_PROTOCOL_NTPV4);
    nts_store_be16(algorithm, NTS_AEAD_AES_SIV_CMAC_256);
    uint8_t *p = put_record(out, true, NTS_KE_NEXT_PROTOCOL, protocol, 2);
    p = put_record(p, true, NTS_KE_AEAD_ALGORITHM, algorithm, 2);
    p = put_record(p, true, NTS_KE_END_OF_MESSAGE, nullptr, 0);
    return static_cast<int32_t>(p - out);
}

void nts_ke_decoder_init(NtsKeDecoder *decoder)
{
    std::memset(decoder, 0, sizeof *decoder);
    decoder->status = NTS_PENDING;
    decoder->result.port = NTS_NTP_PORT;
}

int32_t nts_ke_decode(NtsKeDecoder *d, const uint8_t *data, int32_t length, int32_t *consumed)
{
    int32_t pos = 0;
    if (data == nullptr || length < 0)
        length = 0;
    while (d->status == NTS_PENDING && pos < length) {
        if (d->header_fill < 4) {
            const int32_t n = std::min<int32_t>(4 - d->header_fill, length - pos);
            std::memcpy(d->header + d->header_fill, data + pos, static_cast<size_t>(n));
            d->header_fill += n;
            d->total += n;
            pos += n;
            if (d->total > NTS_KE_RESPONSE_MAX) {
                fail(d, NTS_ERR_KE_TOO_LONG);
                break;
            }
            if (d->header_fill < 4)
                break;
            if (begin_record(d) != NTS_PENDING)
                break;
        } else {
            const int32_t n = std::min<int32_t>(d->body_length - d->body_fill, length - pos);
            if (d->keep_body)
                std::memcpy(d->body + d->body_fill, data + pos, static_cast<size_t>(n));
            d->body_fill += n;
            d->total += n;
            pos += n;
        }
        if (d->header_fill == 4 && d->body_fill == d->body_length)
            finish_record(d);
    }
    if (consumed != nullptr)
        *consumed = pos;
    return d->status;
}
