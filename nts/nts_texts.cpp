// The texts of the NTS codes: one table, indexed by code.
#include <iterator>

#include "nts/nts.h"

namespace {

// The text of code n sits at index n, so entries must keep the order of the codes' values; an
// entry inserted out of place gives every later code the wrong text.
constexpr const char *nts_texts[] = {
    "NTS: success",                                             // NTS_OK
    "NTS: exchange under way",                                  // NTS_PENDING
    "NTS: invalid parameters",                                  // NTS_ERR_INVALID_PARAMETER
    "NTS: out of memory",                                       // NTS_ERR_NO_MEMORY
    "NTS: cryptographic operation failed",                      // NTS_ERR_CRYPTO
    "NTS: TLS failure",                                         // NTS_ERR_TLS
    "NTS: server certificate not accepted",                     // NTS_ERR_TLS_CERTIFICATE
    "NTS: CA file could not be read",                           // NTS_ERR_TLS_CA_FILE
    "NTS: server does not offer NTS key establishment (ALPN)",  // NTS_ERR_TLS_ALPN
    "NTS: TLS key export failed",                               // NTS_ERR_TLS_EXPORT
    "NTS: key establishment server reported an error",          // NTS_ERR_KE_SERVER_ERROR
    "NTS: key establishment server sent a warning",             // NTS_ERR_KE_WARNING
    "NTS: unknown critical record in key establishment",        // NTS_ERR_KE_UNKNOWN_CRITICAL
    "NTS: server does not offer NTPv4",                         // NTS_ERR_KE_NO_PROTOCOL
    "NTS: no common AEAD algorithm",                            // NTS_ERR_KE_NO_ALGORITHM
    "NTS: server sent no cookies",                              // NTS_ERR_KE_NO_COOKIES
    "NTS: malformed key establishment record",                  // NTS_ERR_KE_BAD_RECORD
    "NTS: duplicate key establishment record",                  // NTS_ERR_KE_DUPLICATE
    "NTS: invalid NTP server or port negotiated",               // NTS_ERR_KE_BAD_SERVER
    "NTS: key establishment response too long",                 // NTS_ERR_KE_TOO_LONG
    "NTS: key establishment ended before End of Message",       // NTS_ERR_KE_TRUNCATED
    "NTS reply: malformed extension fields",                    // NTS_REJECT_FORMAT
    "NTS reply: no Unique Identifier",                          // NTS_REJECT_NO_UID
    "NTS reply: Unique Identifier does not match",              // NTS_REJECT_UID_MISMATCH
    "NTS reply: no authenticator",                              // NTS_REJECT_NO_AUTH
    "NTS reply: authenticator not last",                        // NTS_REJECT_AUTH_NOT_LAST
    "NTS reply: malformed authenticator",                       // NTS_REJECT_AUTH_FORMAT
    "NTS reply: authentication failed",                         // NTS_REJECT_AUTH_FAILED
    "NTS reply: malformed encrypted fields",                    // NTS_REJECT_ENCRYPTED_FORMAT
    "NTS reply: server refused the cookie (NTS NAK)",           // NTS_REJECT_NAK
};
// The build stops when a text is added or dropped without NTS_REJECT_NAK, the highest code, moving
// with it.
static_assert(std::size(nts_texts) == NTS_REJECT_NAK + 1);

} // namespace

// The result is a string literal with static storage: the caller never frees it, and it stays
// valid for the life of the process.
const char *nts_error_text(int32_t code)
{
    // Negative codes and codes past the table get the generic text rather than a read outside the
    // array; with 30 entries, code 30 is the first one out.
    if (code < 0 || code >= static_cast<int32_t>(std::size(nts_texts)))
        return "unknown NTS code";
    // The code is its own index, so NTS_OK, which is 0, gives the first entry.
    return nts_texts[code];
}
