// Strangers flooding the endpoint at its default caps, windows and deadlines: what they make it
// hold stays small and goes back to the system, and members and genuine peers still get in.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "td_test/time_budget.hpp"
#include "hostile_peer.hpp"
#include "p2p_fixture.hpp"
#include "tdlib/p2p/router.hpp"

namespace tests_stranger_flood_test {

using namespace p2p_test;
using namespace tdlib::p2p;
using asio::awaitable;
using Ms = std::chrono::milliseconds;

namespace {

template <class F>
bool eventually(tdlib::async::Runtime& rt, F f, Ms limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        rt.block_on(sleep_for(10ms));
    }
    return f();
}

// Holds each connection until it closes; when it echoes, it answers the first bidirectional
// stream with what it read. Reads no unidirectional stream.
class Holder final : public ProtocolHandler {
public:
    explicit Holder(bool echo) : echo_(echo) {}
    std::string debug_name() const override { return "Holder"; }
    bool accepts_unidirectional() const override { return false; }
    awaitable<void> accept(Connection conn) override {
        if (!echo_) {
            (void)co_await conn.closed();
            co_return;
        }
        co_await echo_first_stream(std::move(conn));
    }

private:
    bool echo_;
};

struct Served {
    std::shared_ptr<Endpoint> endpoint;
    std::shared_ptr<Router> router;
};

Served serve(tdlib::async::Runtime& rt, EndpointConfig cfg, bool echo) {
    auto ep = Endpoint::bind(rt.executor(), std::move(cfg)).value();
    auto router = RouterBuilder(ep).accept(kAlpn, std::make_shared<Holder>(echo)).spawn(rt.executor());
    return {ep, router};
}

// Samples `probe` while `flood` runs on this thread's side; the largest sample.
template <class Flood, class Probe>
std::uint64_t peak_while(Flood flood, Probe probe) {
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> peak{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max<std::uint64_t>(peak, probe());
            std::this_thread::sleep_for(1ms);
        }
    });
    flood();
    done = true;
    sampler.join();
    return std::max<std::uint64_t>(peak, probe());
}

// Sixteen strangers each open more streams than the endpoint lets them hold before a handler
// takes one, and send past the small window on those it allows: at no time does the endpoint hold
// more than the windows of the allowed streams, and the memory goes back once they are gone.
TEST(StrangerFlood, UnclaimedStreamsHoldLittleAndTheirMemoryGoesBack) {
    hostile::raise_descriptor_limit();
    tdlib::async::Runtime rt({.worker_threads = 2});
    const TransportConfig t;
    auto server = serve(rt, config(1), false);
    const auto port = server.endpoint->bound_port().port;
    const auto rss_before = hostile::resident_bytes();
    const std::uint64_t bound = 16ull * t.max_unclaimed_streams * t.unclaimed_stream_window;

    std::vector<std::unique_ptr<hostile::Peer>> strangers;
    auto flood = [&](std::uint32_t streams, std::size_t bytes_each) {
        for (int i = 0; i < 16; ++i) {
            auto p = std::make_unique<hostile::Peer>();
            ASSERT_TRUE(p->connect(port, kAlpn));
            for (std::uint32_t k = 0; k < streams; ++k)
                if (!p->open_and_fill(bytes_each, true)) break;  // closed for breaking its limits
            strangers.push_back(std::move(p));
        }
    };
    // Two streams more than allowed, each filled to its window; then the allowed streams, each sent
    // far past it (1 MiB).
    const auto peak_count = peak_while([&] { flood(t.max_unclaimed_streams + 2, t.unclaimed_stream_window); },
                                       [&] { return server.endpoint->stats().unread_bytes; });
    const auto peak_window = peak_while([&] { flood(t.max_unclaimed_streams, 1u << 20); },
                                        [&] { return server.endpoint->stats().unread_bytes; });
    const auto rss_during = hostile::resident_bytes();
    EXPECT_LE(peak_count, bound);
    EXPECT_LE(peak_window, bound);

    strangers.clear();
    EXPECT_TRUE(eventually(rt, [&] { return server.endpoint->stats().incoming_connections == 0; }))
        << server.endpoint->stats().incoming_connections;
    RecordProperty("resident_growth_during_kib", std::to_string((rss_during - std::min(rss_during, rss_before)) >> 10));
    if (hostile::kResidentSizeIsOurs) {
        // The flood sent about 70 MiB; what it may make the endpoint hold is a few MiB.
        EXPECT_LT(rss_during, rss_before + (24u << 20)) << "before " << rss_before;
        EXPECT_TRUE(eventually(rt, [&] { return hostile::resident_bytes() < rss_before + (8u << 20); }))
            << "before " << rss_before << ", after " << hostile::resident_bytes();
    }
    server.endpoint->close();
}

// 530 connections, each under a fresh key, from one address: that address holds no more than its
// share, a member from another address gets in within a second every time, and a member from the
// flooding address gets in too.
TEST(StrangerFlood, MembersGetInPastAFreshKeyFloodFromOneAddress) {
    hostile::raise_descriptor_limit();
    tdlib::async::Runtime rt({.worker_threads = 2});
    const TransportConfig t;
    auto member_key = hostile::fresh_key();
    const auto raw = hostile::public_key(member_key);
    auto client = Endpoint::bind(rt.executor(), config(9)).value();
    std::set<EndpointId> members{client->id(), EndpointId{raw}};
    auto cfg = config(1);
    cfg.is_member = [members](const EndpointId& id) { return members.contains(id); };
    auto server = serve(rt, cfg, true);
    const auto port = server.endpoint->bound_port().port;

    // The flood holds every connection it gets.
    std::vector<std::unique_ptr<hostile::Peer>> flood;
    std::string refusal;
    for (int i = 0; i < 530; ++i) {
        auto p = std::make_unique<hostile::Peer>();
        p->source = "127.0.0.2";
        if (p->connect(port, kAlpn, &refusal)) flood.push_back(std::move(p));
    }
    EXPECT_EQ(flood.size(), t.max_connections_per_source);
    EXPECT_EQ(refusal, "too many connections from this address");
    EXPECT_LE(server.endpoint->stats().incoming_connections, t.max_connections_per_source);

    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(rt.block_on(echo_once(client, server.endpoint->dial_address()))) << "try " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, td_test::budget(1s)) << "try " << i;
    }
    hostile::Peer same_address;
    same_address.source = "127.0.0.2";
    same_address.key = member_key;
    EXPECT_TRUE(same_address.connect(port, kAlpn));
    EXPECT_LE(server.endpoint->stats().incoming_connections, t.max_connections_per_source + 1);
    client->close();
    server.endpoint->close();
}

// Sockets that connect, send part of a ClientHello and stall, 4 from each of 16 addresses (every
// handshake slot), renewed as the endpoint drops them: a genuine peer still connects within 3 s.
TEST(StrangerFlood, StalledHalfHandshakesFromManyAddressesLeaveRoomForAPeer) {
    hostile::raise_descriptor_limit();
    tdlib::async::Runtime rt({.worker_threads = 2});
    const TransportConfig t;
    auto server = Endpoint::bind(rt.executor(), config(1)).value();
    const auto port = server->bound_port().port;
    ASSERT_EQ(t.max_handshakes_in_flight, 16 * t.max_handshakes_per_source);

    std::atomic<bool> stop{false};
    std::atomic<int> renewed{0};
    std::thread stalling([&] {
        const auto hello = hostile::half_client_hello();
        auto open = [&](int n) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f00000a + n / 4);  // 127.0.0.10 + n / 4
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        std::vector<pollfd> fds(16 * t.max_handshakes_per_source);
        for (std::size_t n = 0; n < fds.size(); ++n) fds[n] = {open(static_cast<int>(n)), POLLIN, 0};
        while (!stop) {
            ::poll(fds.data(), fds.size(), 10);
            for (std::size_t n = 0; n < fds.size(); ++n) {
                char b[256];
                if (fds[n].fd >= 0 && !(fds[n].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (fds[n].fd >= 0 && ::recv(fds[n].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
                if (fds[n].fd >= 0) ::close(fds[n].fd);
                fds[n].fd = open(static_cast<int>(n));
                ++renewed;
            }
        }
        for (auto& f : fds)
            if (f.fd >= 0) ::close(f.fd);
    });
    // Strangers hold every place but the reserve.
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().handshakes == t.max_handshakes_in_flight - t.handshake_reserve; }));

    auto client = Endpoint::bind(rt.executor(), config(2)).value();
    for (int i = 0; i < 3; ++i) {
        const auto end = std::chrono::steady_clock::now() + 3s;
        std::optional<Connection> conn;
        while (!conn && std::chrono::steady_clock::now() < end) {
            auto c = rt.block_on(client->connect(server->dial_address(), kAlpn));
            if (c) {
                conn = *c;
            } else {
                rt.block_on(sleep_for(50ms));
            }
        }
        ASSERT_TRUE(conn.has_value()) << "try " << i << ": no connection within 3 s";
        auto in = rt.block_on(server->accept());
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->remote_id(), client->id());
        conn->close(0, {});
    }
    stop = true;
    stalling.join();
    EXPECT_GT(renewed, 0);
    client->close();
    server->close();
}

}  // namespace

}  // namespace tests_stranger_flood_test
