// The engine's seam to Network Time Security (RFC 8915): engine_nts.cpp in a
// build with the TLS library (it drives nts/), engine_nts_none.cpp in one
// without (Windows). The engine (engine.cpp) keeps the request's life, its
// sockets, its timer and its reports; this side keeps what NTS adds to a
// request: the server's cookie jar, the cookie and keys in use, the
// key-establishment session, the Unique Identifier and the packet.
//
// Every call but ntp_nts_available runs with the engine's lock held, which
// guards this side's state too. None calls back into the engine, opens a
// socket or waits: key establishment's bytes go in and out through the
// engine, over its TCP connection. detail is the engine's buffer of
// NTP_ERROR_DETAIL_SIZE bytes: a call that fails, or has more to tell, writes
// why there.
#ifndef VELNAR_NTP_ENGINE_NTS_H
#define VELNAR_NTP_ENGINE_NTS_H

#include <cstdint>

#include "ntp/ntp.h"

// Not an engine code: the step went well and the exchange goes on.
inline constexpr int32_t NTP_NTS_PENDING = -1;
// Not an engine code: the datagram is the server's NTS NAK to this request.
inline constexpr int32_t NTP_NTS_NAK = -2;

// Whether NTS requests can be made here at all: not in a build without a
// TLS library, nor where the TLS library cannot be loaded; detail
// (NTP_ERROR_DETAIL_SIZE bytes) then says which.
bool ntp_nts_available(char *detail);

// A request with NTS begins: the jar of the server (tls_name, port, CA file)
// gives a cookie, or key establishment must run first, and its TLS session is
// prepared (the CA file read). NTP_SUCCESS with *key_establishment telling
// which; otherwise NTP_ERR_NTS_UNAVAILABLE, NTP_ERR_NTS_CA_FILE or
// NTP_ERR_NTS_TLS, with nothing left to end.
int32_t ntp_nts_begin(const char *tls_name, uint16_t ke_port, const char *ca_file, bool *key_establishment,
                      char *detail);

// Key establishment, as its connection's events come. Each returns
// NTP_NTS_PENDING while it goes on (ntp_nts_ke_output may have bytes to send),
// NTP_SUCCESS once it is done (the jar holds the new cookies, one of them is
// in hand for the request, and the close_notify waits as output), or the
// code that ends the request.
int32_t ntp_nts_ke_connected(char *detail);
int32_t ntp_nts_ke_received(const uint8_t *data, int32_t length, char *detail);
int32_t ntp_nts_ke_peer_closed(char *detail);
// The timeout ran out: says in detail how far key establishment had come.
void ntp_nts_ke_timed_out(char *detail);
// What waits to go to the server, and how much of it went.
int32_t ntp_nts_ke_output(const uint8_t **data);
void ntp_nts_ke_output_sent(int32_t count);
// Frees the TLS session; the cookie in hand stays.
void ntp_nts_ke_end();

// Where the request with the cookie in hand goes: *server is "" for the
// key-establishment server's own address, else the address (either family, as text)
// or the host name that key establishment named; *port the NTP port it named
// (123 when none). true when *server is a name, to be looked up (off the
// engine's lock) and handed to ntp_nts_destination_found before the request
// can go.
bool ntp_nts_destination(const char **server, uint16_t *port);
// The address (as text) found for that name; the server's jar keeps it
// for the cookies it holds.
void ntp_nts_destination_found(const char *address);
// The request's socket has the key-establishment server's family: an NTP
// server of the other family cannot be reached from it. Says so in detail,
// with the server's text shown safely.
void ntp_nts_other_family_detail(const char *server, bool server_ipv6, char *detail);

// Builds the request for the cookie in hand: the 48-byte header with a
// random transmit value, then a random Unique Identifier, the cookie,
// placeholders and the authenticator under a random nonce. *packet stays
// valid until the next call here.
int32_t ntp_nts_build(const uint8_t **packet, int32_t *length, char *detail);

// A datagram that matched the request's address, port and origin: NTP_SUCCESS
// when it is the authenticated reply (its new cookies are in the jar),
// NTP_NTS_NAK for the server's NTS NAK (the jar is emptied), NTP_NTS_PENDING
// for anything else (altered, stripped or forged: not the reply).
int32_t ntp_nts_check_reply(const uint8_t *data, int32_t length, char *detail);

// The request has ended: the TLS session is freed and the keys in hand are
// wiped. Safe whatever is held, and more than once.
void ntp_nts_end();

// ntp_shutdown: ntp_nts_end, and every jar is forgotten.
void ntp_nts_shutdown();

#endif
