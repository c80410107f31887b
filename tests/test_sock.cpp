// The socket layer's core: start and stop, records and their operations, UDP
// through the data thread, names and addresses.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixture_socket.h"
#include "sockets/list_internal.h"
#include "sockets/sock.h"
#include "support/sock_endpoint.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/high_descriptors.h"
#endif

namespace {

const uint32_t kLoopback = sock_inet_addr("127.0.0.1");

intptr_t ignore_events(void *, int32_t, intptr_t, intptr_t, intptr_t) { return 0; }

class SockTest : public SockLayerTest {};

SkAddress address_of(const char *text, uint16_t port)
{
    SkAddress a{};
    EXPECT_EQ(sock_parse_address(text, &a), SK_OK) << text;
    a.port = port;
    return a;
}

const SkAddress kAnyIpv6 = address_of("::", 0);
const SkAddress kNoFamily{};

// One row per operation that answers with a result code, called with
// arguments that are all missing or empty where the row says so.
struct OperationCall {
    const char *name;
    std::function<int32_t()> call;
};

std::vector<OperationCall> calls_with_a_missing_parameter(SocketRecord *record)
{
    static char text[64];
    static uint32_t address;
    static uint16_t port;
    static int32_t sent;
    static SocketRecord *out;
    static SkAddress endpoint;
    static int32_t count;
    const char data[] = "x";
    SocketEventHandler h = &ignore_events;
    return {
        {"open_udp without out", [=] { return sock_open_udp(nullptr, 0, h, nullptr); }},
        {"open_udp without handler", [=] { return sock_open_udp(nullptr, 0, nullptr, &out); }},
        {"open_udp_for_request without out", [=] { return sock_open_udp_for_request(nullptr, 0, h, nullptr); }},
        {"open_udp_for_request without handler",
         [=] { return sock_open_udp_for_request(nullptr, 0, nullptr, &out); }},
        {"send_to without record", [=] { return sock_send_to(nullptr, kLoopback, 9, data, 1); }},
        {"send_to without data", [=] { return sock_send_to(record, kLoopback, 9, nullptr, 1); }},
        {"send_to with length 0", [=] { return sock_send_to(record, kLoopback, 9, data, 0); }},
        {"send_to with a negative length", [=] { return sock_send_to(record, kLoopback, 9, data, -1); }},
        {"close without record", [] { return sock_close(nullptr); }},
        {"set_buffer_size without record", [] { return sock_set_buffer_size(nullptr, 100); }},
        {"set_buffer_size negative", [=] { return sock_set_buffer_size(record, -1); }},
        {"enable_receive without record", [] { return sock_enable_receive(nullptr, 1); }},
        {"set_context without record", [] { return sock_set_context(nullptr, nullptr); }},
        {"get_local_address without address", [=] { return sock_get_local_address(record, nullptr, &port); }},
        {"get_local_address without port", [=] { return sock_get_local_address(record, &address, nullptr); }},
        {"get_local_address without record", [] { return sock_get_local_address(nullptr, &address, &port); }},
        {"resolve_name without out", [] { return sock_resolve_name("localhost", nullptr); }},
        {"resolve_name without name", [] { return sock_resolve_name(nullptr, text); }},
        {"resolve_name with an empty name", [] { return sock_resolve_name("", text); }},
        {"get_host_name without buffer", [] { return sock_get_host_name(nullptr, 64); }},
        {"get_host_name with size 0", [] { return sock_get_host_name(text, 0); }},
        {"listen_tcp without handler", [] { return sock_listen_tcp(0, nullptr, nullptr, &out); }},
        {"connect_tcp without out", [=] { return sock_connect_tcp(nullptr, "127.0.0.1", 9, h, nullptr); }},
        {"connect_tcp without handler", [] { return sock_connect_tcp(nullptr, "127.0.0.1", 9, nullptr, &out); }},
        {"connect_tcp without address", [=] { return sock_connect_tcp(nullptr, nullptr, 9, h, &out); }},
        {"send without record", [=] { return sock_send(nullptr, data, 1, &sent); }},
        {"send without out", [=] { return sock_send(record, data, 1, nullptr); }},
        {"send without data", [=] { return sock_send(record, nullptr, 1, &sent); }},
        {"send with length 0", [=] { return sock_send(record, data, 0, &sent); }},
        // The functions of either family.
        {"open_udp_at without local", [=] { return sock_open_udp_at(nullptr, nullptr, h, &out); }},
        {"open_udp_at without out", [=] { return sock_open_udp_at(nullptr, &kAnyIpv6, h, nullptr); }},
        {"open_udp_at without handler", [=] { return sock_open_udp_at(nullptr, &kAnyIpv6, nullptr, &out); }},
        {"open_udp_at of no family", [=] { return sock_open_udp_at(nullptr, &kNoFamily, h, &out); }},
        {"open_udp_at_for_request without local",
         [=] { return sock_open_udp_at_for_request(nullptr, nullptr, h, &out); }},
        {"send_to_address without record", [=] { return sock_send_to_address(nullptr, &kAnyIpv6, data, 1); }},
        {"send_to_address without address", [=] { return sock_send_to_address(record, nullptr, data, 1); }},
        {"send_to_address of no family", [=] { return sock_send_to_address(record, &kNoFamily, data, 1); }},
        {"send_to_address without data", [=] { return sock_send_to_address(record, &kAnyIpv6, nullptr, 1); }},
        {"send_to_address with length 0", [=] { return sock_send_to_address(record, &kAnyIpv6, data, 0); }},
        {"get_sender without out", [] { return sock_get_sender(nullptr); }},
        {"get_local_endpoint without out", [=] { return sock_get_local_endpoint(record, nullptr); }},
        {"get_local_endpoint without record", [] { return sock_get_local_endpoint(nullptr, &endpoint); }},
        {"listen_tcp_at without local", [=] { return sock_listen_tcp_at(nullptr, nullptr, h, &out); }},
        {"listen_tcp_at without handler", [=] { return sock_listen_tcp_at(&kAnyIpv6, nullptr, nullptr, &out); }},
        {"listen_tcp_at of no family", [=] { return sock_listen_tcp_at(&kNoFamily, nullptr, h, &out); }},
        {"connect_tcp_to without address", [=] { return sock_connect_tcp_to(nullptr, nullptr, h, &out); }},
        {"connect_tcp_to without out", [=] { return sock_connect_tcp_to(nullptr, &kAnyIpv6, h, nullptr); }},
        {"connect_tcp_to without handler", [=] { return sock_connect_tcp_to(nullptr, &kAnyIpv6, nullptr, &out); }},
        {"connect_tcp_to of no family", [=] { return sock_connect_tcp_to(nullptr, &kNoFamily, h, &out); }},
        {"resolve_address without name", [=] { return sock_resolve_address(nullptr, 0, &endpoint, 1, &count); }},
    };
}

// Every operation on a record, for the stale-record check.
std::vector<OperationCall> record_operations(SocketRecord *record)
{
    static uint32_t address;
    static uint16_t port;
    static int32_t sent;
    const char data[] = "x";
    return {
        {"send_to", [=] { return sock_send_to(record, kLoopback, 9, data, 1); }},
        {"close", [=] { return sock_close(record); }},
        {"set_buffer_size", [=] { return sock_set_buffer_size(record, 100); }},
        {"enable_receive", [=] { return sock_enable_receive(record, 0); }},
        {"set_context", [=] { return sock_set_context(record, nullptr); }},
        {"get_local_address", [=] { return sock_get_local_address(record, &address, &port); }},
        {"send", [=] { return sock_send(record, data, 1, &sent); }},
        {"send_to_address", [=] {
             const SkAddress to = address_of("::1", 9);
             return sock_send_to_address(record, &to, data, 1);
         }},
        {"get_local_endpoint", [=] {
             SkAddress local{};
             return sock_get_local_endpoint(record, &local);
         }},
    };
}

TEST(SockLifecycle, StoppedLayerAnswersNotInitialisedBeforeAnyParameterTest)
{
    SockEndpoint owner;
    SocketRecord *record = nullptr;
    auto check_stopped = [&](const char *when) {
        SCOPED_TRACE(when);
        // The layer is tested first: even calls with missing parameters say
        // the layer is not running.
        for (const auto &row : calls_with_a_missing_parameter(record))
            EXPECT_EQ(row.call(), SK_NOT_INITIALISED) << row.name;
        SocketRecord *out = nullptr;
        EXPECT_EQ(sock_open_udp(nullptr, 0, &ignore_events, &out), SK_NOT_INITIALISED);
        EXPECT_EQ(sock_open_udp_for_request(nullptr, 0, &ignore_events, &out), SK_NOT_INITIALISED);
        EXPECT_EQ(sock_listen_tcp(0, nullptr, &ignore_events, &out), SK_NOT_INITIALISED);
        EXPECT_EQ(sock_connect_tcp(nullptr, "127.0.0.1", 9, &ignore_events, &out), SK_NOT_INITIALISED);
        EXPECT_EQ(out, nullptr);
        char text[64];
        EXPECT_EQ(sock_resolve_name("localhost", text), SK_NOT_INITIALISED);
        EXPECT_EQ(sock_get_host_name(text, sizeof(text)), SK_NOT_INITIALISED);
        int32_t count = -7;
        sock_get_count(&count);
        EXPECT_EQ(count, -7) << "sock_get_count writes nothing while the layer is stopped";
        // The three conversions work whether or not the layer runs.
        EXPECT_EQ(sock_is_dotted_quad("1.2.3.4"), 1);
        EXPECT_EQ(sock_inet_addr("127.0.0.1"), kLoopback);
        sock_format_ip(kLoopback, text);
        EXPECT_STREQ(text, "127.0.0.1");
    };

    check_stopped("before sock_init");
    SocketInit sInit{&SockEndpoint::provider};
    ASSERT_EQ(sock_init(&sInit), SK_OK);
    ASSERT_EQ(sock_open_udp(owner.context(), 0, &SockEndpoint::handler, &record), SK_OK);
    sock_shutdown();
    check_stopped("after sock_shutdown");
    EXPECT_EQ(owner.events().size(), 0u);
}

TEST(SockLifecycle, InitRefusesMissingProviderAndSecondStart)
{
    SocketInit none{nullptr};
    EXPECT_EQ(sock_init(nullptr), SK_INVALID_PARAMETER);
    EXPECT_EQ(sock_init(&none), SK_INVALID_PARAMETER);
    int32_t count = -7;
    sock_get_count(&count);
    EXPECT_EQ(count, -7) << "the layer stays stopped";

    SocketInit sInit{&SockEndpoint::provider};
    ASSERT_EQ(sock_init(&sInit), SK_OK);
    SockEndpoint owner;
    SocketRecord *record = nullptr;
    ASSERT_EQ(sock_open_udp(owner.context(), 0, &SockEndpoint::handler, &record), SK_OK);
    EXPECT_EQ(sock_init(&sInit), SK_ALREADY_INITIALISED);
    sock_get_count(&count);
    EXPECT_EQ(count, 1) << "a refused second start changes nothing";
    sock_shutdown();
    sock_shutdown(); // a stopped layer: nothing happens
}

TEST_F(SockTest, MissingParametersGiveInvalidParameterAndChangeNothing)
{
    SockEndpoint &owner = endpoint();
    SocketRecord *record = open_udp(owner);
    ASSERT_NE(record, nullptr);
    for (const auto &row : calls_with_a_missing_parameter(record))
        EXPECT_EQ(row.call(), SK_INVALID_PARAMETER) << row.name;

    // sock_listen_tcp tests its handler before it writes through out.
    SocketRecord *sentinel = record;
    EXPECT_EQ(sock_listen_tcp(0, nullptr, nullptr, &sentinel), SK_INVALID_PARAMETER);
    EXPECT_EQ(sentinel, record);
    int32_t count = 0;
    sock_get_count(&count);
    EXPECT_EQ(count, 1) << "no call with a missing parameter registers anything";
}

TEST_F(SockTest, DatagramRoundTripReportsLengthAndSenderInNetworkOrder)
{
    SockEndpoint &a = endpoint(), &b = endpoint();
    uint16_t port_a = 0, port_b = 0;
    SocketRecord *ra = open_udp(a, &port_a);
    SocketRecord *rb = open_udp(b, &port_b);
    ASSERT_TRUE(ra && rb);
    ASSERT_NE(port_a, 0);

    ASSERT_EQ(sock_send_to(ra, kLoopback, port_b, "hello", 5), SK_OK);
    ASSERT_TRUE(b.wait_for(SK_EVENT_DATA));
    SockEvent e = b.first(SK_EVENT_DATA);
    EXPECT_EQ(e.context, b.context());
    EXPECT_EQ(e.p1, 5);
    EXPECT_EQ(e.bytes, "hello");
    EXPECT_EQ(static_cast<uint16_t>(e.p2), htons(port_a)) << "the sender's port in network order";
    EXPECT_EQ(static_cast<uint32_t>(e.p3), kLoopback) << "the sender's address in network order";
    ASSERT_FALSE(b.asked().empty());
    EXPECT_EQ(b.asked().front(), 2048) << "the provider is asked for the record's size";

    // The size given is what the provider is asked for and the most one read
    // takes; a longer datagram arrives cut to it and the record stays.
    ASSERT_EQ(sock_set_buffer_size(rb, 100), SK_OK);
    std::string big(300, 'z');
    ASSERT_EQ(sock_send_to(ra, kLoopback, port_b, big.data(), static_cast<int32_t>(big.size())), SK_OK);
    ASSERT_TRUE(b.wait_for(SK_EVENT_DATA, 2));
    EXPECT_EQ(b.events().back().p1, 100);
    EXPECT_EQ(b.asked().back(), 100);

    ASSERT_EQ(sock_set_buffer_size(rb, 0), SK_OK);
    ASSERT_EQ(sock_send_to(rb, kLoopback, port_a, "back", 4), SK_OK);
    ASSERT_EQ(sock_send_to(ra, kLoopback, port_b, "again", 5), SK_OK);
    ASSERT_TRUE(b.wait_for(SK_EVENT_DATA, 3));
    EXPECT_EQ(b.asked().back(), 2048) << "size 0 restores the default";
    ASSERT_TRUE(a.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(a.first(SK_EVENT_DATA).bytes, "back");
    EXPECT_EQ(b.count(SK_EVENT_CLOSED), 0);
}

std::string text_of(const SkAddress &a)
{
    char text[SK_ADDRESS_TEXT_SIZE];
    return sock_format_address(&a, 1, text, sizeof text) == SK_OK ? text : "(no text)";
}

// An IPv6 record: bound to [::]:0, sends to ::1, and hands its sender's 16
// bytes to the handler through sock_get_sender (the event's p3 cannot hold
// them); an IPv4 record's sender comes the same way. The two families are
// records of their own, even on one port.
TEST_F(SockTest, Ipv6DatagramsReachTheHandlerWithTheirWholeSender)
{
    SockEndpoint &a = endpoint(), &b = endpoint();
    SocketRecord *ra = nullptr, *rb = nullptr;
    ASSERT_EQ(sock_open_udp_at(a.context(), &kAnyIpv6, &SockEndpoint::handler, &ra), SK_OK);
    ASSERT_EQ(sock_open_udp_at(b.context(), &kAnyIpv6, &SockEndpoint::handler, &rb), SK_OK);
    SkAddress local_a{}, local_b{};
    ASSERT_EQ(sock_get_local_endpoint(ra, &local_a), SK_OK);
    ASSERT_EQ(sock_get_local_endpoint(rb, &local_b), SK_OK);
    EXPECT_EQ(text_of(local_b), "[::]:" + std::to_string(local_b.port)) << "every local IPv6 address";
    ASSERT_NE(local_b.port, 0);
    uint32_t address4 = 0;
    uint16_t port4 = 0;
    EXPECT_EQ(sock_get_local_address(rb, &address4, &port4), SK_ERROR) << "an IPv4 function";

    const SkAddress to_b = address_of("::1", local_b.port);
    ASSERT_EQ(sock_send_to_address(ra, &to_b, "hello", 5), SK_OK);
    ASSERT_TRUE(b.wait_for(SK_EVENT_DATA));
    const SockEvent e = b.first(SK_EVENT_DATA);
    EXPECT_EQ(e.p1, 5);
    EXPECT_EQ(e.bytes, "hello");
    EXPECT_EQ(static_cast<uint16_t>(e.p2), htons(local_a.port)) << "the port in network order, as ever";
    EXPECT_EQ(e.p3, 0) << "16 bytes do not fit";
    EXPECT_EQ(e.sender_result, SK_OK);
    EXPECT_EQ(text_of(e.sender), "[::1]:" + std::to_string(local_a.port));
    SkAddress outside{};
    EXPECT_EQ(sock_get_sender(&outside), SK_ERROR) << "valid only within a data event";

#if !defined(_WIN32) && defined(IPV6_FREEBIND)
    // Every byte of the sender arrives: a forged source of the
    // documentation prefix, which loopback carries (Linux lets a socket bind
    // an address it does not have).
    FxSocket forger = fx_udp_bind_foreign("2001:db8::7b:1:2:3", 123);
    ASSERT_NE(forger, FX_NO_SOCKET);
    ASSERT_TRUE(fx_send_to(forger, "::1", local_b.port, "forged", 6));
    ASSERT_TRUE(b.wait_for(SK_EVENT_DATA, 2));
    EXPECT_EQ(b.events().back().bytes, "forged");
    EXPECT_EQ(text_of(b.events().back().sender), "[2001:db8::7b:1:2:3]:123");
    fx_close(forger);
#endif

    // An IPv4 record on the same port: each family's datagrams reach their
    // own record, and the IPv4 sender comes through sock_get_sender too.
    SockEndpoint &c = endpoint(), &d = endpoint();
    SocketRecord *rc = open_udp(c);
    SocketRecord *rd = nullptr;
    const SkAddress any4 = address_of("0.0.0.0", local_b.port);
    ASSERT_EQ(sock_open_udp_at(d.context(), &any4, &SockEndpoint::handler, &rd), SK_OK) << "the port is IPv6's only";
    const SkAddress to_d = address_of("127.0.0.1", local_b.port);
    const int before = b.count(SK_EVENT_DATA);
    ASSERT_EQ(sock_send_to_address(rc, &to_d, "four", 4), SK_OK);
    ASSERT_EQ(sock_send_to_address(ra, &to_b, "six", 3), SK_OK);
    ASSERT_TRUE(d.wait_for(SK_EVENT_DATA));
    ASSERT_TRUE(b.wait_for(SK_EVENT_DATA, before + 1));
    EXPECT_EQ(d.first(SK_EVENT_DATA).bytes, "four");
    EXPECT_EQ(b.events().back().bytes, "six");
    EXPECT_EQ(text_of(d.first(SK_EVENT_DATA).sender), "127.0.0.1:" + std::to_string(local_port(rc)));
    EXPECT_EQ(static_cast<uint32_t>(d.first(SK_EVENT_DATA).p3), kLoopback) << "p3 as before";
    sock_settle();
    EXPECT_EQ(d.count(SK_EVENT_DATA), 1);
    EXPECT_EQ(b.count(SK_EVENT_DATA), before + 1);
}

// A datagram the system refuses at once fails the send at once: the address
// of another family, a link-local address without its interface, an address
// this host has no route to (the test's namespace has only loopback).
TEST_F(SockTest, Ipv6SendsThatCannotGoFailAtOnce)
{
    SockEndpoint &owner = endpoint();
    SocketRecord *r6 = nullptr;
    ASSERT_EQ(sock_open_udp_at(owner.context(), &kAnyIpv6, &SockEndpoint::handler, &r6), SK_OK);
    SocketRecord *r4 = open_udp(owner);
    struct Case {
        const char *what;
        SocketRecord *record;
        SkAddress to;
    };
    const Case cases[] = {
        {"IPv4 from an IPv6 record", r6, address_of("127.0.0.1", 9)},
        {"IPv6 from an IPv4 record", r4, address_of("::1", 9)},
        {"link-local without a zone", r6, address_of("fe80::1", 123)},
        {"no route", r6, address_of("2001:db8::1", 123)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sock_send_to_address(c.record, &c.to, "x", 1), SK_ERROR) << c.what;
    sock_settle();
    EXPECT_EQ(owner.count(SK_EVENT_CLOSED), 0) << "a refused send ends nothing";
}

int64_t real_clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A datagram's arrival time is when the system received it, not when the
// data thread got to it: here the thread is held up 30 ms before it reads
// (a slow buffer provider), and the time still lies within the send. It is
// there during the data event only.
TEST_F(SockTest, ArrivalTimeLeavesOutTheTimeBeforeTheRead)
{
    SockEndpoint &sender = endpoint(), &receiver = endpoint();
    uint16_t port = 0;
    SocketRecord *rs = open_udp(sender);
    open_udp(receiver, &port);
    int32_t during = -1;
    int64_t seconds = 0, read_at = 0;
    int32_t nanoseconds = -1;
    receiver.on_event = [&](const SockEvent &e) {
        if (e.event == SK_EVENT_DATA) {
            during = sock_get_receive_time(&seconds, &nanoseconds);
            read_at = real_clock_ns();
        }
        return intptr_t{0};
    };
    receiver.provider_delay_ms = 30;
    [[maybe_unused]] const int64_t before = real_clock_ns();
    ASSERT_EQ(sock_send_to(rs, kLoopback, port, "stamp", 5), SK_OK);
    [[maybe_unused]] const int64_t after = real_clock_ns();
    ASSERT_TRUE(receiver.wait_for(SK_EVENT_DATA));

    int64_t s = 0;
    int32_t ns = 0;
    EXPECT_EQ(sock_get_receive_time(&s, &ns), SK_ERROR) << "outside a data event";
    EXPECT_EQ(sock_get_receive_time(nullptr, &ns), SK_INVALID_PARAMETER);
    EXPECT_EQ(sock_get_receive_time(&s, nullptr), SK_INVALID_PARAMETER);
#ifdef _WIN32
    EXPECT_EQ(during, SK_ERROR) << "Winsock stamps no datagram";
#else
    ASSERT_EQ(during, SK_OK);
    ASSERT_GE(nanoseconds, 0);
    ASSERT_LT(nanoseconds, 1000000000);
    const int64_t arrival = seconds * 1000000000 + nanoseconds;
    // Loopback delivers within the send; a loaded machine may finish it a
    // little later, never 30 ms later.
    EXPECT_GE(arrival, before);
    EXPECT_LE(arrival, after + 1000000) << "arrived " << (arrival - after) / 1000 << " us after the send returned";
    EXPECT_GE(read_at - arrival, 25000000) << "the handler ran " << (read_at - arrival) / 1000 << " us after it";
#endif
    sock_shutdown();
    EXPECT_EQ(sock_get_receive_time(&s, &ns), SK_NOT_INITIALISED);
    SocketInit sInit{&SockEndpoint::provider};
    ASSERT_EQ(sock_init(&sInit), SK_OK);
}

// A record opened for a request is made known to the data thread by its
// send; the reply to it is read as from any record, and a record that
// never sends is still served once the data thread looks again.
TEST_F(SockTest, RecordOpenedForARequestIsWatchedFromItsSend)
{
    SockEndpoint &server = endpoint(), &client = endpoint(), &quiet = endpoint();
    uint16_t server_port = 0, quiet_port = 0;
    SocketRecord *rs = open_udp(server, &server_port);
    server.on_event = [&](const SockEvent &e) -> intptr_t {
        if (e.event == SK_EVENT_DATA)
            sock_send_to(rs, static_cast<uint32_t>(e.p3), ntohs(static_cast<uint16_t>(e.p2)), "reply", 5);
        return 0;
    };
    SocketRecord *rq = nullptr;
    ASSERT_EQ(sock_open_udp_for_request(quiet.context(), 0, &SockEndpoint::handler, &rq), SK_OK);
    uint32_t address = 0;
    ASSERT_EQ(sock_get_local_address(rq, &address, &quiet_port), SK_OK);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        SocketRecord *rc = nullptr;
        ASSERT_EQ(sock_open_udp_for_request(client.context(), 0, &SockEndpoint::handler, &rc), SK_OK);
        ASSERT_EQ(sock_send_to(rc, kLoopback, server_port, "request", 7), SK_OK);
        ASSERT_TRUE(client.wait_for(SK_EVENT_DATA, round + 1));
        EXPECT_EQ(client.events().back().bytes, "reply");
        ASSERT_EQ(sock_close(rc), SK_OK);
        ASSERT_TRUE(client.wait_for(SK_EVENT_CLOSED, round + 1));
    }
    ASSERT_EQ(sock_send_to(rs, kLoopback, quiet_port, "unasked", 7), SK_OK);
    ASSERT_TRUE(quiet.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(quiet.first(SK_EVENT_DATA).bytes, "unasked");
}

#ifndef _WIN32
int count_entries(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// The ports that this process's UDP sockets are bound to, of either family.
std::multiset<uint16_t> bound_udp_ports()
{
    std::multiset<uint16_t> ports;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return ports;
    while (dirent *e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        int type = 0;
        socklen_t type_length = sizeof type;
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        if (e->d_name[0] == '.' || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 ||
            type != SOCK_DGRAM || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != 0)
            continue;
        if (local.ss_family == AF_INET)
            ports.insert(ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port));
        else if (local.ss_family == AF_INET6)
            ports.insert(ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port));
    }
    closedir(d);
    ports.erase(0);
    return ports;
}
#endif

// Request records one after another, as a program that asks for the time
// again and again makes them (on Linux the layer makes each one's socket as
// the one before closes): each is bound to a port of its own, of its own
// family, at its open; between them the process holds no port, and at most
// the one socket made ahead; a port that cannot be bound leaves the next
// request unharmed.
TEST_F(SockTest, RequestRecordsEachBindAFreshPortAndHoldNoneBetween)
{
    SockEndpoint &server = endpoint(), &client = endpoint();
#ifndef _WIN32
    const std::multiset<uint16_t> ports_before = bound_udp_ports();
#endif
    uint16_t server_port = 0;
    SocketRecord *rs = open_udp(server, &server_port);
    server.on_event = [&](const SockEvent &e) -> intptr_t {
        if (e.event == SK_EVENT_DATA)
            sock_send_to(rs, static_cast<uint32_t>(e.p3), ntohs(static_cast<uint16_t>(e.p2)), "reply", 5);
        return 0;
    };
    int replies = 0, closes = 0;
    auto exchange = [&](SocketRecord *rc) {
        ASSERT_EQ(sock_send_to(rc, kLoopback, server_port, "request", 7), SK_OK);
        ASSERT_TRUE(client.wait_for(SK_EVENT_DATA, ++replies));
        EXPECT_EQ(client.events().back().bytes, "reply");
        ASSERT_EQ(sock_close(rc), SK_OK);
        ASSERT_TRUE(client.wait_for(SK_EVENT_CLOSED, ++closes));
    };
#ifndef _WIN32
    std::multiset<uint16_t> held = ports_before;
    held.insert(server_port);
    const int fds = count_entries("/proc/self/fd");
#endif
    std::set<uint16_t> ports;
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        SocketRecord *rc = nullptr;
        ASSERT_EQ(sock_open_udp_for_request(client.context(), 0, &SockEndpoint::handler, &rc), SK_OK);
        uint32_t address = 0;
        uint16_t port = 0;
        ASSERT_EQ(sock_get_local_address(rc, &address, &port), SK_OK);
        ASSERT_NE(port, 0) << "bound at its open";
        ports.insert(port);
        exchange(rc);
        ASSERT_TRUE(sock_wait_count(1)) << "the record is told it is closed before its socket is";
#ifndef _WIN32
        EXPECT_EQ(bound_udp_ports(), held) << "no port is held between requests";
        EXPECT_LE(count_entries("/proc/self/fd"), fds + 1) << "sockets pile up";
#endif
    }
    EXPECT_GT(ports.size(), 1u) << "every request on the same port";

    SocketRecord *refused = nullptr;
    EXPECT_EQ(sock_open_udp_for_request(client.context(), server_port, &SockEndpoint::handler, &refused),
              SK_BIND_FAILED);
    EXPECT_EQ(refused, nullptr);
    SocketRecord *rc = nullptr;
    ASSERT_EQ(sock_open_udp_for_request(client.context(), 0, &SockEndpoint::handler, &rc), SK_OK);
    exchange(rc);

    // The other family, then the first again: each record is of the family
    // it was opened for.
    SockEndpoint &server6 = endpoint();
    SocketRecord *rs6 = nullptr, *rc6 = nullptr;
    ASSERT_EQ(sock_open_udp_at(server6.context(), &kAnyIpv6, &SockEndpoint::handler, &rs6), SK_OK);
    SkAddress server6_local{}, client6_local{};
    ASSERT_EQ(sock_get_local_endpoint(rs6, &server6_local), SK_OK);
    ASSERT_EQ(sock_open_udp_at_for_request(client.context(), &kAnyIpv6, &SockEndpoint::handler, &rc6), SK_OK);
    ASSERT_EQ(sock_get_local_endpoint(rc6, &client6_local), SK_OK);
    EXPECT_EQ(client6_local.family, SK_FAMILY_IPV6);
    EXPECT_NE(client6_local.port, 0);
    const SkAddress to6 = address_of("::1", server6_local.port);
    ASSERT_EQ(sock_send_to_address(rc6, &to6, "six", 3), SK_OK);
    ASSERT_TRUE(server6.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(server6.first(SK_EVENT_DATA).bytes, "six");
    ASSERT_EQ(sock_close(rc6), SK_OK);
    ASSERT_TRUE(client.wait_for(SK_EVENT_CLOSED, ++closes));
    ASSERT_EQ(sock_open_udp_for_request(client.context(), 0, &SockEndpoint::handler, &rc), SK_OK);
    SkAddress client4_local{};
    ASSERT_EQ(sock_get_local_endpoint(rc, &client4_local), SK_OK);
    EXPECT_EQ(client4_local.family, SK_FAMILY_IPV4);
    ASSERT_NO_FATAL_FAILURE(exchange(rc));
}

// A record with a long queue has it read in bounded bursts: a datagram for
// another record that arrives meanwhile is not held back until the queue is
// empty. The busy record's handler takes a millisecond per datagram.
TEST_F(SockTest, BusyRecordDoesNotStarveTheOthers)
{
    SockEndpoint &sender = endpoint(), &busy = endpoint(), &other = endpoint();
    uint16_t busy_port = 0, other_port = 0;
    SocketRecord *rs = open_udp(sender);
    SocketRecord *rb = open_udp(busy, &busy_port);
    open_udp(other, &other_port);
    busy.on_event = [](const SockEvent &) -> intptr_t {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    std::atomic<int> busy_seen_before_other{-1};
    other.on_event = [&](const SockEvent &e) -> intptr_t {
        if (e.event == SK_EVENT_DATA)
            busy_seen_before_other = busy.count(SK_EVENT_DATA);
        return 0;
    };
    ASSERT_EQ(sock_enable_receive(rb, 0), SK_OK);
    constexpr int kQueued = 150; // fits the default receive buffer
    for (int i = 0; i < kQueued; i++)
        ASSERT_EQ(sock_send_to(rs, kLoopback, busy_port, "x", 1), SK_OK);
    ASSERT_EQ(sock_enable_receive(rb, 1), SK_OK);
    ASSERT_EQ(sock_send_to(rs, kLoopback, other_port, "other", 5), SK_OK);
    ASSERT_TRUE(other.wait_for(SK_EVENT_DATA));
    ASSERT_TRUE(busy.wait_for(SK_EVENT_DATA, kQueued));
    EXPECT_GE(busy_seen_before_other.load(), 0);
    EXPECT_LT(busy_seen_before_other.load(), kQueued) << "the other record waited for the whole queue";
}

TEST_F(SockTest, ContextChangeReachesProviderAndHandler)
{
    SockEndpoint &a = endpoint(), &b = endpoint(), &moved = endpoint();
    uint16_t port_b = 0;
    SocketRecord *ra = open_udp(a);
    SocketRecord *rb = open_udp(b, &port_b);
    ASSERT_EQ(sock_set_context(rb, moved.context()), SK_OK);
    ASSERT_EQ(sock_send_to(ra, kLoopback, port_b, "to moved", 8), SK_OK);
    ASSERT_TRUE(moved.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(moved.first(SK_EVENT_DATA).bytes, "to moved");
    EXPECT_EQ(b.events().size(), 0u);
}

// A datagram that cannot be read now stays queued in the system and is
// delivered once reading is possible again.
TEST_F(SockTest, HeldDatagramIsDeliveredOnceReceivingResumes)
{
    struct Hold {
        const char *name;
        std::function<void(SockEndpoint &, SocketRecord *)> hold, resume;
    };
    const Hold holds[] = {
        {"receive_off", [](SockEndpoint &, SocketRecord *r) { ASSERT_EQ(sock_enable_receive(r, 0), SK_OK); },
         [](SockEndpoint &, SocketRecord *r) { ASSERT_EQ(sock_enable_receive(r, 1), SK_OK); }},
        {"no buffer", [](SockEndpoint &o, SocketRecord *) { o.give_buffer = false; },
         [](SockEndpoint &o, SocketRecord *) { o.give_buffer = true; }},
    };
    for (const Hold &h : holds) {
        SCOPED_TRACE(h.name);
        SockEndpoint &sender = endpoint(), &receiver = endpoint();
        uint16_t port = 0;
        SocketRecord *rs = open_udp(sender);
        SocketRecord *rr = open_udp(receiver, &port);
        h.hold(receiver, rr);
        ASSERT_EQ(sock_send_to(rs, kLoopback, port, "held", 4), SK_OK);
        sock_settle();
        EXPECT_EQ(receiver.count(SK_EVENT_DATA), 0);
        h.resume(receiver, rr);
        ASSERT_TRUE(receiver.wait_for(SK_EVENT_DATA));
        EXPECT_EQ(receiver.first(SK_EVENT_DATA).bytes, "held");
        EXPECT_EQ(receiver.count(SK_EVENT_CLOSED), 0);
        sock_close(rs);
        sock_close(rr);
        ASSERT_TRUE(sender.wait_for(SK_EVENT_CLOSED));
        ASSERT_TRUE(receiver.wait_for(SK_EVENT_CLOSED));
    }
}

TEST_F(SockTest, CountFallsOnlyWhenTheDataThreadRemovesTheRecord)
{
    SockEndpoint &owner = endpoint(), &other = endpoint();
    uint16_t port = 0;
    int32_t count = -1;
    sock_get_count(&count);
    EXPECT_EQ(count, 0);
    int32_t count_in_handler = -1;
    owner.on_event = [&](const SockEvent &e) {
        if (e.event == SK_EVENT_CLOSED)
            sock_get_count(&count_in_handler);
        return intptr_t{0};
    };
    SocketRecord *record = open_udp(owner, &port);
    sock_get_count(&count);
    EXPECT_EQ(count, 1);

    SocketRecord *second = reinterpret_cast<SocketRecord *>(&other);
    EXPECT_EQ(sock_open_udp(other.context(), port, &SockEndpoint::handler, &second), SK_BIND_FAILED);
    EXPECT_EQ(second, reinterpret_cast<SocketRecord *>(&other)) << "nothing is written through out";
    sock_get_count(&count);
    EXPECT_EQ(count, 1) << "a failed bind registers nothing";

    ASSERT_EQ(sock_close(record), SK_OK);
    ASSERT_TRUE(owner.wait_for(SK_EVENT_CLOSED));
    EXPECT_EQ(count_in_handler, 1) << "still registered while its handler hears SK_EVENT_CLOSED";
    EXPECT_TRUE(sock_wait_count(0));
}

TEST_F(SockTest, CloseEndsTheRecordWithExactlyOneClosedEventAndLeavesItStale)
{
    SockEndpoint &sender = endpoint(), &owner = endpoint();
    uint16_t port = 0;
    SocketRecord *rs = open_udp(sender);
    SocketRecord *record = open_udp(owner, &port);
    int32_t first_close = -1, second_close = -1;
    owner.on_event = [&](const SockEvent &e) {
        if (e.event == SK_EVENT_DATA) {
            // On the data thread the record cannot go away between the two.
            first_close = sock_close(record);
            second_close = sock_close(record);
        }
        return intptr_t{0};
    };
    ASSERT_EQ(sock_send_to(rs, kLoopback, port, "bye", 3), SK_OK);
    ASSERT_TRUE(owner.wait_for(SK_EVENT_CLOSED));
    EXPECT_EQ(first_close, SK_OK);
    EXPECT_EQ(second_close, SK_OK);
    EXPECT_TRUE(sock_wait_count(1));
    sock_settle();
    EXPECT_EQ(owner.kinds(), (std::vector<int32_t>{SK_EVENT_DATA, SK_EVENT_CLOSED}));
    EXPECT_EQ(owner.first(SK_EVENT_CLOSED).p1, 0);

    // The record has had its final event: every operation refuses it and
    // touches nothing (AddressSanitizer would see a read of the freed copy).
    for (const auto &row : record_operations(record))
        EXPECT_EQ(row.call(), SK_INVALID_PARAMETER) << row.name;
    int32_t count = 0;
    sock_get_count(&count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(sock_send_to(rs, kLoopback, port, "x", 1), SK_OK) << "the other record is untouched";
}

#ifndef _WIN32
// The CPU time the whole process takes while the caller sleeps for span.
double process_cpu_ms_over(std::chrono::milliseconds span)
{
    auto cpu_ms = [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
    };
    const double before = cpu_ms();
    std::this_thread::sleep_for(span);
    return cpu_ms() - before;
}
#endif

// Anyone who knows a UDP record's port can send it an empty datagram or,
// with a forged ICMP port unreachable, make its next read fail (Winsock's
// WSAECONNRESET). Neither may end the record: only its owner does.
TEST_F(SockTest, EmptyDatagramOrPortUnreachableLeavesAUdpRecordOpen)
{
    struct Case {
        const char *name;
        std::function<void(SocketRecord *record, uint16_t port, FxSocket peer)> provoke;
    };
    const Case cases[] = {
        {"an empty datagram", [](SocketRecord *, uint16_t port, FxSocket peer) {
             ASSERT_TRUE(fx_send_to(peer, "127.0.0.1", port, "", 0));
         }},
        {"a port unreachable", [](SocketRecord *record, uint16_t, FxSocket) {
             // A datagram to a port nobody holds brings the ICMP message back.
             FxSocket gone = fx_udp_bind("127.0.0.1", 0);
             uint16_t closed_port = fx_local_port(gone);
             fx_close(gone);
             ASSERT_EQ(sock_send_to(record, kLoopback, closed_port, "lost", 4), SK_OK);
         }},
#if !defined(_WIN32) && defined(IP_RECVERR)
        // An owner that asked for ICMP errors (Linux): the message waits in
        // the socket's error queue, and the poller reports an error on it.
        {"a port unreachable in the error queue", [](SocketRecord *record, uint16_t, FxSocket) {
             int on = 1;
             ASSERT_EQ(setsockopt(static_cast<int>(record->socket), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
             FxSocket gone = fx_udp_bind("127.0.0.1", 0);
             uint16_t closed_port = fx_local_port(gone);
             fx_close(gone);
             ASSERT_EQ(sock_send_to(record, kLoopback, closed_port, "lost", 4), SK_OK);
         }},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SockEndpoint &owner = endpoint();
        uint16_t port = 0;
        SocketRecord *record = open_udp(owner, &port);
        FxSocket peer = fx_udp_bind("127.0.0.1", 0);
        ASSERT_NE(peer, FX_NO_SOCKET);
        c.provoke(record, port, peer);
#ifndef _WIN32
        // Nor may it keep the data thread turning: an error left on the
        // socket would be reported by every wait.
        const double cpu = process_cpu_ms_over(std::chrono::milliseconds(300));
        EXPECT_LT(cpu, 100.0) << "the process used " << cpu << " ms of CPU while nothing happened";
#endif
        ASSERT_TRUE(fx_send_to(peer, "127.0.0.1", port, "after", 5));
        ASSERT_TRUE(owner.wait_for(SK_EVENT_DATA));
        EXPECT_EQ(owner.first(SK_EVENT_DATA).bytes, "after");
        EXPECT_EQ(owner.kinds(), std::vector<int32_t>{SK_EVENT_DATA}) << "no empty data event, no close";
        ASSERT_EQ(sock_close(record), SK_OK) << "still registered";
        ASSERT_TRUE(owner.wait_for(SK_EVENT_CLOSED));
        fx_close(peer);
    }
}

TEST_F(SockTest, DatagramWaitingWhenCloseIsRequestedIsReadFirst)
{
    SockEndpoint &sender = endpoint(), &owner = endpoint();
    uint16_t port = 0;
    SocketRecord *rs = open_udp(sender);
    SocketRecord *record = open_udp(owner, &port);
    ASSERT_EQ(sock_send_to(rs, kLoopback, port, "last", 4), SK_OK);
    ASSERT_EQ(sock_close(record), SK_OK);
    ASSERT_TRUE(owner.wait_for(SK_EVENT_CLOSED));
    EXPECT_EQ(owner.kinds(), (std::vector<int32_t>{SK_EVENT_DATA, SK_EVENT_CLOSED}));
    EXPECT_EQ(owner.first(SK_EVENT_DATA).bytes, "last");
}

// A close wakes the data thread, so the port is free at once: a new record
// on the same port right after sock_close works, opened from another thread
// or from the closed record's own handler on the data thread.
TEST_F(SockTest, PortIsFreeForANewRecordRightAfterClose)
{
    SockEndpoint &sender = endpoint();
    SocketRecord *rs = open_udp(sender);
    for (bool from_handler : {false, true}) {
        SCOPED_TRACE(from_handler ? "from the handler" : "from another thread");
        SockEndpoint &old_owner = endpoint(), &new_owner = endpoint();
        uint16_t port = 0;
        SocketRecord *record = open_udp(old_owner, &port);
        SocketRecord *reopened = nullptr;
        int32_t result = -1;
        auto close_and_reopen = [&] {
            EXPECT_EQ(sock_close(record), SK_OK);
            result = sock_open_udp(new_owner.context(), port, &SockEndpoint::handler, &reopened);
        };
        if (from_handler) {
            old_owner.on_event = [&](const SockEvent &e) {
                if (e.event == SK_EVENT_DATA)
                    close_and_reopen();
                return intptr_t{0};
            };
            ASSERT_EQ(sock_send_to(rs, kLoopback, port, "go", 2), SK_OK);
            ASSERT_TRUE(old_owner.wait_for(SK_EVENT_DATA));
        } else {
            close_and_reopen();
        }
        ASSERT_EQ(result, SK_OK);
        ASSERT_TRUE(old_owner.wait_for(SK_EVENT_CLOSED));
        ASSERT_EQ(sock_send_to(rs, kLoopback, port, "new", 3), SK_OK);
        ASSERT_TRUE(new_owner.wait_for(SK_EVENT_DATA));
        EXPECT_EQ(new_owner.first(SK_EVENT_DATA).bytes, "new");
        sock_settle();
        EXPECT_EQ(old_owner.count(SK_EVENT_CLOSED), 1);
        EXPECT_EQ(new_owner.kinds(), std::vector<int32_t>{SK_EVENT_DATA});
        ASSERT_EQ(sock_close(reopened), SK_OK);
        ASSERT_TRUE(new_owner.wait_for(SK_EVENT_CLOSED));
    }
}

// While a datagram waits and its read is declined, the data thread does not
// turn on it: a provider that gives no buffer is asked about once a
// millisecond, not in every turn of a select that the datagram ends at once.
// (bench/ measures what waiting costs; here only the count of asks.)
TEST_F(SockTest, DeclinedReadIsNotAskedForInALoop)
{
    SockEndpoint &sender = endpoint(), &receiver = endpoint();
    uint16_t port = 0;
    SocketRecord *rs = open_udp(sender);
    open_udp(receiver, &port);
    receiver.give_buffer = false;
    ASSERT_EQ(sock_send_to(rs, kLoopback, port, "held", 4), SK_OK);
    while (receiver.asked().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    const size_t before = receiver.asked().size();
    sock_settle();
    const size_t asks = receiver.asked().size() - before;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(asks, static_cast<size_t>(2 * ms.count() + 20)) << "asked " << asks << " times in " << ms.count() << " ms";
    EXPECT_EQ(receiver.count(SK_EVENT_DATA), 0);
    receiver.give_buffer = true;
    ASSERT_TRUE(receiver.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(receiver.first(SK_EVENT_DATA).bytes, "held");
}

TEST_F(SockTest, HandlersMayCloseAndOpenRecordsFromInsideEvents)
{
    SockEndpoint &sender = endpoint(), &first = endpoint(), &opened_on_data = endpoint(), &opened_on_closed = endpoint();
    uint16_t port = 0;
    SocketRecord *rs = open_udp(sender);
    SocketRecord *record = open_udp(first, &port);
    SocketRecord *from_data = nullptr, *from_closed = nullptr;
    first.on_event = [&](const SockEvent &e) {
        if (e.event == SK_EVENT_DATA) {
            EXPECT_EQ(sock_close(record), SK_OK);
            EXPECT_EQ(sock_open_udp(opened_on_data.context(), 0, &SockEndpoint::handler, &from_data), SK_OK);
        }
        if (e.event == SK_EVENT_CLOSED) { // raised with data_lock held
            EXPECT_EQ(sock_open_udp(opened_on_closed.context(), 0, &SockEndpoint::handler, &from_closed), SK_OK);
        }
        return intptr_t{0};
    };
    ASSERT_EQ(sock_send_to(rs, kLoopback, port, "go", 2), SK_OK);
    ASSERT_TRUE(first.wait_for(SK_EVENT_CLOSED));
    ASSERT_TRUE(from_data && from_closed);
    EXPECT_TRUE(sock_wait_count(3));

    const std::pair<SocketRecord *, SockEndpoint *> opened[] = {{from_data, &opened_on_data},
                                                                {from_closed, &opened_on_closed}};
    for (auto [record_of, owner] : opened) {
        uint32_t address = 0;
        uint16_t p = 0;
        ASSERT_EQ(sock_get_local_address(record_of, &address, &p), SK_OK);
        ASSERT_EQ(sock_send_to(rs, kLoopback, p, "new", 3), SK_OK);
        ASSERT_TRUE(owner->wait_for(SK_EVENT_DATA));
        EXPECT_EQ(owner->first(SK_EVENT_DATA).bytes, "new");
    }
}

#if VELNAR_SOCK_POLLER_EPOLL

// epoll has no limit of 64: 200 records open at once each get the datagram
// sent to them, and each ends with one SK_EVENT_CLOSED.
TEST_F(SockTest, TwoHundredRecordsAreAllWatched)
{
    constexpr int kRecords = 200;
    SockEndpoint &sender = endpoint();
    SocketRecord *rs = open_udp(sender);
    std::vector<SockEndpoint *> owners;
    std::vector<SocketRecord *> records;
    std::vector<uint16_t> ports(kRecords);
    for (int i = 0; i < kRecords; i++) {
        owners.push_back(&endpoint());
        records.push_back(open_udp(*owners[i], &ports[i]));
        ASSERT_NE(records[i], nullptr);
    }
    for (int i = 0; i < kRecords; i++) {
        const std::string text = "to " + std::to_string(i);
        ASSERT_EQ(sock_send_to(rs, kLoopback, ports[i], text.data(), static_cast<int32_t>(text.size())), SK_OK);
    }
    for (int i = 0; i < kRecords; i++) {
        ASSERT_TRUE(owners[i]->wait_for(SK_EVENT_DATA)) << i;
        EXPECT_EQ(owners[i]->first(SK_EVENT_DATA).bytes, "to " + std::to_string(i));
    }
    for (SocketRecord *record : records)
        ASSERT_EQ(sock_close(record), SK_OK);
    ASSERT_TRUE(sock_wait_count(1));
    for (int i = 0; i < kRecords; i++)
        EXPECT_EQ(owners[i]->kinds(), (std::vector<int32_t>{SK_EVENT_DATA, SK_EVENT_CLOSED})) << i;
}

#else

// select watches 64 sockets: later records are counted and their close
// requests carried out, but their sockets are not watched while 64 earlier
// remain.
TEST_F(SockTest, RecordsBeyondTheSixtyFourthAreNotWatchedButStillClose)
{
    SockEndpoint &sender = endpoint(), &late_read = endpoint(), &late_closed = endpoint();
    SocketRecord *rs = open_udp(sender); // the first of the 64 watched
    SockEndpoint *early[63];
    SocketRecord *early_records[63];
    for (int i = 0; i < 63; i++) {
        early[i] = &endpoint();
        early_records[i] = open_udp(*early[i]);
    }
    uint16_t port = 0;
    SocketRecord *late = open_udp(late_read, &port);
    SocketRecord *last = open_udp(late_closed);
    ASSERT_TRUE(sock_wait_count(66));

    ASSERT_EQ(sock_send_to(rs, kLoopback, port, "waits", 5), SK_OK);
    ASSERT_EQ(sock_close(last), SK_OK);
    ASSERT_TRUE(late_closed.wait_for(SK_EVENT_CLOSED)) << "a record that is not watched still closes";
    sock_settle();
    EXPECT_EQ(late_read.count(SK_EVENT_DATA), 0) << "the 65th record is not watched";

    ASSERT_EQ(sock_close(early_records[0]), SK_OK);
    ASSERT_TRUE(early[0]->wait_for(SK_EVENT_CLOSED));
    ASSERT_TRUE(late_read.wait_for(SK_EVENT_DATA)) << "watched once fewer than 64 come before it";
    EXPECT_EQ(late_read.first(SK_EVENT_DATA).bytes, "waits");
    (void)late;
}

#endif

// The data thread holds a batch of ready records while their handlers close
// other records of the batch and open new ones on the closed records' ports
// (whose sockets are then closed at once, and their descriptors perhaps
// given to the new sockets). A record closed that way is never read or
// reported again, hears SK_EVENT_CLOSED once, and the new records are
// served; AddressSanitizer sees any touch of a freed record.
TEST_F(SockTest, RecordsClosedAndReopenedWhileTheirBatchIsHandled)
{
    constexpr int kRecords = 40; // one batch, and within select's 64
    SockEndpoint &sender = endpoint(), &holder = endpoint();
    SocketRecord *rs = open_udp(sender);
    uint16_t holder_port = 0;
    open_udp(holder, &holder_port);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    holder.on_event = [&entered, released](const SockEvent &) {
        entered.set_value();
        released.wait_for(SockEndpoint::kDeadline);
        return intptr_t{0};
    };

    std::vector<SockEndpoint *> owners, successors;
    std::vector<SocketRecord *> records(kRecords), reopened(kRecords, nullptr);
    std::vector<uint16_t> ports(kRecords);
    for (int i = 0; i < kRecords; i++) {
        owners.push_back(&endpoint());
        successors.push_back(&endpoint());
        records[i] = open_udp(*owners[i], &ports[i]);
    }
    auto reopen = [&](int i) {
        EXPECT_EQ(sock_close(records[i]), SK_OK);
        EXPECT_EQ(sock_open_udp(successors[i]->context(), ports[i], &SockEndpoint::handler, &reopened[i]), SK_OK);
    };
    for (int i = 0; i < kRecords; i++) {
        // On the data thread: a record that has not heard its final event
        // is still valid here. reopened[] is written before the event is
        // recorded, so the test thread reads it once it has seen the event.
        owners[i]->on_event = [&, i](const SockEvent &e) {
            const int victim = (i + 1) % kRecords;
            if (e.event == SK_EVENT_DATA && owners[victim]->count(SK_EVENT_CLOSED) == 0 && reopened[victim] == nullptr)
                reopen(victim);
            return intptr_t{0};
        };
    }

    // The data thread is held in the holder's handler while every record
    // gets its datagram, so they are all ready at its next wait.
    ASSERT_EQ(sock_send_to(rs, kLoopback, holder_port, "hold", 4), SK_OK);
    ASSERT_EQ(entered.get_future().wait_for(SockEndpoint::kDeadline), std::future_status::ready);
    for (int i = 0; i < kRecords; i++)
        ASSERT_EQ(sock_send_to(rs, kLoopback, ports[i], "x", 1), SK_OK);
    release.set_value();

    // Every record is read or closed; those the batch left open are closed
    // and reopened from this thread (their sockets closed while the data
    // thread may be waiting on them).
    for (int i = 0; i < kRecords; i++) {
        const auto until = std::chrono::steady_clock::now() + SockEndpoint::kDeadline;
        while (owners[i]->events().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(owners[i]->events().empty()) << i;
    }
    for (int i = 0; i < kRecords; i++)
        if (reopened[i] == nullptr)
            reopen(i);
    for (int i = 0; i < kRecords; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(owners[i]->wait_for(SK_EVENT_CLOSED));
    }
    sock_settle();
    for (int i = 0; i < kRecords; i++) {
        SCOPED_TRACE(i);
        const auto kinds = owners[i]->kinds();
        EXPECT_EQ(kinds.back(), SK_EVENT_CLOSED);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), SK_EVENT_CLOSED), 1);
        EXPECT_LE(std::count(kinds.begin(), kinds.end(), SK_EVENT_DATA), 1);
        ASSERT_NE(reopened[i], nullptr);
        ASSERT_EQ(sock_send_to(rs, kLoopback, ports[i], "new", 3), SK_OK);
        ASSERT_TRUE(successors[i]->wait_for(SK_EVENT_DATA));
        EXPECT_EQ(successors[i]->kinds(), std::vector<int32_t>{SK_EVENT_DATA});
        EXPECT_EQ(successors[i]->first(SK_EVENT_DATA).bytes, "new");
    }
    int32_t count = -1;
    sock_get_count(&count);
    EXPECT_EQ(count, 2 + kRecords) << "the sender, the holder and the new records";
}

void *no_memory(std::size_t) { return nullptr; }

TEST_F(SockTest, NoMemoryForTheRecordLeavesNothingBehind)
{
    struct Open {
        const char *name;
        std::function<int32_t(SocketRecord **)> open;
    };
    SockEndpoint &owner = endpoint();
    void *context = owner.context();
    const Open opens[] = {
        {"open_udp", [&](SocketRecord **out) { return sock_open_udp(context, 0, &SockEndpoint::handler, out); }},
        {"listen_tcp", [&](SocketRecord **out) { return sock_listen_tcp(0, context, &SockEndpoint::handler, out); }},
        {"connect_tcp",
         [&](SocketRecord **out) { return sock_connect_tcp(context, "127.0.0.1", 9, &SockEndpoint::handler, out); }},
    };
#ifndef _WIN32
    int fds = count_entries("/proc/self/fd");
#endif
    for (const Open &o : opens) {
        SCOPED_TRACE(o.name);
        ListAllocator previous = list_set_allocator(&no_memory);
        SocketRecord *record = nullptr;
        int32_t result = o.open(&record);
        list_set_allocator(previous);
        EXPECT_EQ(result, SK_NO_MEMORY);
        EXPECT_EQ(record, nullptr);
        int32_t count = -1;
        sock_get_count(&count);
        EXPECT_EQ(count, 0);
    }
#ifndef _WIN32
    EXPECT_EQ(count_entries("/proc/self/fd"), fds) << "each socket was closed";
#endif
    sock_settle();
    EXPECT_EQ(owner.events().size(), 0u);
}

TEST_F(SockTest, ShutdownWithRecordsOpenCallsNoHandlerAndStartsCleanAgain)
{
    SockEndpoint *owners[3] = {&endpoint(), &endpoint(), &endpoint()};
    uint16_t port = 0;
    SocketRecord *kept = open_udp(*owners[0], &port);
    open_udp(*owners[1]);
    SocketRecord *closing = open_udp(*owners[2]);
    ASSERT_EQ(sock_close(closing), SK_OK);
    sock_shutdown();
    for (const auto *owner : {owners[0], owners[1]})
        EXPECT_EQ(owner->events().size(), 0u) << "shutdown calls no handler";
    // The close request wakes the data thread, which may carry it out before
    // the shutdown comes: then its owner has heard SK_EVENT_CLOSED, once.
    const auto closed = owners[2]->kinds();
    EXPECT_TRUE(closed.empty() || closed == std::vector<int32_t>{SK_EVENT_CLOSED});

    SocketInit sInit{&SockEndpoint::provider};
    ASSERT_EQ(sock_init(&sInit), SK_OK);
    int32_t count = -1;
    sock_get_count(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sock_close(kept), SK_INVALID_PARAMETER) << "the registries start empty";
    SockEndpoint &again = endpoint();
    SocketRecord *record = nullptr;
    EXPECT_EQ(sock_open_udp(again.context(), port, &SockEndpoint::handler, &record), SK_OK)
        << "the port was freed: its socket was closed";
}

// A stop that reaches a worker while it starts a cycle (here: just woken by
// the new record) must still end it; a lost one leaves sock_shutdown waiting
// for good on a worker in a select without a time-out.
TEST(SockLifecycle, ShutdownRightAfterNewsAlwaysStopsTheWorkers)
{
    // A hung shutdown cannot be undone: a watchdog reports it and ends the
    // run. It looks at the rounds, not at the whole run, which a loaded
    // machine (or Wine) may make slow. It goes when the promise is kept or
    // dropped (a failed assertion).
    std::promise<void> finished;
    auto rounds_done = std::make_shared<std::atomic<int>>(0);
    std::thread([done = finished.get_future(), rounds_done] {
        int seen = -1;
        while (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            const int now = rounds_done->load();
            if (now == seen) {
                std::fprintf(stderr, "sock_shutdown still waits for its workers after 30 s (round %d)\n", now);
                std::_Exit(1);
            }
            seen = now;
        }
    }).detach();
    SocketInit sInit{&SockEndpoint::provider};
    for (int round = 0; round < 2000; round++, ++*rounds_done) {
        ASSERT_EQ(sock_init(&sInit), SK_OK);
        SockEndpoint owner;
        SocketRecord *record = nullptr;
        ASSERT_EQ(sock_open_udp(owner.context(), 0, &SockEndpoint::handler, &record), SK_OK);
        // The stop arrives at a different moment of the woken worker's
        // start each round.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 200);
        while (std::chrono::steady_clock::now() < until) {
        }
        sock_shutdown();
        rounds_done->store(round + 1);
    }
    finished.set_value();
}

#ifndef _WIN32

TEST(SockLifecycle, InitShutdownLoopLeaksNoDescriptorOrThread)
{
    SocketInit sInit{&SockEndpoint::provider};
    // One round first, so one-time allocations (the resolver's, say) are made.
    ASSERT_EQ(sock_init(&sInit), SK_OK);
    sock_shutdown();
    int fds = count_entries("/proc/self/fd");
    // The fewest threads seen over a short while: threads just joined may
    // still be listed for a moment.
    int threads = count_entries("/proc/self/task");
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads = std::min(threads, count_entries("/proc/self/task"));
    }
    for (int round = 0; round < 25; round++) {
        ASSERT_EQ(sock_init(&sInit), SK_OK);
        SockEndpoint owner;
        SocketRecord *record = nullptr;
        ASSERT_EQ(sock_open_udp(owner.context(), 0, &SockEndpoint::handler, &record), SK_OK);
        // A request record that has closed leaves the next one's socket
        // made; the shutdown closes that too.
        SocketRecord *request = nullptr;
        ASSERT_EQ(sock_open_udp_for_request(owner.context(), 0, &SockEndpoint::handler, &request), SK_OK);
        ASSERT_EQ(sock_close(request), SK_OK);
        ASSERT_TRUE(sock_wait_count(1));
        ASSERT_EQ(sock_listen_tcp(0, owner.context(), &SockEndpoint::handler, &record), SK_OK);
        ASSERT_EQ(sock_close(record), SK_OK);
        sock_shutdown();
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    // A joined thread has finished, but the kernel may list it for a moment
    // longer: wait for stragglers to go, then no thread may be left.
    int now = count_entries("/proc/self/task");
    for (int i = 0; i < 200 && now > threads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = count_entries("/proc/self/task");
    }
    EXPECT_LE(now, threads);
}

// Descriptor 0 means "no socket" in a record: a socket the system gives
// descriptor 0 (stdin closed) is moved up, and served.
TEST_F(SockTest, DescriptorZeroIsMovedUpAndServed)
{
    SockEndpoint &sender = endpoint(), &owner = endpoint();
    SocketRecord *rs = open_udp(sender);
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    close(0);
    uint16_t port = 0;
    SocketRecord *record = open_udp(owner, &port);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->socket, 0u);
    ASSERT_EQ(sock_send_to(rs, kLoopback, port, "zero", 4), SK_OK);
    ASSERT_TRUE(owner.wait_for(SK_EVENT_DATA));
}

#if VELNAR_SOCK_POLLER_EPOLL

// A program with many files open (a server, a browser, a build tool) gets
// descriptors above 1024, beyond select's bitmap. epoll serves them: a
// request and its reply, and a TCP connection with data both ways, complete
// as on any other descriptor.
TEST_F(SockTest, RequestAndConnectionAboveDescriptor1024Complete)
{
    HighDescriptors held;
    if (!held.why_not().empty())
        GTEST_SKIP() << held.why_not();

    // A request: datagram out to a plain peer, its answer back.
    SockEndpoint &client = endpoint();
    SocketRecord *request = nullptr;
    ASSERT_EQ(sock_open_udp_for_request(client.context(), 0, &SockEndpoint::handler, &request), SK_OK);
    EXPECT_GT(request->socket, static_cast<SkSocket>(HighDescriptors::kAbove));
    FxSocket peer = fx_udp_bind("127.0.0.1", 0);
    ASSERT_NE(peer, FX_NO_SOCKET);
    ASSERT_EQ(sock_send_to(request, kLoopback, fx_local_port(peer), "ask", 3), SK_OK);
    char asked[16];
    uint16_t from_port = 0;
    ASSERT_EQ(fx_receive(peer, asked, sizeof asked, 10000, nullptr, &from_port), 3);
    ASSERT_TRUE(fx_send_to(peer, "127.0.0.1", from_port, "answer", 6));
    ASSERT_TRUE(client.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(client.first(SK_EVENT_DATA).bytes, "answer");
    fx_close(peer);

    // A connection: listener, outgoing and accepted records all above 1024.
    SockEndpoint &listener = endpoint(), &server = endpoint(), &outgoing = endpoint();
    listener.on_event = [&server](const SockEvent &e) {
        return e.event == SK_EVENT_ACCEPT_REQUEST ? reinterpret_cast<intptr_t>(server.context()) : 0;
    };
    int32_t stamp_of_a_stream = -1;
    server.on_event = [&stamp_of_a_stream](const SockEvent &e) {
        int64_t seconds = 0;
        int32_t nanoseconds = 0;
        if (e.event == SK_EVENT_DATA)
            stamp_of_a_stream = sock_get_receive_time(&seconds, &nanoseconds);
        return intptr_t{0};
    };
    uint16_t port = 0;
    SocketRecord *listening = listen_tcp(listener, &port);
    ASSERT_NE(listening, nullptr);
    EXPECT_GT(listening->socket, static_cast<SkSocket>(HighDescriptors::kAbove));
    SocketRecord *connection = nullptr;
    const int32_t connected = sock_connect_tcp(outgoing.context(), "127.0.0.1", port, &SockEndpoint::handler, &connection);
    ASSERT_TRUE(connected == SK_CONNECT_PENDING || connected == SK_OK) << connected;
    ASSERT_TRUE(outgoing.wait_for(SK_EVENT_CONNECTED));
    ASSERT_TRUE(server.wait_for(SK_EVENT_ACCEPTED));
    auto *accepted = reinterpret_cast<SocketRecord *>(server.first(SK_EVENT_ACCEPTED).p1);
    EXPECT_GT(connection->socket, static_cast<SkSocket>(HighDescriptors::kAbove));
    EXPECT_GT(accepted->socket, static_cast<SkSocket>(HighDescriptors::kAbove));
    int32_t sent = 0;
    ASSERT_EQ(sock_send(connection, "hello", 5, &sent), SK_OK);
    ASSERT_TRUE(server.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(server.first(SK_EVENT_DATA).bytes, "hello");
    EXPECT_EQ(stamp_of_a_stream, SK_ERROR) << "a read of a connection carries no arrival time";
    ASSERT_EQ(sock_send(accepted, "back", 4, &sent), SK_OK);
    ASSERT_TRUE(outgoing.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(outgoing.first(SK_EVENT_DATA).bytes, "back");
    ASSERT_EQ(sock_close(connection), SK_OK);
    ASSERT_TRUE(server.wait_for(SK_EVENT_CLOSED)) << "the peer's end is seen";
    ASSERT_TRUE(outgoing.wait_for(SK_EVENT_CLOSED));
}

#else

// select's bitmap ends at FD_SETSIZE: a socket beyond it is registered and
// closes as usual, but is never put into a set (which would write past it).
TEST_F(SockTest, DescriptorBeyondFdSetsizeIsNotWatchedButCloses)
{
    HighDescriptors held;
    if (!held.why_not().empty())
        GTEST_SKIP() << held.why_not();
    SockEndpoint &sender = endpoint(), &high = endpoint();
    SocketRecord *rs = open_udp(sender);
    uint16_t high_port = 0;
    SocketRecord *beyond = open_udp(high, &high_port);
    ASSERT_NE(beyond, nullptr);
    EXPECT_GE(beyond->socket, static_cast<SkSocket>(FD_SETSIZE));
    ASSERT_EQ(sock_send_to(rs, kLoopback, high_port, "high", 4), SK_OK);
    sock_settle();
    EXPECT_EQ(high.count(SK_EVENT_DATA), 0) << "not watched";
    ASSERT_EQ(sock_close(beyond), SK_OK);
    EXPECT_TRUE(high.wait_for(SK_EVENT_CLOSED));
}

#endif

#endif

TEST(SockNames, DottedQuadTest)
{
    struct Case {
        const char *text;
        int32_t want;
    };
    const Case cases[] = {
        {"1.2.3.4", 1},          {"255.255.255.255", 1}, {"999.999.999.999", 1}, {"0.0.0.0", 1},
        {"1..2.3", 0},           {".1.2.3", 0},          {"1.2.3.", 0},          {"1234.1.1.1", 0},
        {"1.2.3.4 ", 0},         {"1.2.3", 0},           {"1.2.3.4.5", 0},       {"1.2.3.4.", 0},
        {"1.2.3.a", 0},          {"", 0},                {"1.2.3.4444", 0},      {"100.100.100.1000", 0},
        {"-1.2.3.4", 0},         {"1.2.3.4\n", 0},       {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sock_is_dotted_quad(c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST_F(SockTest, ResolveNameCopiesDottedQuadsAndLooksUpTheRest)
{
    struct Case {
        const char *name;
        int32_t result;
        const char *out; // expected text; null: anything but the name itself
    };
    const Case cases[] = {
        {"10.0.0.1", SK_OK, "10.0.0.1"},                 // copied, no lookup
        {"999.999.999.999", SK_OK, "999.999.999.999"},   // octets are not tested
        {"localhost", SK_OK, "127.0.0.1"},               // looked up
        {"1.2.3", -1, nullptr},                          // too short: a lookup, not a copy
        {"1.2.3.4.5", -1, nullptr},                      // four dots: a lookup, not a copy
        {"no-such-host.invalid", SK_ERROR, "untouched"}, // nothing found: out not written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[16] = "untouched";
        int32_t result = sock_resolve_name(c.name, out);
        if (c.result >= 0) {
            EXPECT_EQ(result, c.result);
        }
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out);
        } else {
            EXPECT_STRNE(out, c.name);
        }
    }
}

TEST(SockNames, AddressValuesAndText)
{
    char text[16];
    sock_format_ip(sock_inet_addr("192.168.1.1"), text);
    EXPECT_STREQ(text, "192.168.1.1");
    sock_format_ip(0xFFFFFFFFu, text);
    EXPECT_STREQ(text, "255.255.255.255");
    EXPECT_EQ(sock_inet_addr("not an address"), 0xFFFFFFFFu);
    EXPECT_EQ(sock_inet_addr("127.0.0.1"), htonl(0x7F000001u));
}

TEST_F(SockTest, HostNameAndLocalAddress)
{
    char name[256];
    ASSERT_EQ(sock_get_host_name(name, sizeof(name)), SK_OK);
    EXPECT_GT(std::strlen(name), 0u);
    // A buffer too small for the name: the call fails, and the buffer still
    // holds a text (POSIX fills it without a terminator first).
    char small[8];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(sock_get_host_name(small, 1), SK_ERROR);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'x') << "nothing is written past the size given";

    SockEndpoint &owner = endpoint();
    SocketRecord *record = nullptr;
    FxSocket taken = fx_udp_bind("127.0.0.1", 0);
    uint16_t wanted = fx_local_port(taken);
    fx_close(taken);
    ASSERT_EQ(sock_open_udp(owner.context(), wanted, &SockEndpoint::handler, &record), SK_OK);
    uint32_t address = 1;
    uint16_t port = 0;
    ASSERT_EQ(sock_get_local_address(record, &address, &port), SK_OK);
    EXPECT_EQ(port, wanted) << "host order";
    EXPECT_EQ(address, 0u) << "bound to every interface";
}

} // namespace
