// The cookie jars: one per server, port and CA file; each cookie out once,
// oldest first; at most eight; refilled only with the keys they belong to;
// emptied by an NTS NAK; the address found for the NTP server kept with its
// keys; the least recently used server makes room; and two threads never get
// the same cookie.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nts/nts.h"

namespace {

// Every byte of the cookie equals id, so a test can tell which cookie it drew from its first byte:
// cookie(0x42) is sixteen bytes of 0x42.
NtsCookie cookie(uint8_t id)
{
    NtsCookie c{};
    c.length = 16;
    std::memset(c.bytes, id, c.length);
    return c;
}

// The cookies are numbered upward from first_cookie. The c2s key is filled with key_fill and the
// s2c key with key_fill + 1, so passing another key_fill stands for the new keys of another key
// establishment.
NtsKeResult key_establishment(uint8_t first_cookie, int cookies, uint8_t key_fill = 0x11)
{
    NtsKeResult r{};
    r.protocol = NTS_PROTOCOL_NTPV4;
    r.algorithm = NTS_AEAD_AES_SIV_CMAC_256;
    std::snprintf(r.server, sizeof r.server, "ntp.example.com");
    r.port = 4123;
    r.cookie_count = cookies;
    for (int i = 0; i < cookies; ++i)
        r.cookies[i] = cookie(static_cast<uint8_t>(first_cookie + i));
    std::memset(r.keys.c2s, key_fill, NTS_KEY_SIZE);
    std::memset(r.keys.s2c, key_fill + 1, NTS_KEY_SIZE);
    return r;
}

// A reply's cookies: n of them, numbered first to first + n - 1.
NtsReplyCookies reply_cookies(uint8_t first, int n)
{
    NtsReplyCookies c{};
    c.count = n;
    for (int i = 0; i < n; ++i)
        c.cookies[i] = cookie(static_cast<uint8_t>(first + i));
    return c;
}

class NtsJarTest : public testing::Test {
protected:
    // The jars outlive a single test, so they are reset both before and after each test, and no
    // test sees another's cookies.
    void SetUp() override { nts_jar_reset(); }
    void TearDown() override { nts_jar_reset(); }
};

TEST_F(NtsJarTest, CookiesGoOutOnceOldestFirstWithTheirKeysAndServer)
{
    const int32_t jar = nts_jar_open("nts.example.com", 4460, "/etc/test-ca.pem");
    ASSERT_GE(jar, 0);
    NtsJarDraw draw;
    EXPECT_EQ(nts_jar_take(jar, &draw), 0) << "an empty jar: key establishment must run";

    const NtsKeResult ke = key_establishment(0x40, 8);
    nts_jar_store(jar, &ke);
    EXPECT_EQ(nts_jar_count(jar), 8);
    // Cookies come out in the order they were stored. cookies_left counts those still in the jar
    // after the take: 7 after the first, 0 after the eighth.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(nts_jar_take(jar, &draw), 1);
        EXPECT_EQ(draw.cookie.bytes[0], 0x40 + i);
        EXPECT_EQ(draw.cookies_left, 7 - i);
        EXPECT_EQ(std::memcmp(draw.keys.c2s, ke.keys.c2s, NTS_KEY_SIZE), 0);
        EXPECT_EQ(std::memcmp(draw.keys.s2c, ke.keys.s2c, NTS_KEY_SIZE), 0);
        EXPECT_STREQ(draw.ntp_server, "ntp.example.com");
        EXPECT_EQ(draw.ntp_port, 4123);
    }
    EXPECT_EQ(nts_jar_take(jar, &draw), 0) << "a cookie went out twice";
}

TEST_F(NtsJarTest, OneJarPerServerPortAndTrustAnchor)
{
    // Only a different server name, port or CA file gives a different jar. A name or path as long
    // as its buffer size is refused with -1, and a bad handle reads as an empty jar.
    const int32_t a = nts_jar_open("nts.example.com", 4460, "");
    EXPECT_EQ(nts_jar_open("nts.example.com", 4460, nullptr), a) << "null and \"\" both mean the system's store";
    EXPECT_NE(nts_jar_open("nts.example.com", 4460, "/etc/test-ca.pem"), a);
    EXPECT_NE(nts_jar_open("nts.example.com", 4461, ""), a);
    EXPECT_NE(nts_jar_open("other.example.com", 4460, ""), a);
    EXPECT_EQ(nts_jar_open(std::string(NTS_SERVER_TEXT_SIZE, 'a').c_str(), 4460, ""), -1);
    EXPECT_EQ(nts_jar_open("nts.example.com", 4460, std::string(NTS_PATH_SIZE, '/').c_str()), -1);
    NtsJarDraw draw;
    EXPECT_EQ(nts_jar_take(-1, &draw), 0);
    EXPECT_EQ(nts_jar_count(NTS_JARS_MAX), 0);
}

TEST_F(NtsJarTest, LeastRecentlyUsedServerMakesRoom)
{
    // This fills every jar slot. Jar i gets three cookies numbered from i * 16.
    std::vector<int32_t> jars;
    for (int i = 0; i < NTS_JARS_MAX; ++i) {
        const std::string name = "s" + std::to_string(i) + ".example";
        jars.push_back(nts_jar_open(name.c_str(), 4460, ""));
        const NtsKeResult ke = key_establishment(static_cast<uint8_t>(i * 16), 3);
        nts_jar_store(jars.back(), &ke);
    }
    // Opening a jar counts as using it. Jars are used in the order s1, s2, …, s0, so the new
    // server takes s1's slot and starts with no cookies.
    nts_jar_open("s0.example", 4460, ""); // s1 is now the least recently used
    const int32_t fresh = nts_jar_open("new.example", 4460, "");
    EXPECT_EQ(fresh, jars[1]);
    EXPECT_EQ(nts_jar_count(fresh), 0) << "the new server inherited another's cookies";
    EXPECT_EQ(nts_jar_count(jars[0]), 3);
    EXPECT_EQ(nts_jar_count(nts_jar_open("s1.example", 4460, "")), 0) << "s1 was forgotten to make room";
}

TEST_F(NtsJarTest, RepliesRefillOnlyTheKeysTheyBelongTo)
{
    const int32_t jar = nts_jar_open("nts.example.com", 4460, "");
    const NtsKeResult ke = key_establishment(0x10, 2);
    nts_jar_store(jar, &ke);
    NtsJarDraw draw;
    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    // The generation names the keys this draw belongs to. Reply cookies and NAKs must carry it
    // back.
    const uint64_t first_keys = draw.generation;

    // One cookie remained after the take, so seven more make eight. Adding the same seven again
    // leaves eight, because no jar holds more.
    NtsReplyCookies fresh = reply_cookies(0x60, 7);
    nts_jar_add(jar, first_keys, &fresh);
    EXPECT_EQ(nts_jar_count(jar), 8);
    nts_jar_add(jar, first_keys, &fresh);
    EXPECT_EQ(nts_jar_count(jar), 8) << "more than eight kept";

    // New keys from a new key establishment: cookies answering a request
    // made with the old keys would not open with them.
    const NtsKeResult again = key_establishment(0x20, 1, 0x33);
    // Storing replaces the jar's cookies: after this only cookie 0x20 is left. The later add under
    // first_keys is ignored, so the count stays 1.
    nts_jar_store(jar, &again);
    nts_jar_add(jar, first_keys, &fresh);
    EXPECT_EQ(nts_jar_count(jar), 1);
    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    EXPECT_EQ(draw.cookie.bytes[0], 0x20);
    EXPECT_NE(draw.generation, first_keys);
}

TEST_F(NtsJarTest, NakEmptiesTheJarOnlyForTheKeysItAnswered)
{
    const int32_t jar = nts_jar_open("nts.example.com", 4460, "");
    const NtsKeResult ke = key_establishment(0x10, 5);
    nts_jar_store(jar, &ke);
    NtsJarDraw draw;
    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    const uint64_t old_keys = draw.generation;

    const NtsKeResult again = key_establishment(0x20, 4, 0x33);
    nts_jar_store(jar, &again);
    // Dropping with the old generation leaves the four cookies of the new keys. Dropping with the
    // generation of a current draw empties the jar.
    nts_jar_drop(jar, old_keys); // a late NAK to a request made with the old keys
    EXPECT_EQ(nts_jar_count(jar), 4);

    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    nts_jar_drop(jar, draw.generation);
    EXPECT_EQ(nts_jar_count(jar), 0);
    EXPECT_EQ(nts_jar_take(jar, &draw), 0);
}

// The address found for the NTP server's name serves the later draws of the
// same keys only: new keys come with the server's name again, which may
// have moved.
TEST_F(NtsJarTest, AddressFoundServesTheDrawsOfTheSameKeys)
{
    const int32_t jar = nts_jar_open("nts.example.com", 4460, "");
    const NtsKeResult ke = key_establishment(0x10, 4);
    nts_jar_store(jar, &ke);
    NtsJarDraw draw;
    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    const uint64_t keys = draw.generation;

    // The address is kept only when both the name and the generation match the draw. Both calls
    // here miss, so the draw still names ntp.example.com.
    nts_jar_set_ntp_address(jar, keys, "ntp.other.example", "192.0.2.7"); // not the jar's name
    nts_jar_set_ntp_address(jar, keys + 1, "ntp.example.com", "192.0.2.7"); // not the jar's keys
    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    EXPECT_STREQ(draw.ntp_server, "ntp.example.com");

    // From now on the address replaces the name in draws of these keys. The port stays 4123.
    nts_jar_set_ntp_address(jar, keys, "ntp.example.com", "192.0.2.8");
    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    EXPECT_STREQ(draw.ntp_server, "192.0.2.8");
    EXPECT_EQ(draw.ntp_port, 4123);

    // Storing again starts a new generation even though the keys are the same, so the address is
    // forgotten and the name returns.
    nts_jar_store(jar, &ke);
    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    EXPECT_STREQ(draw.ntp_server, "ntp.example.com");
}

TEST_F(NtsJarTest, ResetForgetsEverythingForGood)
{
    const int32_t jar = nts_jar_open("nts.example.com", 4460, "");
    const NtsKeResult ke = key_establishment(0x10, 3);
    nts_jar_store(jar, &ke);
    NtsJarDraw draw;
    ASSERT_EQ(nts_jar_take(jar, &draw), 1);
    // After the reset the old handle draws nothing. A generation from before the reset does not
    // match the reopened jar either, so its cookies are not added.
    nts_jar_reset();
    EXPECT_EQ(nts_jar_take(jar, &draw), 0);
    const int32_t reopened = nts_jar_open("nts.example.com", 4460, "");
    NtsReplyCookies fresh = reply_cookies(0x60, 2);
    nts_jar_add(reopened, draw.generation, &fresh);
    EXPECT_EQ(nts_jar_count(reopened), 0) << "cookies of a request from before the reset were kept";
}

TEST_F(NtsJarTest, TwoThreadsNeverGetTheSameCookie)
{
    const int32_t jar = nts_jar_open("nts.example.com", 4460, "");
    std::mutex lock;
    std::vector<int> seen;
    // In each round, two threads drain eight cookies numbered round to round + 7. Each thread also
    // adds an empty reply, so the add path runs alongside the takes. Sorted, the ids must count
    // eight with no neighbours equal, meaning each cookie went out exactly once.
    for (int round = 0; round < 50; ++round) {
        const NtsKeResult ke = key_establishment(static_cast<uint8_t>(round), 8);
        nts_jar_store(jar, &ke);
        seen.clear();
        auto drain = [&] {
            NtsJarDraw draw;
            while (nts_jar_take(jar, &draw) == 1) {
                NtsReplyCookies none{};
                nts_jar_add(jar, draw.generation, &none);
                // The mutex guards only the seen vector. The jar calls run without it, since they
                // are what the test exercises.
                std::lock_guard guard(lock);
                seen.push_back(draw.cookie.bytes[0]);
            }
        };
        std::thread a(drain), b(drain);
        a.join();
        b.join();
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), 8u) << "round " << round;
        ASSERT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end()) << "round " << round;
    }
}

} // namespace
