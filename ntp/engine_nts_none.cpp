// A build without a TLS library (Windows here) has no NTS: a request that
// asks for it is refused with NTP_ERR_NTS_UNAVAILABLE, never sent as plain
// NTP. Nothing else here is ever reached.
#include <cstdio>

#include "ntp/engine_nts.h"

bool ntp_nts_available(char *) { return false; }

int32_t ntp_nts_begin(const char *, uint16_t, const char *, bool *key_establishment, char *detail)
{
    *key_establishment = false;
    std::snprintf(detail, NTP_ERROR_DETAIL_SIZE, "%s", "this build has no TLS library");
    return NTP_ERR_NTS_UNAVAILABLE;
}

int32_t ntp_nts_ke_connected(char *) { return NTP_ERR_NTS_UNAVAILABLE; }
int32_t ntp_nts_ke_received(const uint8_t *, int32_t, char *) { return NTP_ERR_NTS_UNAVAILABLE; }
int32_t ntp_nts_ke_peer_closed(char *) { return NTP_ERR_NTS_UNAVAILABLE; }
void ntp_nts_ke_timed_out(char *) {}
int32_t ntp_nts_ke_output(const uint8_t **) { return 0; }
void ntp_nts_ke_output_sent(int32_t) {}
void ntp_nts_ke_end() {}

bool ntp_nts_destination(const char **server, uint16_t *port)
{
    *server = "";
    *port = NTP_SERVER_PORT;
    return false;
}

void ntp_nts_destination_found(const char *) {}

int32_t ntp_nts_build(const uint8_t **, int32_t *, char *) { return NTP_ERR_NTS_UNAVAILABLE; }
int32_t ntp_nts_check_reply(const uint8_t *, int32_t, char *) { return NTP_NTS_PENDING; }
void ntp_nts_end() {}
void ntp_nts_shutdown() {}
void ntp_nts_other_family_detail(const char *, bool, char *) {}
