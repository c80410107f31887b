// TCP on the socket layer: listening and accepting (listen thread),
// connecting and sending (data thread).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixture_socket.h"
#include "sockets/list_internal.h"
#include "sockets/sock.h"
#include "support/sock_endpoint.h"

namespace {

using Events = std::vector<int32_t>;

// A one-shot signal between the test thread and a handler, with a deadline.
class Gate {
public:
    // Sets the flag under the lock before notifying, so a waiter that arrives later still sees it.
    // The gate never closes again.
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Blocks until the gate opens or SockEndpoint::kDeadline passes. It returns the predicate's
    // final value, so false means the deadline passed, and an already opened gate returns true at
    // once.
    bool wait()
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, SockEndpoint::kDeadline, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Read and written only while mutex_ is held.
    bool open_ = false;
};

class SockTcpTest : public SockLayerTest {
protected:
    // A connection made through the layer: listener, accepted record (owned
    // by server) and outgoing record (owned by client), both connected.
    struct Connection {
        SocketRecord *listener = nullptr;
        uint16_t port = 0;
        SocketRecord *accepted = nullptr;
        SocketRecord *outgoing = nullptr;
    };

    // The listener's handler answers each accept request with the server's context, which makes
    // the layer create a record and send SK_EVENT_ACCEPTED to server. The handler is set before
    // listen_tcp so the first request is already answered. The client then connects to the
    // listener's port on loopback, and both sides are awaited.
    Connection connect_pair(SockEndpoint &listener, SockEndpoint &server, SockEndpoint &client)
    {
        Connection c;
        // The lambda holds server by reference, so that endpoint must stay alive as long as the
        // listener can still raise requests.
        listener.on_event = [&server](const SockEvent &e) {
            return e.event == SK_EVENT_ACCEPT_REQUEST ? reinterpret_cast<intptr_t>(server.context()) : 0;
        };
        c.listener = listen_tcp(listener, &c.port);
        // A loopback connect may finish during the call (SK_OK) or later (SK_CONNECT_PENDING).
        // Both are accepted, and SK_EVENT_CONNECTED is awaited in either case.
        int32_t result = sock_connect_tcp(client.context(), "127.0.0.1", c.port, &SockEndpoint::handler, &c.outgoing);
        EXPECT_TRUE(result == SK_CONNECT_PENDING || result == SK_OK) << result;
        EXPECT_TRUE(client.wait_for(SK_EVENT_CONNECTED));
        EXPECT_TRUE(server.wait_for(SK_EVENT_ACCEPTED));
        // The accepted record arrives as p1 of the SK_EVENT_ACCEPTED event.
        c.accepted = reinterpret_cast<SocketRecord *>(server.first(SK_EVENT_ACCEPTED).p1);
        return c;
    }

    // A port on which nothing listens: bound, so no one else takes it.
    FxSocket closed_port(uint16_t *port)
    {
        // Port 0 lets the system choose a free port; the socket is bound but never listens.
        FxSocket s = fx_tcp_bind("127.0.0.1", 0);
        EXPECT_NE(s, FX_NO_SOCKET);
        *port = fx_local_port(s);
        // The caller keeps the returned socket and closes it; until then the port stays reserved.
        return s;
    }
};

// Sends the text in one sock_send call. sent starts at -1, so a count the call never wrote cannot
// match the text's size.
int32_t send_all(SocketRecord *record, const std::string &text)
{
    int32_t sent = -1;
    int32_t result = sock_send(record, text.data(), static_cast<int32_t>(text.size()), &sent);
    return result == SK_OK && sent == static_cast<int32_t>(text.size()) ? SK_OK : result;
}

TEST_F(SockTcpTest, AcceptedConnectionCarriesItsContextsFromRequestToClose)
{
    SockEndpoint &listener = endpoint(), &server = endpoint(), &client = endpoint();
    Connection c = connect_pair(listener, server, client);
    ASSERT_NE(c.accepted, nullptr);
    int32_t count = 0;
    sock_get_count(&count);
    // Three records: the listener, the accepted connection and the outgoing one.
    EXPECT_EQ(count, 3);

    // The request carries the peer's address text in bytes and its port in p2. The peer is the
    // client, so that port is the outgoing record's local port.
    SockEvent request = listener.first(SK_EVENT_ACCEPT_REQUEST);
    EXPECT_EQ(request.context, listener.context()) << "asked with the listening record's context";
    EXPECT_EQ(request.p1, 0);
    EXPECT_EQ(request.p2, local_port(c.outgoing)) << "the peer's port in host order";
    EXPECT_EQ(request.bytes, "127.0.0.1");
    // SK_EVENT_ACCEPTED goes to the server's context, as returned by the listener's handler.
    SockEvent accepted = server.first(SK_EVENT_ACCEPTED);
    EXPECT_EQ(accepted.context, server.context()) << "the context the request returned";
    EXPECT_EQ(accepted.p2, 0);
    EXPECT_EQ(accepted.p3, 0);

    // Data is checked both ways: ping to the accepted side, pong back to the client.
    ASSERT_EQ(send_all(c.outgoing, "ping"), SK_OK);
    ASSERT_TRUE(server.wait_for(SK_EVENT_DATA));
    SockEvent data = server.first(SK_EVENT_DATA);
    EXPECT_EQ(data.bytes, "ping");
    EXPECT_EQ(data.context, server.context());
    EXPECT_EQ(data.p2, 0) << "a connection has no sender of its own";
    EXPECT_EQ(data.p3, 0);
    ASSERT_EQ(send_all(c.accepted, "pong"), SK_OK);
    ASSERT_TRUE(client.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(client.first(SK_EVENT_DATA).bytes, "pong");

    // Closing the outgoing end sends CLOSED to the client. The accepted record then sees the end
    // of data and closes too, leaving only the listener, so the count drops to 1.
    ASSERT_EQ(sock_close(c.outgoing), SK_OK);
    ASSERT_TRUE(client.wait_for(SK_EVENT_CLOSED));
    ASSERT_TRUE(server.wait_for(SK_EVENT_CLOSED)) << "the peer's end of data ends the accepted record";
    EXPECT_TRUE(sock_wait_count(1));
    sock_settle();
    // Each endpoint must have seen exactly these events, in this order, and nothing more.
    EXPECT_EQ(listener.kinds(), Events{SK_EVENT_ACCEPT_REQUEST});
    EXPECT_EQ(server.kinds(), (Events{SK_EVENT_ACCEPTED, SK_EVENT_DATA, SK_EVENT_CLOSED}));
    EXPECT_EQ(client.kinds(), (Events{SK_EVENT_CONNECTED, SK_EVENT_DATA, SK_EVENT_CLOSED}));
}

// The listening owner's answer decides: 0 refuses (no record, the client
// sees the end of the connection), anything else makes a record.
TEST_F(SockTcpTest, AcceptRequestAnswerDecidesWhetherARecordIsMade)
{
    // Runs once refusing and once accepting, each time with fresh endpoints and its own listener.
    // That listener is closed at the end, so the next pass starts with no records.
    for (bool take : {false, true}) {
        SCOPED_TRACE(take ? "taken" : "refused");
        SockEndpoint &listener = endpoint(), &server = endpoint();
        // The answer ignores the event and returns either the server's context or 0, depending on
        // take.
        listener.on_event = [&](const SockEvent &) { return take ? reinterpret_cast<intptr_t>(server.context()) : 0; };
        uint16_t port = 0;
        SocketRecord *record = listen_tcp(listener, &port);
        // A plain fixture socket acts as the client, so the refusal can be seen as an end of
        // stream.
        FxSocket peer = fx_tcp_connect("127.0.0.1", port);
        ASSERT_NE(peer, FX_NO_SOCKET);
        ASSERT_TRUE(listener.wait_for(SK_EVENT_ACCEPT_REQUEST));
        if (take) {
            ASSERT_TRUE(server.wait_for(SK_EVENT_ACCEPTED));
            EXPECT_TRUE(sock_wait_count(2)) << "one listener and one accepted connection";
        } else {
            char byte;
            // A receive that returns 0 bytes means the peer read the end of the stream.
            EXPECT_EQ(fx_receive(peer, &byte, 1, 10000, nullptr, nullptr), 0) << "the refused connection is shut down";
            sock_settle();
            int32_t count = 0;
            sock_get_count(&count);
            // Only the listener is left: the refused connection never made a record.
            EXPECT_EQ(count, 1);
            EXPECT_EQ(server.events().size(), 0u);
        }
        EXPECT_EQ(listener.kinds(), Events{SK_EVENT_ACCEPT_REQUEST});
        fx_close(peer);
        // A taken connection is ended by the peer's close, so its CLOSED is awaited before the
        // listener is closed.
        if (take) {
            ASSERT_TRUE(server.wait_for(SK_EVENT_CLOSED));
        }
        ASSERT_EQ(sock_close(record), SK_OK);
        // Both passes must end with no records left.
        ASSERT_TRUE(sock_wait_count(0));
    }
}

// The listener's handler swaps in an allocator that always fails, so making the accepted record
// fails. The layer is then expected to shut the connection and send SK_EVENT_CLOSED to the context
// the handler returned. The server's handler puts the previous allocator back on that event, so
// later allocations work again.
TEST_F(SockTcpTest, NoMemoryForAnAcceptedRecordClosesItAndTellsTheOwner)
{
    SockEndpoint &listener = endpoint(), &server = endpoint();
    ListAllocator previous = nullptr;
    listener.on_event = [&](const SockEvent &) {
        // list_set_allocator returns the allocator it replaces; it is kept so it can be restored.
        previous = list_set_allocator([](std::size_t) -> void * { return nullptr; });
        return reinterpret_cast<intptr_t>(server.context());
    };
    server.on_event = [&](const SockEvent &) {
        list_set_allocator(previous);
        return intptr_t{0};
    };
    uint16_t port = 0;
    listen_tcp(listener, &port);
    FxSocket peer = fx_tcp_connect("127.0.0.1", port);
    ASSERT_NE(peer, FX_NO_SOCKET);
    ASSERT_TRUE(server.wait_for(SK_EVENT_CLOSED));
    // Only CLOSED arrives, with no ACCEPTED, because no record was made.
    EXPECT_EQ(server.kinds(), Events{SK_EVENT_CLOSED}) << "told with the context it returned";
    char byte;
    EXPECT_EQ(fx_receive(peer, &byte, 1, 10000, nullptr, nullptr), 0) << "the connection is shut down";
    int32_t count = 0;
    sock_get_count(&count);
    // Only the listener remains.
    EXPECT_EQ(count, 1);
    fx_close(peer);
}

TEST_F(SockTcpTest, ConnectToAClosedPortEndsWithConnectFailed)
{
    SockEndpoint &client = endpoint();
    uint16_t port = 0;
    FxSocket blocker = closed_port(&port);
    SocketRecord *record = nullptr;
    // Connecting to a bound but non-listening port must come back pending, so the failure arrives
    // later as an event.
    ASSERT_EQ(sock_connect_tcp(client.context(), "127.0.0.1", port, &SockEndpoint::handler, &record),
              SK_CONNECT_PENDING);
    // The call hands back a record even though the connection never succeeds; the layer removes it
    // once the connect has failed.
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(client.wait_for(SK_EVENT_CONNECT_FAILED));
    EXPECT_TRUE(sock_wait_count(0)) << "the record is removed";
    sock_settle();
    EXPECT_EQ(client.kinds(), Events{SK_EVENT_CONNECT_FAILED}) << "never SK_EVENT_CONNECTED";
    // After removal the pointer is stale, and sock_close refuses it as SK_INVALID_PARAMETER.
    EXPECT_EQ(sock_close(record), SK_INVALID_PARAMETER);
    // Closing the blocking socket releases the reserved port.
    fx_close(blocker);
}

// A connect that fails at once (the all-ones address that text which is no
// address gives) is ended by the data thread with one final event, and is
// never reported as connected.
TEST_F(SockTcpTest, ConnectThatFailsAtOnceEndsOnce)
{
    SockEndpoint &client = endpoint();
    SocketRecord *record = nullptr;
    int32_t result = sock_connect_tcp(client.context(), "no address", 9, &SockEndpoint::handler, &record);
    // Both an immediate SK_CONNECT_FAILED and SK_CONNECT_PENDING are accepted. Either way the
    // record must go and exactly one final event, CLOSED or CONNECT_FAILED, must arrive.
    EXPECT_TRUE(result == SK_CONNECT_FAILED || result == SK_CONNECT_PENDING) << result;
    ASSERT_TRUE(sock_wait_count(0));
    sock_settle();
    Events kinds = client.kinds();
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_TRUE(kinds[0] == SK_EVENT_CLOSED || kinds[0] == SK_EVENT_CONNECT_FAILED) << kinds[0];
}

TEST_F(SockTcpTest, SendOnAFullSendBufferWouldBlockAndWritesNothing)
{
    SockEndpoint &listener = endpoint(), &server = endpoint(), &client = endpoint();
    // The accepted side never reads, so the client's buffers fill up.
    server.on_event = [](const SockEvent &e) {
        // Receiving is turned off on the accepted record as soon as it arrives, so the client's
        // sends eventually find no room.
        if (e.event == SK_EVENT_ACCEPTED) {
            EXPECT_EQ(sock_enable_receive(reinterpret_cast<SocketRecord *>(e.p1), 0), SK_OK);
        }
        return intptr_t{0};
    };
    Connection c = connect_pair(listener, server, client);
    // Chunks of 64 KiB, at most 16384 of them (1 GiB), so the loop ends even if the buffers never
    // fill.
    std::string chunk(64 * 1024, 'f');
    int32_t result = SK_OK;
    int32_t sent = -7;
    long long total = 0;
    for (int i = 0; i < 16384 && result == SK_OK; i++) {
        // sent is reset to -7 before each call, so a refused call can be seen not to have written
        // through its out parameter.
        sent = -7;
        result = sock_send(c.outgoing, chunk.data(), static_cast<int32_t>(chunk.size()), &sent);
        // total counts only accepted bytes and is used in the failure message.
        if (result == SK_OK)
            total += sent;
    }
    EXPECT_EQ(result, SK_WOULD_BLOCK) << "after " << total << " bytes";
    EXPECT_EQ(sent, -7) << "nothing written through out";
    // A full buffer is no error: the connection stays open.
    EXPECT_EQ(client.count(SK_EVENT_CLOSED), 0);
}

TEST_F(SockTcpTest, ClosingTheListenerKeepsItsAcceptedConnection)
{
    SockEndpoint &listener = endpoint(), &server = endpoint(), &client = endpoint();
    Connection c = connect_pair(listener, server, client);
    ASSERT_TRUE(sock_wait_count(3));
    // With the listener closed, two records remain: the accepted connection and the outgoing one.
    ASSERT_EQ(sock_close(c.listener), SK_OK);
    ASSERT_TRUE(sock_wait_count(2));
    // The listen thread has already removed the record, so a second close finds no such record.
    EXPECT_EQ(sock_close(c.listener), SK_INVALID_PARAMETER) << "removed by the listen thread";
    EXPECT_EQ(listener.kinds(), Events{SK_EVENT_ACCEPT_REQUEST}) << "a listening record ends silently";

    // The accepted connection still carries data after its listener is gone.
    ASSERT_EQ(send_all(c.outgoing, "still here"), SK_OK);
    ASSERT_TRUE(server.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(server.first(SK_EVENT_DATA).bytes, "still here");

    SockEndpoint &late = endpoint();
    SocketRecord *refused = nullptr;
    // A new connect to the old port must now fail.
    sock_connect_tcp(late.context(), "127.0.0.1", c.port, &SockEndpoint::handler, &refused);
    ASSERT_TRUE(late.wait_for(SK_EVENT_CONNECT_FAILED)) << "nothing listens on the port any more";
    // The server's existing connection is untouched by that failed connect.
    EXPECT_EQ(server.count(SK_EVENT_CLOSED), 0);
}

// Three connections wait in the backlog while the listen thread is held in
// the first request: all three are accepted, one per cycle.
TEST_F(SockTcpTest, ThreeConnectionsArrivingAtOnceAreAllAccepted)
{
    SockEndpoint &listener = endpoint();
    SockEndpoint *servers[3] = {&endpoint(), &endpoint(), &endpoint()};
    Gate all_connected;
    int requests = 0; // the listen thread's own
    // The first request blocks the listen thread until all three peers have connected, so all
    // three wait in the backlog together. Each request then hands out the next server's context in
    // turn; a fourth would be refused with 0.
    listener.on_event = [&](const SockEvent &) {
        if (requests == 0) {
            EXPECT_TRUE(all_connected.wait());
        }
        return requests < 3 ? reinterpret_cast<intptr_t>(servers[requests++]->context()) : 0;
    };
    uint16_t port = 0;
    listen_tcp(listener, &port);
    FxSocket peers[3];
    for (auto &peer : peers) {
        peer = fx_tcp_connect("127.0.0.1", port);
        ASSERT_NE(peer, FX_NO_SOCKET);
    }
    all_connected.open();
    for (SockEndpoint *server : servers)
        ASSERT_TRUE(server->wait_for(SK_EVENT_ACCEPTED));
    // Four records: the listener and the three accepted connections.
    EXPECT_TRUE(sock_wait_count(4));
    EXPECT_EQ(listener.count(SK_EVENT_ACCEPT_REQUEST), 3);
    // Closing each peer ends its accepted record, which the loop below awaits.
    for (auto peer : peers)
        fx_close(peer);
    for (SockEndpoint *server : servers)
        ASSERT_TRUE(server->wait_for(SK_EVENT_CLOSED));
}

// One accept per listening socket and cycle: a listener closed during its
// first request never accepts the two connections waiting behind it.
TEST_F(SockTcpTest, OneConnectionIsAcceptedPerListenerAndCycle)
{
    SockEndpoint &listener = endpoint();
    Gate all_connected;
    SocketRecord *record = nullptr;
    // The handler reads record only after the gate opens. By then listen_tcp has returned and set
    // it. The handler closes its own listening record from inside the request and refuses the
    // connection.
    listener.on_event = [&](const SockEvent &) {
        EXPECT_TRUE(all_connected.wait());
        EXPECT_EQ(sock_close(record), SK_OK);
        return intptr_t{0};
    };
    uint16_t port = 0;
    record = listen_tcp(listener, &port);
    FxSocket peers[3];
    for (auto &peer : peers) {
        peer = fx_tcp_connect("127.0.0.1", port);
        ASSERT_NE(peer, FX_NO_SOCKET);
    }
    all_connected.open();
    // No records remain: the close from inside the handler removed the listener, and nothing was
    // accepted.
    ASSERT_TRUE(sock_wait_count(0));
    sock_settle();
    // Only one request: the two connections waiting behind it were never offered.
    EXPECT_EQ(listener.count(SK_EVENT_ACCEPT_REQUEST), 1);
    for (auto peer : peers)
        fx_close(peer);
}

// Parses a literal and then sets the port, which the parse leaves at 0.
SkAddress address_of(const char *text, uint16_t port)
{
    SkAddress a{};
    EXPECT_EQ(sock_parse_address(text, &a), SK_OK) << text;
    a.port = port;
    return a;
}

// Reads the port a record is bound to through its local endpoint.
uint16_t local_port_of(SocketRecord *record)
{
    SkAddress local{};
    EXPECT_EQ(sock_get_local_endpoint(record, &local), SK_OK);
    return local.port;
}

// A connection over ::1, from the request to the close; an IPv4 listener on
// the same port takes the IPv4 connections, the IPv6 one the IPv6 ones.
TEST_F(SockTcpTest, Ipv6ConnectionOverLoopbackBesideAnIpv4ListenerOnItsPort)
{
    SockEndpoint &listener6 = endpoint(), &listener4 = endpoint(), &server = endpoint(), &client = endpoint();
    // Both listeners answer every request with the server's context, so a connection taken by
    // either one lands on server.
    for (SockEndpoint *l : {&listener6, &listener4})
        l->on_event = [&server](const SockEvent &e) {
            return e.event == SK_EVENT_ACCEPT_REQUEST ? reinterpret_cast<intptr_t>(server.context()) : 0;
        };
    SocketRecord *l6 = nullptr, *l4 = nullptr;
    // The IPv6 listener binds :: on port 0. The port the system chooses is then reused for the
    // IPv4 listener.
    const SkAddress any6 = address_of("::", 0);
    ASSERT_EQ(sock_listen_tcp_at(&any6, listener6.context(), &SockEndpoint::handler, &l6), SK_OK);
    const uint16_t port = local_port_of(l6);
    ASSERT_NE(port, 0);
    ASSERT_EQ(sock_listen_tcp(port, listener4.context(), &SockEndpoint::handler, &l4), SK_OK)
        << "an IPv6 listener holds the port for IPv6 only";

    SocketRecord *outgoing = nullptr;
    const SkAddress to = address_of("::1", port);
    // Connects by address rather than by text, to ::1 on the shared port.
    const int32_t result = sock_connect_tcp_to(client.context(), &to, &SockEndpoint::handler, &outgoing);
    ASSERT_TRUE(result == SK_CONNECT_PENDING || result == SK_OK) << result;
    ASSERT_TRUE(client.wait_for(SK_EVENT_CONNECTED));
    ASSERT_TRUE(server.wait_for(SK_EVENT_ACCEPTED));
    // The IPv6 connection's request reached listener6, with the peer text "::1".
    const SockEvent request = listener6.first(SK_EVENT_ACCEPT_REQUEST);
    EXPECT_EQ(request.bytes, "::1") << "the peer's text";
    EXPECT_EQ(request.p2, local_port_of(outgoing)) << "the peer's port in host order";
    auto *accepted = reinterpret_cast<SocketRecord *>(server.first(SK_EVENT_ACCEPTED).p1);
    SkAddress accepted_local{};
    ASSERT_EQ(sock_get_local_endpoint(accepted, &accepted_local), SK_OK);
    // The accepted record's local end is IPv6.
    EXPECT_EQ(accepted_local.family, SK_FAMILY_IPV6);

    ASSERT_EQ(send_all(outgoing, "ping"), SK_OK);
    ASSERT_TRUE(server.wait_for(SK_EVENT_DATA));
    const SockEvent data = server.first(SK_EVENT_DATA);
    EXPECT_EQ(data.bytes, "ping");
    EXPECT_EQ(data.p2, 0) << "a connection has no sender of its own";
    EXPECT_EQ(data.p3, 0);
    EXPECT_EQ(data.sender_result, SK_ERROR) << "nor through sock_get_sender";
    ASSERT_EQ(send_all(accepted, "pong"), SK_OK);
    ASSERT_TRUE(client.wait_for(SK_EVENT_DATA));
    EXPECT_EQ(client.first(SK_EVENT_DATA).bytes, "pong");

    // IPv4 to the same port: the IPv4 listener's.
    SockEndpoint &client4 = endpoint();
    SocketRecord *outgoing4 = nullptr;
    // An IPv4 connection to the same port number.
    const int32_t result4 = sock_connect_tcp(client4.context(), "127.0.0.1", port, &SockEndpoint::handler, &outgoing4);
    ASSERT_TRUE(result4 == SK_CONNECT_PENDING || result4 == SK_OK) << result4;
    ASSERT_TRUE(client4.wait_for(SK_EVENT_CONNECTED));
    ASSERT_TRUE(listener4.wait_for(SK_EVENT_ACCEPT_REQUEST));
    EXPECT_EQ(listener4.first(SK_EVENT_ACCEPT_REQUEST).bytes, "127.0.0.1");
    // listener6 still has only its one request, so the IPv4 connection went to listener4.
    EXPECT_EQ(listener6.count(SK_EVENT_ACCEPT_REQUEST), 1);

    // Closing the IPv6 client ends both sides of that connection.
    ASSERT_EQ(sock_close(outgoing), SK_OK);
    ASSERT_TRUE(client.wait_for(SK_EVENT_CLOSED));
    ASSERT_TRUE(server.wait_for(SK_EVENT_CLOSED)) << "the peer's end of data ends the accepted record";
    EXPECT_EQ(client.kinds(), (Events{SK_EVENT_CONNECTED, SK_EVENT_DATA, SK_EVENT_CLOSED}));
}

TEST_F(SockTcpTest, Ipv6ConnectToAClosedPortEndsWithConnectFailed)
{
    SockEndpoint &client = endpoint();
    // The socket is bound on ::1 but never listens, so a connect to its port is refused.
    FxSocket blocker = fx_tcp_bind("::1", 0);
    ASSERT_NE(blocker, FX_NO_SOCKET);
    // The bracketed literal parses the same as "::1" without brackets.
    const SkAddress to = address_of("[::1]", fx_local_port(blocker));
    SocketRecord *record = nullptr;
    const int32_t result = sock_connect_tcp_to(client.context(), &to, &SockEndpoint::handler, &record);
    // The call may fail at once or come back pending and fail later. Either way exactly one final
    // event must arrive.
    EXPECT_TRUE(result == SK_CONNECT_PENDING || result == SK_CONNECT_FAILED) << result;
    ASSERT_TRUE(sock_wait_count(0)) << "the record is removed";
    sock_settle();
    const Events kinds = client.kinds();
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_TRUE(kinds[0] == SK_EVENT_CONNECT_FAILED || kinds[0] == SK_EVENT_CLOSED) << kinds[0];
    fx_close(blocker);
}

TEST_F(SockTcpTest, ListenOnAPortInUseRegistersNothing)
{
    SockEndpoint &owner = endpoint();
    uint16_t port = 0;
    // The first listener takes a port chosen by the system.
    SocketRecord *first = listen_tcp(owner, &port);
    ASSERT_NE(first, nullptr);
    // second starts non-null, so the test can see that a failed listen clears it.
    SocketRecord *second = first;
    // The same port while the first listener holds it: SK_BIND_FAILED.
    EXPECT_EQ(sock_listen_tcp(port, owner.context(), &SockEndpoint::handler, &second), SK_BIND_FAILED);
    EXPECT_EQ(second, nullptr) << "out is cleared first";
    int32_t count = 0;
    sock_get_count(&count);
    // The count is still 1, so the failed listen registered nothing.
    EXPECT_EQ(count, 1);
    // Port 0 gives a fresh free port. A null out is accepted, and the record is still made, so the
    // count becomes 2.
    EXPECT_EQ(sock_listen_tcp(0, owner.context(), &SockEndpoint::handler, nullptr), SK_OK) << "out may be null";
    sock_get_count(&count);
    EXPECT_EQ(count, 2);
    // Neither listen raised any event for owner.
    EXPECT_EQ(owner.events().size(), 0u);
}

} // namespace
