// Addresses of either family: parsing, canonical text, comparison, name
// lookup, and the conversions to and from the system's socket addresses.
// The only code of the library that looks at an SkAddress's bytes.
#include "sockets/sock_platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "sockets/sock_internal.h"
#include "sockets/sock_test_seams.h"

namespace {

// A DNS name is at most 255 octets on the wire: 253 characters of text
// without the final dot. A label is 1 to 63 (RFC 1035 section 2.3.4).
constexpr size_t SK_NAME_MAX = 253;
constexpr size_t SK_LABEL_MAX = 63;
// How many of a name's addresses one lookup looks at, before its filter by
// family and its capacity.
constexpr int SK_LOOKUP_MAX = 64;
// The longest IPv6 text inet_pton is handed (the mixed form
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"), with its terminator.
constexpr size_t SK_IPV6_TEXT = 46;

std::atomic<SkNameLookup> name_lookup{nullptr};

int digit_value(char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

// IPv4 text in the forms inet_aton and inet_addr have always taken, which
// getaddrinfo takes too: one to four parts separated by dots, each decimal,
// octal (a leading 0) or hex (0x), the last part filling the bytes the others
// leave ("127.1" is 127.0.0.1, "10.65536" is 10.1.0.0). Written out here
// rather than left to inet_addr, which cannot tell 255.255.255.255 from a
// failure, and on glibc takes anything after a blank.
bool parse_ipv4(const char *text, SkAddress *out)
{
    uint64_t parts[4];
    int n = 0;
    const char *p = text;
    for (;;) {
        if (n == 4)
            return false;
        int base = 10;
        if (p[0] == '0') {
            base = 8;
            if (p[1] == 'x' || p[1] == 'X') {
                base = 16;
                p += 2;
            }
        }
        const char *digits = p;
        uint64_t value = 0;
        for (int d; (d = digit_value(*p, base)) >= 0; ++p) {
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            if (value > 0xFFFFFFFFu)
                return false;
        }
        if (p == digits)
            return false;
        parts[n++] = value;
        if (*p == '\0')
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    // Every part but the last is one byte; the last fills the rest.
    uint32_t value = 0;
    for (int i = 0; i < n - 1; ++i) {
        if (parts[i] > 0xFF)
            return false;
        value |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
    }
    const int last_bits = 32 - 8 * (n - 1);
    if (last_bits < 32 && parts[n - 1] >> last_bits != 0)
        return false;
    value |= static_cast<uint32_t>(parts[n - 1]);
    *out = SkAddress{};
    out->family = SK_FAMILY_IPV4;
    for (int i = 0; i < 4; ++i)
        out->bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    return true;
}

// Addresses that mean an interface, not a host, and so need a zone to be
// sent to: link-local unicast (fe80::/10) and interface- and link-local
// multicast (ffx1::/16, ffx2::/16). RFC 4007 section 6.
bool needs_zone(const uint8_t bytes[16])
{
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80)
        return true;
    return bytes[0] == 0xFF && ((bytes[1] & 0x0F) == 1 || (bytes[1] & 0x0F) == 2);
}

// ::ffff:0:0/96: an IPv4 address written as IPv6 (RFC 4291 section 2.5.5.2).
bool is_ipv4_mapped(const uint8_t bytes[16])
{
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(bytes, prefix, sizeof prefix) == 0;
}

void set_ipv4(const uint8_t bytes[4], SkAddress *out)
{
    *out = SkAddress{};
    out->family = SK_FAMILY_IPV4;
    std::memcpy(out->bytes, bytes, 4);
}

// The interface a zone names: by name ("eth0") or by index ("2"); 0 when it
// names none, so a typing mistake is never taken for "any interface".
uint32_t zone_index(const char *zone, size_t length)
{
    char name[IF_NAMESIZE];
    if (length == 0 || length >= sizeof name)
        return 0;
    std::memcpy(name, zone, length);
    name[length] = '\0';
    bool digits = true;
    for (size_t i = 0; i < length; ++i)
        digits = digits && zone[i] >= '0' && zone[i] <= '9';
    if (!digits)
        return sk_interface_index(name);
    uint64_t index = 0;
    for (size_t i = 0; i < length && index <= 0xFFFFFFFFu; ++i)
        index = index * 10 + static_cast<uint64_t>(zone[i] - '0');
    char known[IF_NAMESIZE];
    if (index == 0 || index > 0xFFFFFFFFu || !sk_interface_name(static_cast<uint32_t>(index), known))
        return 0;
    return static_cast<uint32_t>(index);
}

// IPv6 text as inet_pton takes it, in brackets or not, with a zone after '%'
// where the address needs one.
bool parse_ipv6(const char *text, SkAddress *out)
{
    const char *begin = text;
    const char *end = text + std::strlen(text);
    if (*begin == '[') {
        if (end - begin < 2 || end[-1] != ']')
            return false;
        ++begin;
        --end;
    }
    const char *percent = static_cast<const char *>(std::memchr(begin, '%', static_cast<size_t>(end - begin)));
    const char *address_end = percent != nullptr ? percent : end;
    char address[SK_IPV6_TEXT];
    const size_t length = static_cast<size_t>(address_end - begin);
    if (length == 0 || length >= sizeof address)
        return false;
    std::memcpy(address, begin, length);
    address[length] = '\0';
    uint8_t bytes[16];
    if (inet_pton(AF_INET6, address, bytes) != 1)
        return false;
    if (is_ipv4_mapped(bytes)) {
        if (percent != nullptr)
            return false;
        set_ipv4(bytes + 12, out);
        return true;
    }
    uint32_t scope = 0;
    if (percent != nullptr) {
        // A zone on an address that needs none would be dropped by the
        // system, or make replies from the address fail to match.
        if (!needs_zone(bytes))
            return false;
        scope = zone_index(percent + 1, static_cast<size_t>(end - percent - 1));
        if (scope == 0)
            return false;
    }
    *out = SkAddress{};
    out->family = SK_FAMILY_IPV6;
    std::memcpy(out->bytes, bytes, sizeof bytes);
    out->scope_id = scope;
    return true;
}

// Text that can only be meant as an address: it has a ':' or a bracket, or
// its last label is all digits (RFC 3696 section 2: no top-level domain is).
bool must_be_literal(const char *name)
{
    if (std::strpbrk(name, ":[]") != nullptr)
        return true;
    size_t end = std::strlen(name);
    if (end > 0 && name[end - 1] == '.')
        --end;
    size_t begin = end;
    while (begin > 0 && name[begin - 1] != '.')
        --begin;
    if (begin == end)
        return false;
    for (size_t i = begin; i < end; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// A name DNS can carry: at most 253 characters (and a final dot), labels of
// 1 to 63, no blank or control character (no host name has one, and a hosts
// file cannot even hold one). Which other characters it holds is the
// resolver's business (a hosts file may know names DNS would not).
bool name_fits_dns(const char *name)
{
    size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '.')
        --length;
    if (length == 0 || length > SK_NAME_MAX)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == 0x7F)
            return false;
        if (c != '.') {
            if (++label > SK_LABEL_MAX)
                return false;
            continue;
        }
        if (label == 0)
            return false;
        label = 0;
    }
    return label > 0;
}

int32_t system_lookup(const char *name, SkAddress *list, int32_t capacity, int32_t *count)
{
    *count = 0;
    addrinfo *found = sk_getaddrinfo(name, AF_UNSPEC);
    if (found == nullptr)
        return SK_ERROR;
    for (const addrinfo *ai = found; ai != nullptr && *count < capacity; ai = ai->ai_next) {
        sockaddr_storage address{};
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof address)
            continue;
        std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
        if (sk_from_sockaddr(address, &list[*count]))
            ++*count;
    }
    freeaddrinfo(found);
    return *count > 0 ? SK_OK : SK_ERROR;
}

// IPv6 text as RFC 5952 section 4 has it: groups in lower-case hex without
// leading zeros, the longest run of two or more zero groups (the first of
// equals) as "::". Written out rather than left to inet_ntop, whose forms
// differ between systems (Windows and glibc disagree on a lone zero group and
// on IPv4-compatible addresses), since one address must have one text on
// every system: the text keys the engine's kiss table. An IPv4-mapped
// address never gets here: it is the IPv4 address.
void format_ipv6(const uint8_t bytes[16], char *out, size_t size)
{
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int run = -1, run_length = 0;
    for (int i = 0; i < 8;) {
        int end = i;
        while (end < 8 && groups[end] == 0)
            ++end;
        if (end - i > run_length) {
            run = i;
            run_length = end - i;
        }
        i = end > i ? end : i + 1;
    }
    if (run_length < 2)
        run = -1;
    size_t used = 0;
    auto append = [&](const char *format, unsigned value) {
        const int n = std::snprintf(out + used, size - used, format, value);
        used += n > 0 ? std::min(static_cast<size_t>(n), size - used - 1) : 0;
    };
    out[0] = '\0';
    for (int i = 0; i < 8;) {
        if (i == run) {
            append("::", 0);
            i += run_length;
            continue;
        }
        append(i > 0 && i != run + run_length ? ":%x" : "%x", groups[i]);
        ++i;
    }
}

bool family_valid(int32_t family)
{
    return family == SK_FAMILY_ANY || family == SK_FAMILY_IPV4 || family == SK_FAMILY_IPV6;
}

} // namespace

addrinfo *sk_getaddrinfo(const char *name, int af)
{
    // One entry per address: the datagram kind alone (getaddrinfo would
    // list each address once per socket type otherwise).
    addrinfo hints{};
    hints.ai_family = af;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return nullptr;
    return found;
}

bool sk_to_sockaddr(const SkAddress &address, sockaddr_storage *out, SkSockLen *length)
{
    *out = sockaddr_storage{};
    if (address.family == SK_FAMILY_IPV4) {
        auto *in = reinterpret_cast<sockaddr_in *>(out);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        std::memcpy(&in->sin_addr, address.bytes, 4);
        *length = sizeof(sockaddr_in);
        return true;
    }
    if (address.family == SK_FAMILY_IPV6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        std::memcpy(&in6->sin6_addr, address.bytes, 16);
        in6->sin6_scope_id = address.scope_id;
        *length = sizeof(sockaddr_in6);
        return true;
    }
    *length = 0;
    return false;
}

bool sk_from_sockaddr(const sockaddr_storage &from, SkAddress *out)
{
    *out = SkAddress{};
    if (from.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&from);
        set_ipv4(reinterpret_cast<const uint8_t *>(&in->sin_addr), out);
        out->port = ntohs(in->sin_port);
        return true;
    }
    if (from.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&from);
        const auto *bytes = reinterpret_cast<const uint8_t *>(&in6->sin6_addr);
        // One address, one value: an IPv4 sender seen through an IPv6
        // socket is the IPv4 address.
        if (is_ipv4_mapped(bytes)) {
            set_ipv4(bytes + 12, out);
        } else {
            out->family = SK_FAMILY_IPV6;
            std::memcpy(out->bytes, bytes, 16);
            out->scope_id = needs_zone(bytes) ? static_cast<uint32_t>(in6->sin6_scope_id) : 0;
        }
        out->port = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

SkAddress sk_ipv4_address(uint32_t address, uint16_t port)
{
    SkAddress out{};
    out.family = SK_FAMILY_IPV4;
    out.port = port;
    std::memcpy(out.bytes, &address, 4);
    return out;
}

int sk_af_of(int32_t family)
{
    if (family == SK_FAMILY_IPV4)
        return AF_INET;
    if (family == SK_FAMILY_IPV6)
        return AF_INET6;
    return -1;
}

SkNameLookup sk_set_name_lookup(SkNameLookup lookup) { return name_lookup.exchange(lookup); }

extern "C" int32_t sock_parse_address(const char *text, SkAddress *out)
{
    if (text == nullptr || out == nullptr)
        return SK_INVALID_PARAMETER;
    SkAddress parsed{};
    if (!parse_ipv4(text, &parsed) && !parse_ipv6(text, &parsed)) {
        *out = SkAddress{};
        return SK_BAD_ADDRESS;
    }
    *out = parsed;
    return SK_OK;
}

extern "C" int32_t sock_format_address(const SkAddress *address, int32_t with_port, char *out, int32_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (address == nullptr || out == nullptr || size <= 0)
        return SK_INVALID_PARAMETER;
    char host[SK_IPV6_TEXT + 1 + IF_NAMESIZE];
    if (address->family == SK_FAMILY_IPV4) {
        if (inet_ntop(AF_INET, address->bytes, host, sizeof host) == nullptr)
            return SK_INVALID_PARAMETER;
    } else if (address->family == SK_FAMILY_IPV6) {
        format_ipv6(address->bytes, host, SK_IPV6_TEXT);
        if (address->scope_id != 0) {
            char name[IF_NAMESIZE];
            const size_t used = std::strlen(host);
            if (sk_interface_name(address->scope_id, name))
                std::snprintf(host + used, sizeof host - used, "%%%s", name);
            else
                std::snprintf(host + used, sizeof host - used, "%%%lu", static_cast<unsigned long>(address->scope_id));
        }
    } else {
        return SK_INVALID_PARAMETER;
    }
    int n;
    if (!with_port)
        n = std::snprintf(out, static_cast<size_t>(size), "%s", host);
    else if (address->family == SK_FAMILY_IPV6)
        n = std::snprintf(out, static_cast<size_t>(size), "[%s]:%u", host, static_cast<unsigned>(address->port));
    else
        n = std::snprintf(out, static_cast<size_t>(size), "%s:%u", host, static_cast<unsigned>(address->port));
    if (n < 0 || n >= size) {
        out[0] = '\0';
        return SK_INVALID_PARAMETER;
    }
    return SK_OK;
}

extern "C" int32_t sock_address_equal(const SkAddress *a, const SkAddress *b)
{
    if (a == nullptr || b == nullptr || a->family != b->family || a->port != b->port)
        return 0;
    if (a->family == SK_FAMILY_IPV4)
        return std::memcmp(a->bytes, b->bytes, 4) == 0 ? 1 : 0;
    if (a->family == SK_FAMILY_IPV6)
        return std::memcmp(a->bytes, b->bytes, 16) == 0 && a->scope_id == b->scope_id ? 1 : 0;
    return 0;
}

extern "C" int32_t sock_resolve_address(const char *name, int32_t family, SkAddress *list, int32_t capacity,
                                        int32_t *count)
{
    if (!sk_running())
        return SK_NOT_INITIALISED;
    if (name == nullptr || name[0] == '\0' || list == nullptr || capacity <= 0 || count == nullptr ||
        !family_valid(family))
        return SK_INVALID_PARAMETER;
    *count = 0;

    auto of_family = [family](const SkAddress &a) { return family == SK_FAMILY_ANY || a.family == family; };
    SkAddress literal{};
    if (sock_parse_address(name, &literal) == SK_OK) {
        if (!of_family(literal))
            return SK_WRONG_FAMILY;
        list[0] = literal;
        *count = 1;
        return SK_OK;
    }
    // Nothing that looks like an address, or cannot be a name, is looked up:
    // a resolver would send it to the network's name servers, and some
    // answer anything.
    if (must_be_literal(name) || !name_fits_dns(name))
        return SK_BAD_ADDRESS;

    SkAddress found[SK_LOOKUP_MAX];
    int32_t found_count = 0;
    const SkNameLookup lookup = name_lookup.load();
    const int32_t rc = lookup != nullptr ? lookup(name, found, SK_LOOKUP_MAX, &found_count)
                                         : system_lookup(name, found, SK_LOOKUP_MAX, &found_count);
    if (rc != SK_OK || found_count <= 0)
        return SK_ERROR;
    for (int32_t i = 0; i < found_count && i < SK_LOOKUP_MAX && *count < capacity; ++i) {
        SkAddress address = found[i];
        address.port = 0;
        if (!of_family(address))
            continue;
        bool seen = false;
        for (int32_t j = 0; j < *count && !seen; ++j)
            seen = sock_address_equal(&list[j], &address) != 0;
        if (!seen)
            list[(*count)++] = address;
    }
    return *count > 0 ? SK_OK : SK_WRONG_FAMILY;
}
