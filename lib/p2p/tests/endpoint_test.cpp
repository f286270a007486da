/*
 * Runs real endpoints against each other over loopback TCP and checks what a caller sees: dial
 * results, stream data, error kinds and codes, close reasons, timeouts, flow control and port
 * choice. Most tests take a connected pair and drive both ends from one coroutine under block_on,
 * so the order of awaits fixes the order of events. Work that has to overlap, such as a large
 * write and its read, goes into spawned tasks that are joined before the data they refer to goes
 * away. Where a test must show that something does not happen, it sleeps and then looks.
 */
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "p2p_fixture.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/address_book.hpp"

namespace tests_endpoint_test {

using namespace p2p_test;
using namespace tdlib::p2p;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

TEST(Endpoint, ConnectProvesBothKeysAndNegotiatesTheAlpn) {
    Pair p;
    auto [out, in] = p.connect();
    EXPECT_EQ(out.remote_id(), p.b->id());
    EXPECT_EQ(in.remote_id(), p.a->id());
    EXPECT_EQ(p.a->id(), public_key_of(config(1).secret_seed));
    EXPECT_EQ(out.alpn(), kAlpn);
    EXPECT_EQ(in.alpn(), kAlpn);

    // The dial address names the port that was really bound, so it can be handed to another
    // endpoint as it is.
    const auto d = p.b->dial_address();
    ASSERT_EQ(d.direct.size(), 1u);
    EXPECT_EQ(d.direct[0].to_string(), "127.0.0.1:" + std::to_string(p.b->bound_port().port));

    const auto paths = p.a->paths(p.b->id());
    ASSERT_TRUE(paths.has_value());
    EXPECT_TRUE(paths->front().active);
    EXPECT_EQ(paths->front().remote, d.direct[0]);
    // An id with no connection yields no path list at all, not an empty one.
    EndpointId stranger;
    stranger.bytes.fill(9);
    EXPECT_FALSE(p.a->paths(stranger).has_value());
}

TEST(Endpoint, DialFailuresAreTold) {
    Pair p;
    // A port that nothing listens on.
    std::uint16_t dead_port = 0;
    {
        // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of
        // this block, so the number is known but nobody accepts on it any more.
        asio::io_context io;
        tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        dead_port = acc.local_endpoint().port();
    }
    auto wrong_id = p.b->dial_address();
    // One changed bit is enough. The address still leads to the real peer, so the dial gets as far
    // as learning its key and fails on the comparison, not on reaching it.
    wrong_id.id.bytes[0] ^= 1;
    auto no_addr = p.b->dial_address();
    no_addr.direct.clear();
    auto dead = p.b->dial_address();
    dead.direct = {SocketAddr::v4({127, 0, 0, 1}, dead_port)};

    struct Case {
        const char* name;
        DialAddress to;
        std::string alpn;
        ConnectError::Kind kind;
        std::string text;
    } cases[] = {
        {"wrong id", wrong_id, kAlpn, ConnectError::Kind::PinMismatch, "remote endpoint id mismatch: dialled"},
        {"unknown alpn", p.b->dial_address(), "test/unknown/0", ConnectError::Kind::AlpnRejected,
         "peer does not accept the protocol \"test/unknown/0\""},
        {"no address", no_addr, kAlpn, ConnectError::Kind::NoAddress, "no address to dial"},
        {"nothing listening", dead, kAlpn, ConnectError::Kind::Unreachable, "peer unreachable: 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        auto r = p.rt.block_on(p.a->connect(c.to, c.alpn));
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
        // The expected text is only a part of the message, since ids and port numbers differ from
        // run to run.
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
    }
    // The refused dials left the acceptor working.
    auto [out, in] = p.connect();
    EXPECT_EQ(out.remote_id(), p.b->id());
}

TEST(Endpoint, StreamsCarryDataBothWays) {
    Pair p;
    auto [out, in] = p.connect();
    // 3 MiB, far more than the peer's initial window, so the write can complete only while the
    // other side is reading.
    const auto big = pattern(3 << 20);
    p.rt.block_on([&]() -> awaitable<void> {
        // Bidirectional, opened by the dialler: request one way, answer the other. Until the
        // peer takes the stream it holds only a small window, so the request is written while
        // the peer takes it.
        auto [send, recv] = (co_await out.open_bi()).value();
        // The lambda captures nothing and takes the stream as a parameter, because the closure is
        // gone once this statement ends, while parameters live in the coroutine frame. The data is
        // passed by reference, which holds because big outlives the join below.
        auto request = tdlib::async::spawn(p.rt.executor(), [](SendStream s, const std::vector<std::uint8_t>& data) -> awaitable<bool> {
            co_return (co_await s.write_all(data)).has_value() && s.finish().has_value();
        }(std::move(send), big));
        auto [psend, precv] = (co_await in.accept_bi()).value();
        // The limit equals the length sent; a stream of exactly the limit is accepted.
        auto got = co_await precv.read_to_end(big.size());
        EXPECT_EQ(got.value(), big);
        EXPECT_TRUE((co_await request.join()).value());
        const std::vector<std::uint8_t> answer{'o', 'k'};
        EXPECT_TRUE((co_await psend.write_all(answer)).has_value());
        EXPECT_TRUE(psend.finish().has_value());
        std::vector<std::uint8_t> two(2);
        EXPECT_TRUE((co_await recv.read_exact(two)).has_value());
        EXPECT_EQ(two, answer);

        // Unidirectional, opened by the acceptor; a dropped send stream finishes.
        {
            // No finish call here: leaving the block destroys the stream, and that must end it
            // cleanly, or the read_to_end below would not return the data.
            auto uni = (co_await in.open_uni()).value();
            auto bytes = pattern(34, 7);
            EXPECT_TRUE((co_await uni.write_all(bytes)).has_value());
        }
        auto r = (co_await out.accept_uni()).value();
        EXPECT_EQ((co_await r.read_to_end(1000)).value(), pattern(34, 7));

        // A stream longer than the limit.
        auto [s2, r2] = (co_await out.open_bi()).value();
        auto bytes = pattern(100);
        EXPECT_TRUE((co_await s2.write_all(bytes)).has_value());
        s2.finish();
        auto [ps2, pr2] = (co_await in.accept_bi()).value();
        // 100 bytes were sent against a limit of 99, the smallest excess there is.
        auto too_long = co_await pr2.read_to_end(99);
        CO_ASSERT_ERR(too_long);
        EXPECT_EQ(too_long.error().kind, ReadToEndError::Kind::TooLong);
    }());
}

TEST(Endpoint, EarlyEndReportsTheBytesRead) {
    Pair p;
    auto [out, in] = p.connect();
    // Covers an end before the first byte and an end partway: with 3 bytes sent and 8 wanted, the
    // error must report 3.
    for (std::size_t sent : {0u, 3u}) {
        p.rt.block_on([&]() -> awaitable<void> {
            auto s = (co_await out.open_uni()).value();
            auto bytes = pattern(sent);
            EXPECT_TRUE((co_await s.write_all(bytes)).has_value());
            EXPECT_TRUE(s.finish().has_value());
            auto r = (co_await in.accept_uni()).value();
            std::vector<std::uint8_t> buf(8);
            auto e = co_await r.read_exact(buf);
            CO_ASSERT_ERR(e);
            EXPECT_EQ(e.error().kind, ReadExactError::Kind::FinishedEarly);
            EXPECT_EQ(e.error().bytes_read, sent);
            // A finished stream cannot be finished again.
            auto again = s.finish();
            CO_ASSERT_ERR(again);
            EXPECT_EQ(again.error().kind, WriteError::Kind::ClosedStream);
        }());
    }
}

TEST(Endpoint, ResetAndStopCodesAreDistinctErrors) {
    Pair p;
    auto [out, in] = p.connect();
    p.rt.block_on([&]() -> awaitable<void> {
        // The writer resets: the reader sees the code.
        auto s = (co_await out.open_uni()).value();
        const auto ten = pattern(10);
        EXPECT_TRUE((co_await s.write_all(ten)).has_value());
        s.reset(7);
        auto r = (co_await in.accept_uni()).value();
        // The buffer asks for 20 bytes where 10 were written, so the read cannot be satisfied by
        // data that arrived ahead of the reset and has to meet the code.
        std::vector<std::uint8_t> buf(20);
        auto e = co_await r.read_exact(buf);
        CO_ASSERT_ERR(e);
        EXPECT_EQ(e.error().kind, ReadExactError::Kind::Reset);
        EXPECT_EQ(e.error().code, 7u);

        // The reader stops: the writer's next writes fail with the code.
        auto [s2, r2] = (co_await out.open_bi()).value();
        EXPECT_TRUE((co_await s2.write_all(ten)).has_value());
        auto [ps2, pr2] = (co_await in.accept_bi()).value();
        pr2.stop(9);
        // Waiting here makes sure the stop has arrived before the next write. Without it the write
        // could still succeed into the buffer.
        EXPECT_EQ(co_await s2.stopped(), std::optional<std::uint64_t>(9));
        auto w = co_await s2.write_all(ten);
        CO_ASSERT_ERR(w);
        EXPECT_EQ(w.error().kind, WriteError::Kind::Stopped);
        EXPECT_EQ(w.error().code, 9u);

        // Reading a stopped stream is a closed stream; a dropped receive stream stops with 0.
        auto again = co_await pr2.read_exact(buf);
        CO_ASSERT_ERR(again);
        EXPECT_EQ(again.error().kind, ReadExactError::Kind::ClosedStream);
        auto [s3, r3] = (co_await out.open_bi()).value();
        const auto one = pattern(1);
        EXPECT_TRUE((co_await s3.write_all(one)).has_value());
        { auto dropped = (co_await in.accept_bi()).value(); }
        EXPECT_EQ(co_await s3.stopped(), std::optional<std::uint64_t>(0));
    }());
}

TEST(Endpoint, CloseCodeAndReasonReachThePeer) {
    Pair p;
    auto [out, in] = p.connect();
    p.rt.block_on([&]() -> awaitable<void> {
        // Both halves are opened before the close, so that their errors can be checked afterwards
        // on a connection that is already gone.
        auto [s, r] = (co_await in.open_bi()).value();
        out.close(0, "verify_failed");
        const auto seen = co_await in.closed();
        EXPECT_EQ(seen.kind, CloseReason::Kind::ApplicationClosed);
        EXPECT_EQ(seen.code, 0u);
        EXPECT_EQ(seen.reason, "verify_failed");
        // The reason stays on the handle after closed() has returned it. The two ends differ: the
        // side that called close sees LocallyClosed, the other sees ApplicationClosed with the
        // code and text.
        EXPECT_EQ(in.close_reason(), seen);
        EXPECT_EQ(out.close_reason()->kind, CloseReason::Kind::LocallyClosed);

        auto bytes = pattern(4);
        auto w = co_await s.write_all(bytes);
        CO_ASSERT_ERR(w);
        EXPECT_EQ(w.error().kind, WriteError::Kind::ConnectionLost);
        std::vector<std::uint8_t> buf(1);
        auto rd = co_await r.read_exact(buf);
        CO_ASSERT_ERR(rd);
        EXPECT_EQ(rd.error().kind, ReadExactError::Kind::ConnectionLost);
        // Opening a stream fails as well, and its error carries the close reason of this side.
        auto o = co_await out.open_uni();
        CO_ASSERT_ERR(o);
        EXPECT_EQ(o.error().reason.kind, CloseReason::Kind::LocallyClosed);
    }());
}

// What a peer wrote and finished right before closing stays readable.
TEST(Endpoint, DataBeforeACloseIsNotLost) {
    Pair p;
    auto [out, in] = p.connect();
    p.rt.block_on([&]() -> awaitable<void> {
        auto s = (co_await in.open_uni()).value();
        auto bytes = pattern(5000);
        EXPECT_TRUE((co_await s.write_all(bytes)).has_value());
        s.finish();
        // Closes at once after finishing, without waiting for the reader. The dialler then waits
        // for the close before it accepts, so both the stream and its 5000 bytes have to be kept
        // past the end of the connection.
        in.close(0, "done");
        (void)co_await out.closed();
        auto r = (co_await out.accept_uni()).value();
        EXPECT_EQ((co_await r.read_to_end(10000)).value(), pattern(5000));
    }());
}

TEST(Endpoint, DroppingTheLastHandleCloses) {
    Pair p;
    auto [out, in] = p.connect();
    p.rt.block_on([&]() -> awaitable<void> {
        auto s = (co_await out.open_uni()).value();
        // Three things hold the connection: out, this copy, and the stream. Assigning empty
        // objects releases them one at a time, and the peer may see a close only after the last.
        // The sleeps give a wrong early close time to arrive.
        auto keep = out;
        out = Connection();
        co_await sleep_for(50ms);
        EXPECT_FALSE(in.close_reason().has_value()) << "a handle and a stream still hold it";
        keep = Connection();
        co_await sleep_for(50ms);
        EXPECT_FALSE(in.close_reason().has_value()) << "the stream still holds it";
        s = SendStream();
        const auto seen = co_await in.closed();
        EXPECT_EQ(seen.kind, CloseReason::Kind::ApplicationClosed);
        // Nobody called close with a code, so the peer sees an ordinary application close with
        // code 0.
        EXPECT_EQ(seen.code, 0u);
    }());
}

TEST(Endpoint, IdleTimeoutClosesASilentConnectionAndKeepAliveHoldsAQuietOne) {
    TransportConfig silent;
    silent.idle_timeout = 300ms;
    // An interval of zero sends no keep-alives, so nothing renews the 300 ms idle limit.
    silent.keep_alive_interval = 0ms;
    {
        Pair p(silent, silent);
        auto [out, in] = p.connect();
        // Both sides time out together; the slower one may first see the other go.
        const auto r1 = p.rt.block_on(out.closed());
        const auto r2 = p.rt.block_on(in.closed());
        // If r1 is not a timeout, r2 has to be one; the test fails only when neither side timed
        // out.
        const auto& timed_out = r1.kind == CloseReason::Kind::TimedOut ? r1 : r2;
        EXPECT_EQ(timed_out.kind, CloseReason::Kind::TimedOut);
        EXPECT_EQ(timed_out.to_string(), "timed out");
    }
    TransportConfig kept = silent;
    kept.keep_alive_interval = 50ms;
    {
        // Keep-alive on one side is enough: the other answers its pings.
        Pair p(kept, silent);
        auto [out, in] = p.connect();
        // Four times the idle limit, while pings go out every 50 ms.
        p.rt.block_on(sleep_for(1200ms));
        EXPECT_FALSE(out.close_reason().has_value());
        EXPECT_FALSE(in.close_reason().has_value());
    }
}

TEST(Endpoint, ManyConcurrentStreamsComplete) {
    Pair p;
    auto [out, in] = p.connect();
    constexpr int kStreams = 256;
    // Tasks on several streams may count at once, hence atomics. They are declared outside the
    // coroutine because the tasks refer to them.
    std::atomic<int> served{0}, done{0};
    p.rt.block_on([&]() -> awaitable<void> {
        // Echo server: one task per accepted stream.
        auto server = tdlib::async::spawn(p.rt.executor(), [](Connection c, std::atomic<int>& n) -> awaitable<void> {
            for (;;) {
                // Accepting fails once the connection ends, which stops the loop. Each stream gets
                // its own task, so a slow one does not hold up the next accept; the task's handle
                // is discarded and the task runs on by itself.
                auto st = co_await c.accept_bi();
                if (!st) co_return;
                (void)tdlib::async::spawn(co_await asio::this_coro::executor,
                                          [](SendStream s, RecvStream r, std::atomic<int>& n) -> awaitable<void> {
                                              auto data = co_await r.read_to_end(1 << 20);
                                              if (!data) co_return;
                                              (void)co_await s.write_all(*data);
                                              s.finish();
                                              ++n;
                                          }(std::move(st->first), std::move(st->second), n));
            }
        }(in, served));
        std::vector<tdlib::async::JoinHandle<bool>> clients;
        for (int i = 0; i < kStreams; ++i) {
            clients.push_back(tdlib::async::spawn(p.rt.executor(), [](Connection c, int i) -> awaitable<bool> {
                auto st = co_await c.open_bi();
                if (!st) co_return false;
                // Length and seed both depend on i: stream 0 carries 8192 bytes and stream 255
                // carries 8447. An echo delivered to the wrong stream would therefore not compare
                // equal.
                const auto data = pattern(8192 + i, static_cast<std::uint8_t>(i));
                if (!co_await st->first.write_all(data)) co_return false;
                st->first.finish();
                auto back = co_await st->second.read_to_end(1 << 20);
                co_return back && *back == data;
            }(out, i)));
        }
        // The clients all run already; joining them in order only collects the results.
        for (auto& c : clients) {
            auto ok = co_await c.join();
            if (ok && *ok) ++done;
        }
        // A server task counts its stream after finishing it, so the client may read the end first.
        for (int i = 0; i < 1000 && served.load() < kStreams; ++i) co_await sleep_for(10ms);
        server.abort();
    }());
    EXPECT_EQ(done.load(), kStreams);
    EXPECT_EQ(served.load(), kStreams);
}

TEST(Endpoint, FlowControlHoldsTheWriterWhileTheReaderWaits) {
    TransportConfig small;
    // The writer can get ahead of the reader by about one stream window and one send buffer, 64 +
    // 32 = 96 KiB. With 1 MiB to send, it cannot finish until somebody reads.
    small.stream_receive_window = 64 * 1024;
    small.receive_window = 256 * 1024;
    small.send_buffer = 32 * 1024;
    Pair p(small, small);
    auto [out, in] = p.connect();
    const auto data = pattern(1 << 20);
    p.rt.block_on([&]() -> awaitable<void> {
        auto s = (co_await out.open_uni()).value();
        auto writer = tdlib::async::spawn(p.rt.executor(), [](SendStream s, const std::vector<std::uint8_t>& d)
                                                               -> awaitable<bool> {
            if (!co_await s.write_all(d)) co_return false;
            co_return s.finish().has_value();
        }(std::move(s), data));
        // Accepting alone does not read anything, so the writer must still be blocked after the
        // pause.
        auto r = (co_await in.accept_uni()).value();
        co_await sleep_for(300ms);
        EXPECT_FALSE(writer.is_finished()) << "the writer ran past the window";
        auto got = co_await r.read_to_end(data.size());
        EXPECT_EQ(got.value(), data);
        // The writer owns the stream and finishes it, so a true result means that it resumed once
        // reading opened the window, and wrote everything.
        EXPECT_TRUE((co_await writer.join()).value());
    }());
}

TEST(Endpoint, PreferredPortIsTakenWhenFreeAndFallsBackWhenNot) {
    // Endpoints are bound straight on a runtime here, since the test needs control over each
    // configuration.
    tdlib::async::Runtime rt({.worker_threads = 1});
    std::uint16_t port = 0;
    {
        asio::io_context io;
        tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acc.local_endpoint().port();
    }
    auto c = config(1);
    c.preferred_port = port;
    auto first = Endpoint::bind(rt.executor(), c).value();
    EXPECT_EQ(first->bound_port().port, port);
    EXPECT_FALSE(first->bound_port().preferred_unavailable);
    // The first endpoint still holds the port, so the same configuration must bind to another one
    // and say so in preferred_unavailable, rather than fail.
    auto second = Endpoint::bind(rt.executor(), c).value();
    EXPECT_NE(second->bound_port().port, port);
    EXPECT_NE(second->bound_port().port, 0);
    EXPECT_TRUE(second->bound_port().preferred_unavailable);
    first->close();
    second->close();

    auto bad = config(1);
    // A bind address that does not parse comes back as an error value, not as an exception.
    bad.bind_ip = "not an address";
    auto r = Endpoint::bind(rt.executor(), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("binding the endpoint failed"), std::string::npos);
}

// A stale stored address still reaches the peer through what the address book learned.
TEST(Endpoint, AddressBookReachesAPeerWhoseAddressWentStale) {
    Pair p;
    {
        auto [out, in] = p.connect();
        // The acceptor learned the dialler's announced listen address, not its ephemeral port.
        const auto learned = p.b->address_book().addresses(p.a->id());
        ASSERT_FALSE(learned.empty());
        EXPECT_EQ(learned.front(), p.a->dial_address().direct.front());
    }
    auto stale = p.b->dial_address();
    // Replaces the only direct address with port 1, where no peer listens. The dial can then
    // succeed only through the address that the first connection left in the book.
    stale.direct = {SocketAddr::v4({127, 0, 0, 1}, 1)};
    auto r = p.rt.block_on(p.a->connect(stale, kAlpn));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->remote_id(), p.b->id());
    const auto paths = p.a->paths(p.b->id()).value();
    // Any active path will do; the test does not rely on its place in the list.
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](const PathInfo& x) { return x.active; }));
}

// A peer that never completes its handshake: cancelling the dial closes the socket at once, and
// the acceptor gives up on handshakes beyond its cap and time limit.
TEST(Endpoint, StalledHandshakesAreBoundedAndCancellable) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    // This context is never run: the sockets on it are used with blocking calls only, on the
    // test's own thread.
    asio::io_context io;
    tcp::acceptor mute(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ep = Endpoint::bind(rt.executor(), config(1)).value();
    DialAddress to;
    // An arbitrary id is enough, as the handshake never gets far enough to compare it.
    to.id.bytes.fill(5);
    to.direct = {SocketAddr::v4({127, 0, 0, 1}, mute.local_endpoint().port())};
    auto dial = rt.spawn(ep->connect(to, kAlpn));
    tcp::socket accepted(io);
    // Blocks until the dial's TCP connection is there, so the abort hits a dial that is waiting in
    // its handshake and not one that has yet to start.
    mute.accept(accepted);
    dial.abort();
    // The dialler's socket closes: the mute server reads EOF (after the ClientHello).
    std::vector<char> sink(1 << 16);
    boost::system::error_code ec;
    while (!ec) accepted.read_some(asio::buffer(sink), ec);
    EXPECT_EQ(ec, asio::error::eof);
    ep->close();

    TransportConfig t;
    // With room for two handshakes, the third silent socket pushes one out, and what remains is
    // ended by the 300 ms deadline.
    t.max_handshakes_in_flight = 2;
    t.incoming_handshake_deadline = 300ms;
    auto server = Endpoint::bind(rt.executor(), config(2, t)).value();
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server->bound_port().port);
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 3; ++i) {
        silent.emplace_back(io);
        silent.back().connect(at);
    }
    // Every one of them is dropped: the older ones for newcomers, the last at the deadline.
    for (auto& s : silent) {
        boost::system::error_code e;
        // The blocking read returns only when the server ends the connection or sends something.
        // An end may show as EOF or as a reset; data would leave the error empty and fail the
        // check.
        s.read_some(asio::buffer(sink), e);
        EXPECT_TRUE(e == asio::error::eof || e == asio::error::connection_reset) << e.message();
    }
    server->close();
}

}  // namespace

}  // namespace tests_endpoint_test
