// The Kiss-o'-Death table on its own: which addresses it refuses, for how
// long, and what gives way when it is full. Times are plain monotonic
// milliseconds handed in, so an hour's back-off takes no time.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"

namespace {

constexpr uint64_t T0 = 5000000;

struct Table {
    NtpKissTable table{};
    NtpKissInfo kiss{};

    NtpKissInfo note(const std::string &address, uint32_t code, uint64_t now)
    {
        NtpKissInfo noted{};
        ntp_kiss_note(&table, address.c_str(), code, now, &noted);
        return noted;
    }
    int32_t refusal(const std::string &address, uint64_t now)
    {
        kiss = NtpKissInfo{};
        return ntp_kiss_refusal(&table, address.c_str(), now, &kiss);
    }
};

TEST(Kiss, DenyAndRstrRefuseForGoodOtherCodesNever)
{
    const struct {
        uint32_t code;
        int32_t refusal;
    } cases[] = {
        {ntp_kiss_code("DENY"), NTP_ERR_KISS_DENIED}, {ntp_kiss_code("RSTR"), NTP_ERR_KISS_DENIED},
        {ntp_kiss_code("NTSN"), NTP_SUCCESS},         {ntp_kiss_code("INIT"), NTP_SUCCESS},
        {ntp_kiss_code("deny"), NTP_SUCCESS},         {ntp_kiss_code("XQ\x01Z"), NTP_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        Table t;
        const uint32_t code = c.code;
        const NtpKissInfo noted = t.note("192.0.2.7", code, T0);
        EXPECT_EQ(noted.kiss_code, code);
        EXPECT_STREQ(noted.server_address, "192.0.2.7");
        EXPECT_EQ(noted.seconds_left, 0);
        // A year later, as the moment after.
        for (uint64_t later : {T0, T0 + uint64_t{365} * 86400 * 1000}) {
            EXPECT_EQ(t.refusal("192.0.2.7", later), c.refusal);
            if (c.refusal != NTP_SUCCESS) {
                EXPECT_EQ(t.kiss.kiss_code, code);
                EXPECT_STREQ(t.kiss.server_address, "192.0.2.7");
                EXPECT_EQ(t.kiss.seconds_left, 0);
            }
        }
        // Only that address: not one that merely starts like it.
        EXPECT_EQ(t.refusal("192.0.2.70", T0), NTP_SUCCESS);
        EXPECT_EQ(t.refusal("192.0.2.", T0), NTP_SUCCESS);
    }
}

TEST(Kiss, RateBacksOffDoublingUpToAnHour)
{
    Table t;
    uint64_t now = T0;
    for (int32_t expected : {64, 128, 256, 512, 1024, 2048, 3600, 3600}) {
        SCOPED_TRACE(expected);
        const NtpKissInfo noted = t.note("198.51.100.1", NTP_KISS_RATE, now);
        EXPECT_EQ(noted.seconds_left, expected);
        const uint64_t end = now + static_cast<uint64_t>(expected) * 1000;
        // Whole seconds, rounded up: a millisecond in, all but that is left.
        const std::pair<uint64_t, int32_t> moments[] = {
            {now, expected}, {now + 1, expected}, {end - 1000, 1}, {end - 1, 1}};
        for (const auto &[at, left] : moments) {
            EXPECT_EQ(t.refusal("198.51.100.1", at), NTP_ERR_KISS_RATE);
            EXPECT_EQ(t.kiss.kiss_code, NTP_KISS_RATE);
            EXPECT_EQ(t.kiss.seconds_left, left);
        }
        EXPECT_EQ(t.refusal("198.51.100.1", end), NTP_SUCCESS);
        now = end + 2000;
    }
    // DENY after RATE: for good.
    t.note("198.51.100.1", NTP_KISS_DENY, now);
    EXPECT_EQ(t.refusal("198.51.100.1", now + 7200000), NTP_ERR_KISS_DENIED);
}

TEST(Kiss, AddressesAreTextsOfAnyFamily)
{
    Table t;
    const std::string v6 = "2001:db8::123";
    const std::string zoned = "fe80::1234:5678:9abc:def0%a-very-long-interface"; // 47 characters
    ASSERT_EQ(zoned.size(), NTP_ADDRESS_TEXT_SIZE - 1u);
    t.note(v6, NTP_KISS_DENY, T0);
    t.note(zoned, NTP_KISS_RSTR, T0);
    EXPECT_EQ(t.refusal(v6, T0), NTP_ERR_KISS_DENIED);
    EXPECT_STREQ(t.kiss.server_address, v6.c_str());
    EXPECT_EQ(t.refusal(zoned, T0), NTP_ERR_KISS_DENIED);
    EXPECT_STREQ(t.kiss.server_address, zoned.c_str());
    EXPECT_EQ(t.refusal("2001:db8::12", T0), NTP_SUCCESS);
    // A text longer than any address is cut, never overrun.
    const NtpKissInfo noted = t.note(std::string(200, 'a'), NTP_KISS_DENY, T0);
    EXPECT_EQ(std::string(noted.server_address), std::string(NTP_ADDRESS_TEXT_SIZE - 1, 'a'));
}

// Full: a free entry, then one that refuses nothing any more, then the
// oldest of all gives way; a server that sent us away is forgotten last.
TEST(Kiss, FullTableForgetsWhatNoLongerRefusesFirst)
{
    Table t;
    auto denied = [](int i) { return "10.0.0." + std::to_string(i); };
    for (int i = 0; i < NTP_KISS_TABLE_SIZE - 1; ++i)
        t.note(denied(i), NTP_KISS_DENY, T0 + static_cast<uint64_t>(i));
    t.note("10.0.1.1", NTP_KISS_RATE, T0); // the oldest kiss of all, ...
    uint64_t now = T0 + 64000;             // ... and its back-off is over
    // A kiss that changes nothing takes no entry.
    for (int i = 0; i < 100; ++i)
        t.note("10.0.2." + std::to_string(i), ntp_kiss_code("NTSN"), now);

    t.note("10.0.3.1", NTP_KISS_DENY, now);
    for (int i = 0; i < NTP_KISS_TABLE_SIZE - 1; ++i)
        EXPECT_EQ(t.refusal(denied(i), now), NTP_ERR_KISS_DENIED) << denied(i);
    EXPECT_EQ(t.refusal("10.0.3.1", now), NTP_ERR_KISS_DENIED);
    // The RATE entry went, and its doubling with it: a new RATE starts at 64.
    EXPECT_EQ(t.note("10.0.1.1", NTP_KISS_RATE, now).seconds_left, 64) << "replacing the oldest DENY";
    EXPECT_EQ(t.refusal(denied(0), now), NTP_SUCCESS) << "the oldest of all gave way";
    for (int i = 1; i < NTP_KISS_TABLE_SIZE - 1; ++i)
        EXPECT_EQ(t.refusal(denied(i), now), NTP_ERR_KISS_DENIED) << denied(i);
    EXPECT_EQ(t.refusal("10.0.1.1", now), NTP_ERR_KISS_RATE);
}

} // namespace
