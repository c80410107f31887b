// An owner of socket-layer records for tests: it is the records' context,
// hands out its buffer to the layer's buffer provider, and records every
// event its handler gets, so tests can wait for events and count them.
#ifndef VELNAR_TESTS_SOCK_ENDPOINT_H
#define VELNAR_TESTS_SOCK_ENDPOINT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/sock.h"

struct SockEvent {
    void *context;
    int32_t event;
    intptr_t p1, p2, p3;
    std::string bytes; // SK_EVENT_DATA: what was read; SK_EVENT_ACCEPT_REQUEST: the peer's text
    // SK_EVENT_DATA: what sock_get_sender answered inside the event.
    int32_t sender_result = 0;
    SkAddress sender{};
};

class SockEndpoint {
public:
    // Generous: a loaded two-core machine may be slow, never this slow.
    static constexpr std::chrono::seconds kDeadline{10};

    // Called from the handler before the event is recorded; its result is
    // the handler's (the context of an accepted connection).
    std::function<intptr_t(const SockEvent &)> on_event;
    // While false the provider gives no buffer.
    std::atomic<bool> give_buffer{true};
    // How long the provider takes before it answers: a data thread held up
    // before it reads.
    std::atomic<int> provider_delay_ms{0};

    void *context() { return this; }

    static intptr_t handler(void *context, int32_t event, intptr_t p1, intptr_t p2, intptr_t p3)
    {
        auto *self = static_cast<SockEndpoint *>(context);
        SockEvent e{context, event, p1, p2, p3, {}};
        if (event == SK_EVENT_DATA) {
            e.bytes.assign(self->buffer_.data(), static_cast<size_t>(p1));
            e.sender_result = sock_get_sender(&e.sender);
        }
        if (event == SK_EVENT_ACCEPT_REQUEST)
            e.bytes = reinterpret_cast<const char *>(p3);
        intptr_t result = self->on_event ? self->on_event(e) : 0;
        // Recorded last, and notified under the lock: a test that sees the
        // event may end at once, and then nothing here touches the endpoint.
        std::lock_guard lock(self->mutex_);
        self->events_.push_back(e);
        self->cv_.notify_all();
        return result;
    }

    static void *provider(void *context, int32_t size)
    {
        auto *self = static_cast<SockEndpoint *>(context);
        if (const int delay = self->provider_delay_ms.load(); delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        {
            std::lock_guard lock(self->mutex_);
            self->asked_.push_back(size);
        }
        if (!self->give_buffer || size < 0 || static_cast<size_t>(size) > self->buffer_.size())
            return nullptr;
        return self->buffer_.data();
    }

    std::vector<SockEvent> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    int count(int32_t event) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                              [event](const SockEvent &e) { return e.event == event; }));
    }

    // The sizes the provider was asked for, in order.
    std::vector<int32_t> asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    // Waits until the handler has seen `times` events of this kind.
    bool wait_for(int32_t event, int times = 1)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] {
            return std::count_if(events_.begin(), events_.end(), [event](const SockEvent &e) {
                       return e.event == event;
                   }) >= times;
        });
    }

    // The first event of this kind (there must be one).
    SockEvent first(int32_t event) const
    {
        std::lock_guard lock(mutex_);
        for (const SockEvent &e : events_)
            if (e.event == event)
                return e;
        return SockEvent{nullptr, -1, 0, 0, 0, {}};
    }

    std::vector<int32_t> kinds() const
    {
        std::lock_guard lock(mutex_);
        std::vector<int32_t> k;
        for (const SockEvent &e : events_)
            k.push_back(e.event);
        return k;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SockEvent> events_;
    std::vector<int32_t> asked_;
    std::vector<char> buffer_ = std::vector<char>(8192);
};

// Runs the layer for one test. Owners made with endpoint() live until after
// the layer has stopped, so no late event can reach one that has gone.
class SockLayerTest : public testing::Test {
protected:
    void SetUp() override
    {
        SocketInit sInit{&SockEndpoint::provider};
        ASSERT_EQ(sock_init(&sInit), SK_OK);
    }
    void TearDown() override { sock_shutdown(); }

    SockEndpoint &endpoint() { return endpoints_.emplace_back(); }

    // A UDP record of the owner on a free port; gives the port.
    SocketRecord *open_udp(SockEndpoint &owner, uint16_t *port = nullptr)
    {
        SocketRecord *record = nullptr;
        EXPECT_EQ(sock_open_udp(owner.context(), 0, &SockEndpoint::handler, &record), SK_OK);
        if (record != nullptr && port != nullptr)
            *port = local_port(record);
        return record;
    }

    // A listening record of the owner on a free port; gives the port.
    SocketRecord *listen_tcp(SockEndpoint &owner, uint16_t *port = nullptr)
    {
        SocketRecord *record = nullptr;
        EXPECT_EQ(sock_listen_tcp(0, owner.context(), &SockEndpoint::handler, &record), SK_OK);
        if (record != nullptr && port != nullptr)
            *port = local_port(record);
        return record;
    }

    static uint16_t local_port(SocketRecord *record)
    {
        uint32_t address = 0;
        uint16_t port = 0;
        EXPECT_EQ(sock_get_local_address(record, &address, &port), SK_OK);
        return port;
    }

private:
    std::deque<SockEndpoint> endpoints_;
};

// Lets the worker threads run a few cycles, for tests that check that
// something does NOT happen. Nothing positive is ever asserted on a timer.
inline void sock_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// Waits (generously) until sock_get_count gives want.
inline bool sock_wait_count(int32_t want)
{
    auto until = std::chrono::steady_clock::now() + SockEndpoint::kDeadline;
    for (;;) {
        int32_t n = -1;
        sock_get_count(&n);
        if (n == want)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

#endif
