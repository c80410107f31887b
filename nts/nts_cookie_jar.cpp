// The cookie jars: what key establishment gave for a server, kept in memory
// between requests so that most requests need no TLS at all (RFC 8915
// section 5.7). Each cookie goes out once, since a cookie seen twice would
// link two requests of this client for an observer; each reply that
// verifies brings new ones.
//
// A draw carries the generation of the keys it was made with. Replacing the
// keys (a new key establishment, an NTS NAK, a recycled jar) starts a new
// generation, so cookies or a NAK that answer a request made with older keys
// never mix with the new ones.
#include "nts/nts_openssl.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "nts/nts.h"

namespace {

struct NtsJar {
    bool used;
    char ke_server[NTS_SERVER_TEXT_SIZE];
    uint16_t ke_port;
    char ca_file[NTS_PATH_SIZE];
    uint64_t last_use;
    uint64_t generation;
    NtsKeys keys;
    char ntp_server[NTS_SERVER_TEXT_SIZE];
    uint16_t ntp_port;
    NtsCookie cookies[NTS_COOKIES_MAX]; // a ring, oldest at first
    int32_t first;
    int32_t count;
};

struct NtsJarState {
    std::mutex lock;
    NtsJar jars[NTS_JARS_MAX];
    uint64_t clock;           // orders uses, for the least recently used
    uint64_t last_generation; // never reused, not even after nts_jar_reset
};

NtsJarState jar_state;

bool fits(const char *text, size_t size)
{
    return std::strlen(text) < size;
}

// Empties a jar and starts a new generation. Called with the lock held.
void empty_jar(NtsJar &jar)
{
    nts_wipe(&jar.keys, sizeof jar.keys);
    nts_wipe(jar.cookies, sizeof jar.cookies);
    jar.first = 0;
    jar.count = 0;
    jar.ntp_server[0] = '\0';
    jar.ntp_port = 0;
    jar.generation = ++jar_state.last_generation;
}

NtsJar *jar_at(int32_t jar)
{
    if (jar < 0 || jar >= NTS_JARS_MAX || !jar_state.jars[jar].used)
        return nullptr;
    return &jar_state.jars[jar];
}

void put_cookie(NtsJar &jar, const NtsCookie &cookie)
{
    if (jar.count >= NTS_COOKIES_MAX)
        return;
    jar.cookies[(jar.first + jar.count) % NTS_COOKIES_MAX] = cookie;
    jar.count++;
}

} // namespace

int32_t nts_jar_open(const char *ke_server, uint16_t ke_port, const char *ca_file)
{
    if (ke_server == nullptr)
        return -1;
    if (ca_file == nullptr)
        ca_file = "";
    if (!fits(ke_server, NTS_SERVER_TEXT_SIZE) || !fits(ca_file, NTS_PATH_SIZE))
        return -1;
    std::lock_guard lock(jar_state.lock);
    int32_t chosen = -1;
    for (int32_t i = 0; i < NTS_JARS_MAX; ++i) {
        NtsJar &jar = jar_state.jars[i];
        if (jar.used && jar.ke_port == ke_port && std::strcmp(jar.ke_server, ke_server) == 0 &&
            std::strcmp(jar.ca_file, ca_file) == 0) {
            chosen = i;
            break;
        }
    }
    if (chosen < 0) {
        // An unused jar, else the one used longest ago.
        chosen = 0;
        for (int32_t i = 0; i < NTS_JARS_MAX; ++i) {
            const NtsJar &jar = jar_state.jars[i];
            if (!jar.used) {
                chosen = i;
                break;
            }
            if (jar.last_use < jar_state.jars[chosen].last_use)
                chosen = i;
        }
        NtsJar &jar = jar_state.jars[chosen];
        empty_jar(jar);
        jar.used = true;
        std::snprintf(jar.ke_server, sizeof jar.ke_server, "%s", ke_server);
        std::snprintf(jar.ca_file, sizeof jar.ca_file, "%s", ca_file);
        jar.ke_port = ke_port;
    }
    jar_state.jars[chosen].last_use = ++jar_state.clock;
    return chosen;
}

int32_t nts_jar_take(int32_t jar_index, NtsJarDraw *draw)
{
    if (draw == nullptr)
        return 0;
    std::lock_guard lock(jar_state.lock);
    NtsJar *jar = jar_at(jar_index);
    if (jar == nullptr || jar->count == 0)
        return 0;
    NtsCookie &oldest = jar->cookies[jar->first];
    draw->cookie = oldest;
    nts_wipe(&oldest, sizeof oldest);
    jar->first = (jar->first + 1) % NTS_COOKIES_MAX;
    jar->count--;
    draw->keys = jar->keys;
    std::memcpy(draw->ntp_server, jar->ntp_server, sizeof draw->ntp_server);
    draw->ntp_port = jar->ntp_port;
    draw->cookies_left = jar->count;
    draw->generation = jar->generation;
    return 1;
}

void nts_jar_store(int32_t jar_index, const NtsKeResult *result)
{
    if (result == nullptr)
        return;
    std::lock_guard lock(jar_state.lock);
    NtsJar *jar = jar_at(jar_index);
    if (jar == nullptr)
        return;
    empty_jar(*jar);
    jar->keys = result->keys;
    std::memcpy(jar->ntp_server, result->server, sizeof jar->ntp_server);
    jar->ntp_server[sizeof jar->ntp_server - 1] = '\0';
    jar->ntp_port = result->port;
    for (int32_t i = 0; i < result->cookie_count && i < NTS_COOKIES_MAX; ++i)
        put_cookie(*jar, result->cookies[i]);
}

void nts_jar_add(int32_t jar_index, uint64_t generation, const NtsReplyCookies *cookies)
{
    if (cookies == nullptr)
        return;
    std::lock_guard lock(jar_state.lock);
    NtsJar *jar = jar_at(jar_index);
    if (jar == nullptr || jar->generation != generation)
        return;
    for (int32_t i = 0; i < cookies->count && i < NTS_COOKIES_MAX; ++i)
        put_cookie(*jar, cookies->cookies[i]);
}

void nts_jar_drop(int32_t jar_index, uint64_t generation)
{
    std::lock_guard lock(jar_state.lock);
    NtsJar *jar = jar_at(jar_index);
    if (jar == nullptr || jar->generation != generation)
        return;
    empty_jar(*jar);
}

void nts_jar_set_ntp_address(int32_t jar_index, uint64_t generation, const char *name, const char *address)
{
    if (name == nullptr || address == nullptr || !fits(address, NTS_SERVER_TEXT_SIZE))
        return;
    std::lock_guard lock(jar_state.lock);
    NtsJar *jar = jar_at(jar_index);
    if (jar == nullptr || jar->generation != generation || std::strcmp(jar->ntp_server, name) != 0)
        return;
    std::snprintf(jar->ntp_server, sizeof jar->ntp_server, "%s", address);
}

int32_t nts_jar_count(int32_t jar_index)
{
    std::lock_guard lock(jar_state.lock);
    const NtsJar *jar = jar_at(jar_index);
    return jar != nullptr ? jar->count : 0;
}

void nts_jar_reset(void)
{
    std::lock_guard lock(jar_state.lock);
    for (NtsJar &jar : jar_state.jars) {
        empty_jar(jar);
        jar.used = false;
        jar.ke_server[0] = '\0';
        jar.ca_file[0] = '\0';
        jar.last_use = 0;
    }
}
