// Byte order and field sizes shared by the NTS codecs. Private to nts/.
#ifndef VELNAR_NTS_WIRE_H
#define VELNAR_NTS_WIRE_H

#include <cstdint>

#include "nts/nts.h"

// Byte order changes only at the wire: in memory every value is host order.
constexpr uint16_t nts_load_be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

constexpr void nts_store_be16(uint8_t *p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Fields are padded to a multiple of four bytes (RFC 7822).
constexpr int32_t nts_padded(int32_t length)
{
    return (length + 3) & ~3;
}

// A cookie goes back to the server as the body of one extension field: whole
// 32-bit words, and with the field's header at least the 16 bytes RFC 7822
// section 3 asks of every field. No real cookie is shorter, since it carries
// sealed keys.
constexpr int32_t NTS_COOKIE_MIN = 12;
constexpr bool nts_cookie_length_ok(int32_t length)
{
    return length >= NTS_COOKIE_MIN && length <= NTS_COOKIE_MAX && length % 4 == 0;
}

#endif
