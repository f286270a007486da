// Remotes that try to exhaust the endpoint or the relay: each test states the bound it checks.

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "hostile_peer.hpp"
#include "p2p_fixture.hpp"
#include "tdlib/p2p/relay.hpp"

namespace tests_hostile_test {

using namespace p2p_test;
using namespace tdlib::p2p;
using tcp = asio::ip::tcp;

namespace {

// Runs `flood` on its own thread and samples `probe` until it returns; the largest sample.
template <class Flood, class Probe>
std::size_t peak_while(Flood flood, Probe probe) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        flood();
        done = true;
    });
    std::size_t peak = 0;
    while (!done) {
        peak = std::max(peak, probe());
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    return std::max(peak, probe());
}

template <class F>
bool eventually(tdlib::async::Runtime& rt, F f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        rt.block_on(sleep_for(10ms));
    }
    return f();
}

constexpr std::size_t kFloodCap = 256ull << 20;  // a flood that is never stopped ends here and fails

// A peer that sends pings and reads nothing: the answers never pile up, and the connection is
// closed once its bytes stop leaving.
TEST(Hostile, PingFloodFromAPeerThatNeverReadsIsBoundedAndClosed) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    TransportConfig t;
    t.drain_timeout = 300ms;
    auto server = Endpoint::bind(rt.executor(), config(1, t)).value();
    hostile::Peer peer;
    ASSERT_TRUE(peer.connect(server->bound_port().port, kAlpn, nullptr, 4096));

    hostile::Bytes batch;
    for (std::uint64_t i = 0; i < 4096; ++i) {
        hostile::Bytes id;
        hostile::put_be(id, i, 8);
        const auto f = hostile::frame(hostile::kPing, 0, id);
        batch.insert(batch.end(), f.begin(), f.end());
    }
    const auto rss_before = hostile::resident_bytes();
    std::size_t sent = 0;
    const auto peak_queued = peak_while(
        [&] {
            while (sent < kFloodCap && peer.send(batch)) sent += batch.size();
        },
        [&] { return static_cast<std::size_t>(server->stats().queued_output_bytes); });
    const auto rss_after = hostile::resident_bytes();

    EXPECT_LT(sent, kFloodCap) << "the endpoint never closed the connection";
    // One pending answer at most, beside what a writer has in hand: far below a frame per ping.
    EXPECT_LE(peak_queued, 64u * 1024) << "sent " << sent;
    if (hostile::kResidentSizeIsOurs) {
        EXPECT_LT(rss_after, rss_before + (16u << 20)) << "sent " << sent;
    }
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().incoming_connections == 0; }));
    server->close();
}

// Strangers that open streams and leave their data unread: established connections are capped
// per remote id and in all, each counted in the step that admits it; at the cap in all a newcomer
// takes the place of the stranger's connection held longest, whether a handler took its streams
// or not, never a member's; once members hold every place a stranger is refused. Unread streams
// hold at most their small window each.
TEST(Hostile, ConnectionCapsBoundWhatUnreadStreamsHold) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    TransportConfig t;
    t.max_connections_per_remote = 2;
    t.max_connections = 4;
    std::vector<hostile::Key> members;
    std::set<EndpointId> member_ids;
    for (int i = 0; i < 4; ++i) {
        members.push_back(hostile::fresh_key());
        member_ids.insert(EndpointId{hostile::public_key(members.back())});
    }
    auto cfg = config(1, t);
    cfg.is_member = [member_ids](const EndpointId& remote) { return member_ids.contains(remote); };
    auto server = Endpoint::bind(rt.executor(), cfg).value();
    const auto port = server->bound_port().port;

    std::vector<std::unique_ptr<hostile::Peer>> held;
    auto connect = [&](hostile::Key key, std::string* refusal = nullptr) {
        auto p = std::make_unique<hostile::Peer>();
        p->key = std::move(key);
        const bool ok = p->connect(port, kAlpn, refusal);
        if (ok) held.push_back(std::move(p));
        return ok;
    };
    const auto same = hostile::fresh_key();
    EXPECT_TRUE(connect(same));
    EXPECT_TRUE(connect(same));
    std::string refusal;
    EXPECT_FALSE(connect(same, &refusal));
    EXPECT_EQ(refusal, "too many connections from this peer");
    EXPECT_TRUE(connect(hostile::fresh_key()));
    EXPECT_TRUE(connect(hostile::fresh_key()));
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(server->stats().incoming_connections, 4u);

    // Each fills the window of a stream nobody takes; sending more would break the protocol.
    for (auto& p : held) ASSERT_TRUE(p->open_and_fill(t.unclaimed_stream_window));
    const std::uint64_t bound = t.max_connections * t.unclaimed_stream_window;
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().unread_bytes == bound; }))
        << server->stats().unread_bytes;

    // Handlers take a stream of each; a stream its handler stops gives its bytes back at once.
    auto taken = rt.block_on([](std::shared_ptr<Endpoint> ep) -> asio::awaitable<std::vector<Connection>> {
        std::vector<Connection> out;
        while (out.size() < 4) {
            auto conn = co_await ep->accept();
            if (!conn) break;
            if (auto streams = co_await conn->accept_bi()) streams->second.stop(0);
            out.push_back(*conn);
        }
        co_return out;
    }(server));
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().unread_bytes == 0; })) << server->stats().unread_bytes;

    // A newcomer at the cap takes the place of the oldest, served or not.
    EXPECT_TRUE(connect(hostile::fresh_key()));
    held.front()->drain();
    held.erase(held.begin());
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().incoming_connections == 4; }));
    // Members come in, each in a stranger's place, until they hold every one ...
    for (const auto& m : members) {
        EXPECT_TRUE(connect(m));
        held.front()->drain();
        held.erase(held.begin());
    }
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().incoming_connections == 4; }));
    // ... and then a stranger is refused, none of them turned out.
    EXPECT_FALSE(connect(hostile::fresh_key(), &refusal));
    EXPECT_EQ(refusal, "too many connections");
    EXPECT_EQ(server->stats().incoming_connections, 4u);

    // One leaves: its place is free again, and a newcomer gets in.
    held.pop_back();
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().incoming_connections == 3; }));
    EXPECT_TRUE(connect(hostile::fresh_key()));
    server->close();
}

// Silent TCP connections from one address take only that address's few handshake places: a peer
// from another address still connects while they are held.
TEST(Hostile, SilentConnectionsFromOneSourceDoNotLockOutOthers) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    TransportConfig t;
    t.incoming_handshake_deadline = 60s;  // held for the whole test
    auto server = Endpoint::bind(rt.executor(), config(2, t)).value();
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server->bound_port().port);
    asio::io_context io;
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 80; ++i) {
        auto& s = silent.emplace_back(io);
        s.open(tcp::v4());
        s.bind({asio::ip::make_address("127.0.0.2"), 0});
        s.connect(at);
    }
    // The acceptor has seen them all once the held ones fill their source's share.
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().handshakes == t.max_handshakes_per_source; }));

    auto client = Endpoint::bind(rt.executor(), config(1)).value();
    auto conn = rt.block_on(client->connect(server->dial_address(), kAlpn));
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    EXPECT_EQ(conn->remote_id(), server->id());
    // The server side gives its slot back once it has queued the connection.
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().handshakes == t.max_handshakes_per_source; }));
    client->close();
    server->close();
}

// Strangers that finish their handshakes at once free their places themselves, and never meet the
// cap's charge: once an eighth of the strangers' handshake places are held, each handshake a
// stranger starts is charged at its source's rate all the same. Past its burst, a source whose
// handshakes each end at once is refused with most of the door free; another address still gets in.
TEST(Hostile, HandshakesThatEndAtOnceArePaidForOnceTheDoorFills) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    TransportConfig t;
    t.incoming_handshake_deadline = 60s;  // the silent ones hold their places for the whole test
    t.handshake_rate_per_source = 0.01;   // nothing comes back while the test runs
    auto server = Endpoint::bind(rt.executor(), config(2, t)).value();
    const auto port = server->bound_port().port;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    const std::size_t mark = (t.max_handshakes_in_flight - t.handshake_reserve) / 8;
    asio::io_context io;
    std::vector<tcp::socket> silent;
    for (std::size_t i = 0; i < mark; ++i) {
        auto& s = silent.emplace_back(io);
        s.open(tcp::v4());
        s.bind({asio::ip::make_address("127.0.4." + std::to_string(1 + i / t.max_handshakes_per_source)), 0});
        s.connect(at);
    }
    ASSERT_TRUE(eventually(rt, [&] { return server->stats().handshakes == mark; }));

    auto handshake_from = [&](const char* source) {
        hostile::Peer p;
        p.source = source;
        return p.handshake(port, kAlpn);
    };
    const auto burst = static_cast<int>(t.handshake_burst_per_source);
    for (int i = 0; i < burst; ++i) EXPECT_TRUE(handshake_from("127.0.4.20")) << i;
    EXPECT_FALSE(handshake_from("127.0.4.20"));
    EXPECT_LT(server->stats().handshakes, t.max_handshakes_in_flight / 2);
    EXPECT_TRUE(handshake_from("127.0.4.21"));
    server->close();
}

// A ClientHello trickled a byte every 50 ms never extends the handshake's deadline: the socket is
// dropped at the deadline, long before its hello would be complete.
TEST(Hostile, TrickledHandshakeIsDroppedAtItsWholeStepDeadline) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    TransportConfig t;
    t.incoming_handshake_deadline = 400ms;
    auto server = Endpoint::bind(rt.executor(), config(1, t)).value();
    const auto hello = hostile::half_client_hello();
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server->bound_port().port});
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    boost::system::error_code ec;
    // Far more bytes than the deadline allows at this pace; the hello announces 512.
    for (std::size_t i = 0; i < 200 && !ec; ++i) {
        const std::uint8_t b = i < hello.size() ? hello[i] : 0x01;
        asio::write(s, asio::buffer(&b, 1), ec);
        if (!ec) ++sent;
        std::array<char, 16> sink{};
        s.non_blocking(true);
        boost::system::error_code rec;
        if (s.read_some(asio::buffer(sink), rec) == 0 && rec != asio::error::would_block) ec = rec;
        s.non_blocking(false);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ec) << "still open after " << sent << " bytes";
    EXPECT_LT(sent, 60u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    server->close();
}

// A member is known by its certificate's key before the handshake is over: one that stops after
// TLS, never sending its opening exchange, is held to the handshake's deadline like a stranger.
TEST(Hostile, AMemberThatStopsBeforeItsOpeningExchangeIsDroppedAtTheHandshakeDeadline) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    TransportConfig t;
    t.incoming_handshake_deadline = 400ms;
    const auto member = hostile::fresh_key();
    auto cfg = config(1, t);
    cfg.is_member = [id = EndpointId{hostile::public_key(member)}](const EndpointId& remote) { return remote == id; };
    auto server = Endpoint::bind(rt.executor(), cfg).value();
    asio::io_context io;
    auto ctx = hostile::client_context(member, kAlpn);
    asio::ssl::stream<tcp::socket> tls(io, *ctx);
    tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->bound_port().port});
    const auto t0 = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The server's opening exchange, then its end; bounded so that a server that never drops the
    // connection fails the test rather than hangs it.
    std::vector<std::uint8_t> sink(1 << 16);
    std::optional<std::chrono::steady_clock::duration> ended;
    std::function<void()> read_on = [&] {
        tls.async_read_some(asio::buffer(sink), [&](boost::system::error_code e, std::size_t) {
            if (e) ended = std::chrono::steady_clock::now() - t0;
            else read_on();
        });
    };
    read_on();
    io.run_for(5s);
    ASSERT_TRUE(ended) << "still open after 5 s";
    EXPECT_LT(*ended, 3s);
    server->close();
}

// A client that offers no protocol name is refused in the TLS handshake: it never holds a
// connection.
TEST(Hostile, ClientOfferingNoProtocolIsRefusedInTheHandshake) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    auto server = Endpoint::bind(rt.executor(), config(1)).value();
    hostile::Peer p;
    p.ctx = hostile::client_context(p.key, kAlpn);
    SSL_CTX_set_alpn_protos(p.ctx->native_handle(), nullptr, 0);
    p.tls.emplace(p.io, *p.ctx);
    p.tls->next_layer().connect({asio::ip::make_address("127.0.0.1"), server->bound_port().port});
    boost::system::error_code ec;
    p.tls->handshake(asio::ssl::stream_base::client, ec);
    if (!ec) {
        // TLS 1.3: the server's verdict may come with its first read.
        p.send(hostile::hello());
        std::array<std::uint8_t, 64> b{};
        p.tls->read_some(asio::buffer(b), ec);
    }
    EXPECT_TRUE(ec);
    EXPECT_TRUE(eventually(rt, [&] { return server->stats().handshakes == 0; }));
    EXPECT_EQ(server->stats().incoming_connections, 0u);
    server->close();
}

// A client registered under its own key that pings the relay and reads nothing: the relay holds
// one answer for it at most and drops the registration once answers stop leaving.
TEST(Hostile, RelayPingFloodIsBoundedAndTheRegistrationDropped) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    RelayServerConfig cfg;
    cfg.port = 0;
    cfg.drain_timeout = 300ms;
    auto relay = RelayServer::start(rt.executor(), cfg).value();

    asio::io_context io;
    tcp::socket sock(io);
    sock.open(tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(4096));
    sock.connect({asio::ip::make_address("127.0.0.1"), relay->port()});
    auto frame = [](std::uint8_t type, const hostile::Bytes& payload = {}) {
        hostile::Bytes f{type, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    };
    auto read_frame = [&] {
        std::array<std::uint8_t, 3> head{};
        asio::read(sock, asio::buffer(head));
        hostile::Bytes payload((std::size_t{head[1]} << 8) | head[2]);
        asio::read(sock, asio::buffer(payload));
        return std::pair{head[0], payload};
    };
    const auto key = hostile::fresh_key();
    const auto id = hostile::public_key(key);
    asio::write(sock, asio::buffer(frame(1, hostile::Bytes(id.begin(), id.end()))));
    const auto [type, challenge] = read_frame();
    ASSERT_EQ(type, 2);
    const std::string label = "tandrel relay registration v1";
    hostile::Bytes message(label.begin(), label.end());
    message.insert(message.end(), challenge.begin(), challenge.end());
    message.insert(message.end(), id.begin(), id.end());
    asio::write(sock, asio::buffer(frame(3, hostile::sign(key, message))));
    ASSERT_EQ(read_frame().first, 4);
    ASSERT_EQ(relay->stats().registrations, 1u);

    hostile::Bytes batch;
    for (int i = 0; i < 4096; ++i) batch.insert(batch.end(), {9, 0, 0});
    std::size_t sent = 0;
    const auto peak_queued = peak_while(
        [&] {
            boost::system::error_code ec;
            while (sent < kFloodCap && !ec) sent += asio::write(sock, asio::buffer(batch), ec);
        },
        [&] { return relay->stats().queued_bytes; });
    EXPECT_LT(sent, kFloodCap) << "the relay never dropped the registration";
    // A pong (3 bytes) at most is ever waiting.
    EXPECT_LE(peak_queued, 3u);
    EXPECT_TRUE(eventually(rt, [&] { return relay->stats().registrations == 0; }));
    relay->close();
}

}  // namespace

}  // namespace tests_hostile_test
