/* The demo's settings record: 248 bytes, little-endian, stored whole. */
#ifndef VELNAR_DEMO_SETTINGS_H
#define VELNAR_DEMO_SETTINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEMO_SETTINGS_SIZE 248

/*  offset size
 *     0    2  port         source UDP port
 *     2    2  reserved     zero
 *     4    4  ip_address   IPv4 address, first octet most significant
 *     8   80  server_name  NTP server, zero-terminated, rest zero
 *    88   80  extra_text1  zero-terminated
 *   168   80  extra_text2  zero-terminated */
typedef struct DemoSettings {
    uint16_t port;
    uint16_t reserved;
    uint32_t ip_address;
    char server_name[80];
    char extra_text1[80];
    char extra_text2[80];
} DemoSettings;

/* What a first start stores. */
#define DEMO_DEFAULT_PORT 1000
#define DEMO_DEFAULT_IP_ADDRESS 0xC0A80101u /* 192.168.1.1 */
#define DEMO_DEFAULT_SERVER_NAME "ntp.example.com"
/* What the server box shows at a first start. */
#define DEMO_PUBLIC_SERVER_NAME "pool.ntp.org"

void demo_settings_decode(const uint8_t bytes[DEMO_SETTINGS_SIZE], DemoSettings *settings);
void demo_settings_encode(const DemoSettings *settings, uint8_t bytes[DEMO_SETTINGS_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
