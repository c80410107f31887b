// Addresses of either family: parsing and canonical text (with the layer
// stopped, as they work), comparison, and name lookup in the test's own hosts
// file (tests/fixtures/hosts, bound over /etc/hosts by run-test.sh) or through
// the lookup seam.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/sock.h"
#include "sockets/sock_test_seams.h"
#include "support/sock_endpoint.h"

namespace {

// Formats through the layer, adding the port only when asked. A refused format gives the marker
// "(no text)" instead of an empty string, so a failed format shows up as a plain mismatch against
// any expected canonical text.
std::string text_of(const SkAddress &a, bool with_port = false)
{
    char text[SK_ADDRESS_TEXT_SIZE];
    if (sock_format_address(&a, with_port ? 1 : 0, text, sizeof text) != SK_OK)
        return "(no text)";
    return text;
}

// Parses a literal and then sets the port, because a parse always leaves the port at 0. A failed
// parse is reported with its text, but an address is still returned so a table of cases can go on
// being built.
SkAddress parsed(const char *text, uint16_t port = 0)
{
    SkAddress a{};
    EXPECT_EQ(sock_parse_address(text, &a), SK_OK) << text;
    a.port = port;
    return a;
}

// Literals: what each one is, and its one canonical text. The layer is not
// running: both functions work without it.
TEST(SockAddressText, LiteralsParseToTheirCanonicalText)
{
    // Each row pairs an input text with the family it must parse to and the one text that
    // formatting must give back.
    struct Case {
        const char *text;
        int32_t family;
        const char *canonical;
    };
    const Case cases[] = {
        {"127.0.0.1", SK_FAMILY_IPV4, "127.0.0.1"},
        // The short, octal and hex forms inet_addr has always taken.
        {"127.1", SK_FAMILY_IPV4, "127.0.0.1"},
        {"0x7f.0.0.1", SK_FAMILY_IPV4, "127.0.0.1"},
        {"0177.0.0.01", SK_FAMILY_IPV4, "127.0.0.1"},
        {"10.65536", SK_FAMILY_IPV4, "10.1.0.0"},
        {"255.255.255.255", SK_FAMILY_IPV4, "255.255.255.255"},
        {"0.0.0.0", SK_FAMILY_IPV4, "0.0.0.0"},
        {"::1", SK_FAMILY_IPV6, "::1"},
        {"[::1]", SK_FAMILY_IPV6, "::1"},
        {"::", SK_FAMILY_IPV6, "::"},
        // RFC 5952: lower case, no leading zeros, the longest run of zero
        // groups shortened (the first of two equal ones), never a lone one.
        {"2001:DB8:0:0:0:0:0:1", SK_FAMILY_IPV6, "2001:db8::1"},
        {"2001:0db8:0000::0001", SK_FAMILY_IPV6, "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", SK_FAMILY_IPV6, "2001:db8::1:0:0:1"},
        {"2001:db8:0:0:1:0:0:0", SK_FAMILY_IPV6, "2001:db8:0:0:1::"},
        {"2001:db8:0:1:1:1:1:1", SK_FAMILY_IPV6, "2001:db8:0:1:1:1:1:1"},
        {"1:0:0:0:0:0:0:0", SK_FAMILY_IPV6, "1::"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", SK_FAMILY_IPV6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::1.2.3.4", SK_FAMILY_IPV6, "::102:304"},
        // An IPv4 address written as IPv6 is the IPv4 address.
        {"::ffff:192.0.2.1", SK_FAMILY_IPV4, "192.0.2.1"},
        {"[::ffff:c000:201]", SK_FAMILY_IPV4, "192.0.2.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        SkAddress a{};
        // The port is preset to 99 so the test can see that a parse overwrites it with 0 rather
        // than keeping the caller's value.
        a.port = 99;
        ASSERT_EQ(sock_parse_address(c.text, &a), SK_OK);
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(a.port, 0) << "a literal has no port";
        // None of these literals carries a zone, so the scope must stay 0.
        EXPECT_EQ(a.scope_id, 0u);
        EXPECT_EQ(text_of(a), c.canonical);
        // Round trip: the canonical text must parse to an address equal to the first one, so
        // formatting loses nothing that comparison looks at.
        SkAddress again{};
        ASSERT_EQ(sock_parse_address(c.canonical, &again), SK_OK) << "the text reads back";
        EXPECT_EQ(sock_address_equal(&a, &again), 1);
    }
}

// Text that is no address: refused with nothing left in *out. None of it
// is looked up either (ResolveRefusesWithoutALookup).
const char *const NOT_ADDRESSES[] = {
    "::1::2", "[::1", "::1]", "[[::1]]", "[::1]:123", "1.2.3.4.5", "1.2.3.256", "256.1.1.1", "1.2.3.4.",
    "4294967296", "08.1.1.1", "", " 127.0.0.1", "127.0.0.1 ", "1.2.3.4\n", "[127.0.0.1]", "[]",
    "1:2:3:4:5:6:7:8:9", "12345::", "2001:db8::g", ":::", "fe80::1%nosuchif", "fe80::1%", "fe80::1%99999",
    "fe80::1%4294967297",
    // A zone on an address that needs none would be dropped, or would make
    // the replies from it fail to match.
    "::1%1", "2001:db8::1%1", "::ffff:1.2.3.4%1",
};

TEST(SockAddressText, TextThatIsNoAddressIsRefused)
{
    for (const char *text : NOT_ADDRESSES) {
        SCOPED_TRACE(text);
        // Family, port and a byte are set to non-zero values first, so the memcmp below proves
        // that the refusal cleared *out instead of merely leaving it alone.
        SkAddress a{};
        a.family = SK_FAMILY_IPV6;
        a.port = 123;
        a.bytes[0] = 0xFF;
        EXPECT_EQ(sock_parse_address(text, &a), SK_BAD_ADDRESS);
        const SkAddress zero{};
        EXPECT_EQ(std::memcmp(&a, &zero, sizeof a), 0) << "*out is zeroed";
    }
    SkAddress a{};
    // A null text or a null out is a parameter error, kept apart from SK_BAD_ADDRESS, which means
    // text that is no address.
    EXPECT_EQ(sock_parse_address(nullptr, &a), SK_INVALID_PARAMETER);
    EXPECT_EQ(sock_parse_address("::1", nullptr), SK_INVALID_PARAMETER);
    // Names are no literals (and are looked up).
    for (const char *name : {"localhost", "0x", "a.1b", "1.2.3.example"})
        EXPECT_EQ(sock_parse_address(name, &a), SK_BAD_ADDRESS) << name;
}

#ifndef _WIN32
// A link-local address names its interface: by name or index, shown by name.
TEST(SockAddressText, LinkLocalAddressesCarryTheirZone)
{
    // Each row holds an input and the address part expected back. The zone may be a name or the
    // index 1, and case and zero groups are normalised as they are without a zone. Every row is
    // expected to format with "%lo".
    const std::pair<const char *, std::string> cases[] = {
        {"fe80::1%lo", "fe80::1"}, {"[fe80::1%lo]", "fe80::1"}, {"fe80::1%1", "fe80::1"},
        {"FE80::0:1%lo", "fe80::1"}, {"ff02::1%lo", "ff02::1"},
    };
    for (const auto &[text, address] : cases) {
        SCOPED_TRACE(text);
        SkAddress a{};
        ASSERT_EQ(sock_parse_address(text, &a), SK_OK);
        EXPECT_EQ(a.family, SK_FAMILY_IPV6);
        EXPECT_EQ(a.scope_id, 1u) << "lo is the namespace's first interface";
        EXPECT_EQ(text_of(a), address + "%lo");
        // With a port, the zone stays inside the brackets and the port follows them.
        a.port = 123;
        EXPECT_EQ(text_of(a, true), "[" + address + "%lo]:123");
    }
    SkAddress a = parsed("fe80::1%lo"), b = parsed("fe80::1%lo");
    // Only the scope differs from a, so the inequality shows that sock_address_equal compares the
    // zone as well as family, bytes and port.
    b.scope_id = 77;
    EXPECT_EQ(sock_address_equal(&a, &b), 0) << "another interface, another address";
    EXPECT_EQ(text_of(b), "fe80::1%77") << "a zone that names no interface any more shows its index";
}
#endif

TEST(SockAddressText, FormatWithPortAndItsRefusals)
{
    // With a port, IPv4 is written address:port. IPv6 is bracketed so the port's colon cannot be
    // read as one more group separator.
    EXPECT_EQ(text_of(parsed("192.0.2.1", 123), true), "192.0.2.1:123");
    EXPECT_EQ(text_of(parsed("2001:db8::1", 123), true), "[2001:db8::1]:123");
    EXPECT_EQ(text_of(parsed("::", 65535), true), "[::]:65535");

    // Eight full four-digit groups with no zero run to shorten, plus brackets and a five-digit
    // port, make 47 characters, or 48 bytes with the terminator.
    const SkAddress longest = parsed("1111:2222:3333:4444:5555:6666:7777:8888", 65535);
    char text[SK_ADDRESS_TEXT_SIZE];
    const std::string whole = "[1111:2222:3333:4444:5555:6666:7777:8888]:65535";
    // The size passed is the length plus one: exactly the text and its terminator.
    ASSERT_EQ(sock_format_address(&longest, 1, text, static_cast<int32_t>(whole.size() + 1)), SK_OK);
    EXPECT_EQ(text, whole) << "exactly the room it needs";
    // The buffer is filled with 'x' so the check below proves the refused call wrote an empty
    // string, rather than leaving the buffer as it was.
    std::memset(text, 'x', sizeof text);
    // One byte short: the call is refused whole rather than truncated.
    EXPECT_EQ(sock_format_address(&longest, 1, text, static_cast<int32_t>(whole.size())), SK_INVALID_PARAMETER);
    EXPECT_STREQ(text, "") << "no cut text: an address cut short is another address";

    SkAddress none{};
    std::memset(text, 'x', sizeof text);
    // A value-initialised address has no text; the buffer is still emptied.
    EXPECT_EQ(sock_format_address(&none, 0, text, sizeof text), SK_INVALID_PARAMETER);
    EXPECT_STREQ(text, "");
    // A null address or a null buffer is refused as a parameter error.
    EXPECT_EQ(sock_format_address(nullptr, 0, text, sizeof text), SK_INVALID_PARAMETER);
    EXPECT_EQ(sock_format_address(&longest, 0, nullptr, 64), SK_INVALID_PARAMETER);
    // With size 0 not even the terminator fits. The 'x' makes it visible that the call touched
    // nothing.
    text[0] = 'x';
    EXPECT_EQ(sock_format_address(&longest, 0, text, 0), SK_INVALID_PARAMETER);
    EXPECT_EQ(text[0], 'x') << "size 0: nothing written";
}

TEST(SockAddressText, EqualMeansFamilyAddressAndPort)
{
    // Each row holds two addresses and the expected result. Both orders are checked below, so the
    // comparison must be symmetric.
    struct Case {
        SkAddress a, b;
        int32_t equal;
    };
    // Worked rows: "2001:db8::1" and "2001:db8::1:0" differ in the last two groups, 0:1 against
    // 1:0. Two value-initialised addresses compare unequal, so an address without content is never
    // equal, not even to itself.
    const Case cases[] = {
        {parsed("::1", 123), parsed("0:0:0:0:0:0:0:1", 123), 1},
        {parsed("127.0.0.1", 123), parsed("127.1", 123), 1},
        {parsed("::1", 123), parsed("::1", 124), 0},
        {parsed("::1", 123), parsed("::2", 123), 0},
        {parsed("2001:db8::1", 123), parsed("2001:db8::1:0", 123), 0},
        // The same four bytes, in the other family: not the same address.
        {parsed("0.0.0.1", 123), parsed("::1", 123), 0},
        {parsed("::ffff:127.0.0.1", 123), parsed("127.0.0.1", 123), 1},
        {SkAddress{}, SkAddress{}, 0},
    };
    for (const Case &c : cases) {
        // The trace shows both sides with their ports, so a failing row can be told apart.
        SCOPED_TRACE(text_of(c.a, true) + " and " + text_of(c.b, true));
        EXPECT_EQ(sock_address_equal(&c.a, &c.b), c.equal);
        EXPECT_EQ(sock_address_equal(&c.b, &c.a), c.equal);
    }
    const SkAddress a = parsed("::1");
    // A null on either side compares unequal instead of failing.
    EXPECT_EQ(sock_address_equal(&a, nullptr), 0);
    EXPECT_EQ(sock_address_equal(nullptr, &a), 0);
}

// ---- Lookup ----------------------------------------------------------------

class SockResolve : public SockLayerTest {
protected:
    // The lookup seam is cleared before the base teardown, so a test that installed seam_lookup
    // does not leave it in place for later tests that use the hosts file.
    void TearDown() override
    {
        sk_set_name_lookup(nullptr);
        SockLayerTest::TearDown();
    }

    // Holds the call's result and the canonical texts of the addresses it wrote, in the order
    // written.
    struct Found {
        int32_t result;
        std::vector<std::string> texts;
    };
    // Allocates one slot beyond capacity and marks every slot's port with 77. This shows both that
    // each written address has port 0 and that the extra slot is untouched. count starts at -1, so
    // a failed call that never sets it fails the check below.
    static Found resolve(const char *name, int32_t family, int32_t capacity = 8)
    {
        std::vector<SkAddress> list(static_cast<size_t>(capacity) + 1);
        for (SkAddress &a : list)
            a.port = 77;
        int32_t count = -1;
        // The result comes from the call; texts are filled in by the loop that follows.
        Found found{sock_resolve_address(name, family, list.data(), capacity, &count), {}};
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_EQ(list[static_cast<size_t>(i)].port, 0) << "a lookup gives no port";
            found.texts.push_back(text_of(list[static_cast<size_t>(i)]));
        }
        EXPECT_EQ(list[static_cast<size_t>(capacity)].port, 77) << "nothing written past capacity";
        // A failed lookup must report zero addresses, not leave count as it was.
        if (found.result != SK_OK) {
            EXPECT_EQ(count, 0);
        }
        return found;
    }
};

// Compares lookups whose order is the system's by content only. Repeats collapse in the set, so
// callers check the list's size separately.
std::set<std::string> as_set(const std::vector<std::string> &texts) { return {texts.begin(), texts.end()}; }

TEST_F(SockResolve, NamesAndLiteralsGiveTheirAddressesOfTheFamilyAsked)
{
    using Texts = std::set<std::string>;
    struct Case {
        const char *name;
        int32_t family;
        int32_t result;
        Texts texts;
    };
    // A name with only addresses of the other family gives SK_WRONG_FAMILY, and an unknown name
    // gives SK_ERROR. A name differing only in letter case finds the same entry. Literals,
    // bracketed or not, follow the same family rule.
    const Case cases[] = {
        {"ipv4.velnar-test.example", SK_FAMILY_ANY, SK_OK, {"127.0.0.1"}},
        {"ipv4.velnar-test.example", SK_FAMILY_IPV4, SK_OK, {"127.0.0.1"}},
        {"ipv4.velnar-test.example", SK_FAMILY_IPV6, SK_WRONG_FAMILY, {}},
        {"ipv6.velnar-test.example", SK_FAMILY_ANY, SK_OK, {"::1"}},
        {"ipv6.velnar-test.example", SK_FAMILY_IPV6, SK_OK, {"::1"}},
        {"ipv6.velnar-test.example", SK_FAMILY_IPV4, SK_WRONG_FAMILY, {}},
        {"IPv6.Velnar-Test.Example", SK_FAMILY_ANY, SK_OK, {"::1"}},
        {"dual.velnar-test.example", SK_FAMILY_ANY, SK_OK, {"::1", "127.0.0.1"}},
        {"dual.velnar-test.example", SK_FAMILY_IPV4, SK_OK, {"127.0.0.1"}},
        {"dual.velnar-test.example", SK_FAMILY_IPV6, SK_OK, {"::1"}},
        {"no-such-host.invalid", SK_FAMILY_ANY, SK_ERROR, {}},
        // Literals give themselves, unlooked.
        {"[2001:db8::123]", SK_FAMILY_ANY, SK_OK, {"2001:db8::123"}},
        {"2001:db8::123", SK_FAMILY_IPV6, SK_OK, {"2001:db8::123"}},
        {"2001:db8::123", SK_FAMILY_IPV4, SK_WRONG_FAMILY, {}},
        {"192.0.2.1", SK_FAMILY_IPV4, SK_OK, {"192.0.2.1"}},
        {"192.0.2.1", SK_FAMILY_IPV6, SK_WRONG_FAMILY, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
        const Found found = resolve(c.name, c.family);
        EXPECT_EQ(found.result, c.result);
        // The size is checked besides the set, so an address listed twice would be caught.
        EXPECT_EQ(found.texts.size(), c.texts.size()) << "each address once";
        EXPECT_EQ(as_set(found.texts), c.texts);
    }
    // Room for one: the first of the system's order.
    const Found both = resolve("dual.velnar-test.example", SK_FAMILY_ANY);
    // With capacity 1 the call still succeeds and keeps the first address of the full answer. A
    // short list is cut at its end rather than refused.
    const Found one = resolve("dual.velnar-test.example", SK_FAMILY_ANY, 1);
    ASSERT_EQ(one.result, SK_OK);
    ASSERT_EQ(one.texts.size(), 1u);
    // at(0) is used so an empty full answer fails the test instead of reading out of range.
    EXPECT_EQ(one.texts[0], both.texts.at(0));
}

// The name seam: counts the names it is asked for, and answers a list.
std::vector<std::string> seam_asked;
// The addresses seam_lookup hands back on every call. Each test sets it before installing the
// seam, since it outlives the test.
std::vector<SkAddress> seam_answer;

// Records each name asked for, then copies seam_answer into list up to capacity. An empty answer
// is reported as SK_ERROR. A test can thus decide what a lookup finds and count how many lookups
// reached it.
int32_t seam_lookup(const char *name, SkAddress *list, int32_t capacity, int32_t *count)
{
    seam_asked.push_back(name);
    *count = 0;
    for (const SkAddress &a : seam_answer)
        if (*count < capacity)
            list[(*count)++] = a;
    return *count > 0 ? SK_OK : SK_ERROR;
}

// What is no name, or cannot be one, is refused before any lookup: a
// resolver would hand it to the network's name servers, and some answer
// anything.
TEST_F(SockResolve, ResolveRefusesWithoutALookup)
{
    // Both globals are reset here because they keep their contents between tests.
    seam_asked.clear();
    seam_answer = {parsed("192.0.2.9")};
    sk_set_name_lookup(&seam_lookup);
    // Starts from every text the parser refuses, then adds text that cannot be a host name.
    std::vector<std::string> refused(std::begin(NOT_ADDRESSES), std::end(NOT_ADDRESSES));
    // The empty string is dropped: resolve refuses it as SK_INVALID_PARAMETER, not SK_BAD_ADDRESS,
    // as MissingParametersAndAStoppedLayer checks.
    refused.erase(std::remove(refused.begin(), refused.end(), std::string()), refused.end());
    // 63 characters is the longest label allowed; the 64-character label below is one over. Three
    // such labels, three dots and 62 more make 254 characters without a final dot, which is one
    // too many.
    const std::string label63(63, 'a');
    refused.insert(refused.end(), {
                                      std::string(64, 'a') + ".example",     // a label over 63
                                      label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a'), // 254
                                      "a..example", ".example", "..", "1.2.3.4.5.", "host.example.123",
                                  });
    // Each of these must fail before the seam is called, so seam_asked stays empty.
    for (const std::string &name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(resolve(name.c_str(), SK_FAMILY_ANY).result, SK_BAD_ADDRESS);
    }
    EXPECT_TRUE(seam_asked.empty()) << seam_asked.front();

    // The longest a name may be: 253 characters, or 254 with the final dot.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
    // Three labels of 63, three dots and 61 characters make 3×63 + 3 + 61 = 253.
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_EQ(resolve(name253.c_str(), SK_FAMILY_ANY).result, SK_OK);
    // The same name with a final dot is 254 characters and is still accepted, because the final
    // dot is not counted.
    EXPECT_EQ(resolve((name253 + ".").c_str(), SK_FAMILY_ANY).result, SK_OK);
    // Exactly the two long names reached the seam, one call each.
    EXPECT_EQ(seam_asked.size(), 2u);
}

TEST_F(SockResolve, LookupKeepsTheSystemsOrderDropsRepeatsAndFilters)
{
    seam_asked.clear();
    seam_answer = {parsed("2001:db8::1", 99), parsed("192.0.2.1"), parsed("2001:db8::1"), parsed("192.0.2.2"),
                   parsed("::ffff:192.0.2.1")};
    sk_set_name_lookup(&seam_lookup);
    EXPECT_EQ(resolve("many.velnar-test.example", SK_FAMILY_ANY).texts,
              (std::vector<std::string>{"2001:db8::1", "192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(resolve("many.velnar-test.example", SK_FAMILY_IPV4).texts,
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    // Capacity 2 keeps the first two distinct addresses of the full list.
    EXPECT_EQ(resolve("many.velnar-test.example", SK_FAMILY_ANY, 2).texts,
              (std::vector<std::string>{"2001:db8::1", "192.0.2.1"}));
    seam_answer.clear();
    // An empty answer from the seam comes back as SK_ERROR.
    EXPECT_EQ(resolve("none.velnar-test.example", SK_FAMILY_ANY).result, SK_ERROR);
    // Four lookups: every call here reached the seam, including the filtered call and the short
    // one.
    EXPECT_EQ(seam_asked.size(), 4u);
}

TEST_F(SockResolve, MissingParametersAndAStoppedLayer)
{
    SkAddress list[2];
    int32_t count = -1;
    // Each required argument is missing or empty in turn: the name, the list, the capacity and the
    // count.
    EXPECT_EQ(sock_resolve_address(nullptr, 0, list, 2, &count), SK_INVALID_PARAMETER);
    EXPECT_EQ(sock_resolve_address("", 0, list, 2, &count), SK_INVALID_PARAMETER);
    EXPECT_EQ(sock_resolve_address("::1", 0, nullptr, 2, &count), SK_INVALID_PARAMETER);
    EXPECT_EQ(sock_resolve_address("::1", 0, list, 0, &count), SK_INVALID_PARAMETER);
    EXPECT_EQ(sock_resolve_address("::1", 0, list, 2, nullptr), SK_INVALID_PARAMETER);
    // None of these values is a family the call accepts, while 0, used in every other call here,
    // is.
    for (int32_t family : {-1, 1, 5, 46})
        EXPECT_EQ(sock_resolve_address("::1", family, list, 2, &count), SK_INVALID_PARAMETER) << family;
    // None of the refused calls wrote count, so it still holds the -1 it started with.
    EXPECT_EQ(count, -1) << "a refused call writes nothing";
    sock_shutdown();
    // After sock_shutdown even a literal, which needs no lookup, is refused with
    // SK_NOT_INITIALISED, unlike sock_parse_address, which works with the layer stopped.
    EXPECT_EQ(sock_resolve_address("::1", 0, list, 2, &count), SK_NOT_INITIALISED);
}

} // namespace
