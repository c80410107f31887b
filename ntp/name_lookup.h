// Host-name lookups that must not run on the socket layer's data thread:
// the NTP server that NTS key establishment names (RFC 8915 section 4.1.7)
// is learnt there, and a slow name server would hold up every socket of the
// engine, and its shutdown, for seconds. They run on a thread of the engine's
// own, one at a time, started with the first lookup, so a program that never
// needs one never has it.
#ifndef VELNAR_NTP_NAME_LOOKUP_H
#define VELNAR_NTP_NAME_LOOKUP_H

#include <cstdint>

// An address as text (IPv6 with a zone), and its NUL.
inline constexpr int NTP_LOOKUP_ADDRESS_SIZE = 64;

// Called on the lookup thread when a lookup has ended: address holds the
// address found, as text, or "" when the name has none of the family. ticket is the one
// the lookup was started with, so the caller can tell a lookup it no longer
// waits for.
using NtpLookupDone = void (*)(uintptr_t ticket, const char *address);

// Looks name up, for an address of family (SK_FAMILY_IPV4 or
// SK_FAMILY_IPV6), after the lookup under way, if any; a lookup still waiting
// for that one gives way to this (its caller has moved on). false when the
// name is too long or the thread cannot start; done is then never called.
bool ntp_lookup_start(uintptr_t ticket, const char *name, int32_t family, NtpLookupDone done);

// Drops a waiting lookup, lets the one under way finish (a lookup cannot be
// cut short; its done still runs) and ends the thread. A later
// ntp_lookup_start starts it again. Never call it from done, nor with a lock
// that done takes.
void ntp_lookup_shutdown();

#endif
