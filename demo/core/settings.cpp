// The server name and source port, kept between runs in the platform's
// settings store as one 248-byte record.
#include <cstring>

#include "demo/core/demo_core.h"
#include "demo/core/demo_internal.h"
#include "demo/core/demo_settings.h"

namespace {

static_assert(sizeof(DemoSettings) == DEMO_SETTINGS_SIZE);

struct SettingsState {
    DemoSettings demo_settings;
    // Every read from and write to the store goes through here.
    uint8_t settings_buffer[DEMO_SETTINGS_SIZE];
    // What the dialog shows when it opens.
    int32_t display_port;
    char display_server_name[256];
};

SettingsState settings;

// Byte order changes here only: little-endian in the record, whatever the host.
uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t load_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void store_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void store_le32(uint8_t *p, uint32_t v)
{
    store_le16(p, static_cast<uint16_t>(v));
    store_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

constexpr size_t OFFSET_PORT = 0;
constexpr size_t OFFSET_RESERVED = 2;
constexpr size_t OFFSET_IP_ADDRESS = 4;
constexpr size_t OFFSET_SERVER_NAME = 8;
constexpr size_t OFFSET_EXTRA_TEXT1 = 88;
constexpr size_t OFFSET_EXTRA_TEXT2 = 168;

DemoSettings default_settings()
{
    DemoSettings s{};
    s.port = DEMO_DEFAULT_PORT;
    s.ip_address = DEMO_DEFAULT_IP_ADDRESS;
    std::memcpy(s.server_name, DEMO_DEFAULT_SERVER_NAME, sizeof DEMO_DEFAULT_SERVER_NAME);
    return s;
}

void store_record()
{
    demo_settings_encode(&settings.demo_settings, settings.settings_buffer);
    plat_settings_write(settings.settings_buffer, sizeof settings.settings_buffer); // failures are silent
}

} // namespace

extern "C" void demo_settings_decode(const uint8_t bytes[DEMO_SETTINGS_SIZE], DemoSettings *s)
{
    s->port = load_le16(bytes + OFFSET_PORT);
    s->reserved = load_le16(bytes + OFFSET_RESERVED);
    s->ip_address = load_le32(bytes + OFFSET_IP_ADDRESS);
    std::memcpy(s->server_name, bytes + OFFSET_SERVER_NAME, sizeof s->server_name);
    std::memcpy(s->extra_text1, bytes + OFFSET_EXTRA_TEXT1, sizeof s->extra_text1);
    std::memcpy(s->extra_text2, bytes + OFFSET_EXTRA_TEXT2, sizeof s->extra_text2);
}

extern "C" void demo_settings_encode(const DemoSettings *s, uint8_t bytes[DEMO_SETTINGS_SIZE])
{
    store_le16(bytes + OFFSET_PORT, s->port);
    store_le16(bytes + OFFSET_RESERVED, s->reserved);
    store_le32(bytes + OFFSET_IP_ADDRESS, s->ip_address);
    std::memcpy(bytes + OFFSET_SERVER_NAME, s->server_name, sizeof s->server_name);
    std::memcpy(bytes + OFFSET_EXTRA_TEXT1, s->extra_text1, sizeof s->extra_text1);
    std::memcpy(bytes + OFFSET_EXTRA_TEXT2, s->extra_text2, sizeof s->extra_text2);
}

void settings_reset()
{
    settings.demo_settings = default_settings();
    std::memset(settings.settings_buffer, 0, sizeof settings.settings_buffer);
    settings.display_port = DEMO_DEFAULT_PORT;
    std::memset(settings.display_server_name, 0, sizeof settings.display_server_name);
    std::memcpy(settings.display_server_name, DEMO_PUBLIC_SERVER_NAME, sizeof DEMO_PUBLIC_SERVER_NAME);
}

int32_t settings_display_port() { return settings.display_port; }

const char *settings_display_server_name() { return settings.display_server_name; }

extern "C" void load_settings(void)
{
    if (plat_settings_read(settings.settings_buffer, sizeof settings.settings_buffer) < 0) {
        // The first start: the defaults are stored, and the dialog shows port
        // 1000 and the public server rather than the record's placeholder.
        store_record();
        return;
    }
    // The whole buffer, whatever the store gave: a shorter record leaves the
    // zeros behind it, a missing one is all zero.
    demo_settings_decode(settings.settings_buffer, &settings.demo_settings);
    settings.display_port = settings.demo_settings.port;
    // 80 bytes into 256 zeroed ones: a stored name without its terminator
    // still ends inside the buffer.
    std::memset(settings.display_server_name, 0, sizeof settings.display_server_name);
    std::memcpy(settings.display_server_name, settings.demo_settings.server_name,
                sizeof settings.demo_settings.server_name);
}

extern "C" void save_settings(void)
{
    DemoSettings &s = settings.demo_settings;
    // ip_address: no control holds an address (IDC_IP_ADDRESS names none), so
    // the loaded value is carried to the next start.
    int32_t translated = 0;
    const uint32_t port = read_number(IDC_SOURCE_PORT, &translated);
    s.port = translated ? static_cast<uint16_t>(port) : DEMO_DEFAULT_PORT;
    read_text(IDC_SERVER_NAME, s.server_name, sizeof s.server_name);
    read_text(IDC_EXTRA_TEXT1, s.extra_text1, sizeof s.extra_text1);
    read_text(IDC_EXTRA_TEXT2, s.extra_text2, sizeof s.extra_text2);
    store_record();
}
