// The socket layer's seams for tests: not installed, not for programs.
#ifndef VELNAR_SOCK_TEST_SEAMS_H
#define VELNAR_SOCK_TEST_SEAMS_H

#include <cstdint>

#include "sockets/sock.h"

// A name lookup in getaddrinfo's place: the addresses of name, of both
// families, in the order the system would give them (ports ignored), at most
// capacity; SK_OK, or SK_ERROR when there are none. While one is installed,
// sock_resolve_address asks it for every name (not for literals, nor for
// text it refuses unlooked); null restores getaddrinfo. Returns the lookup
// installed before.
//
// getaddrinfo sorts what it finds by RFC 6724, which puts an address the
// host has no route to after every reachable one; a test that needs a name's
// first address to fail at once, as it can where the system sorts otherwise
// or its routes change between the lookup and the send, gives the order here.
typedef int32_t (*SkNameLookup)(const char *name, SkAddress *list, int32_t capacity, int32_t *count);
SkNameLookup sk_set_name_lookup(SkNameLookup lookup);

#endif
