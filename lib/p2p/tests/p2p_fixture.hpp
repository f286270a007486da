/*
 * Gives tests a running pair of endpoints and the coroutines that pass bytes between them. Pair
 * owns the runtime and both endpoints, and its connect() yields the two ends of one connection.
 * echo_first_stream serves one side of a round trip while echo_once drives the other, so the
 * serving side has to be running for echo_once to succeed. Both sides agree on kAlpn, which
 * config() offers and the dialling code asks for.
 */
#pragma once
// Two endpoints on 127.0.0.1 with ephemeral ports, on one runtime.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/endpoint.hpp"

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_ERR(x)                               \
    if ((x).has_value()) {                             \
        ADD_FAILURE() << #x " succeeded unexpectedly"; \
        co_return;                                     \
    }

namespace p2p_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline const std::string kAlpn = "test/echo/1";

// The whole secret seed is one repeated byte, so the same seed_byte gives the same identity again.
inline tdlib::p2p::EndpointConfig config(std::uint8_t seed_byte, tdlib::p2p::TransportConfig t = {}) {
    tdlib::p2p::EndpointConfig c;
    c.secret_seed.fill(seed_byte);
    c.bind_ip = "127.0.0.1";
    c.transport = t;
    c.alpns = {kAlpn};
    return c;
}

// Serving side of a one-stream echo: the connection's first bidirectional stream is sent back,
// then the connection is held until it closes.
inline asio::awaitable<void> echo_first_stream(tdlib::p2p::Connection conn) {
    auto st = co_await conn.accept_bi();
    if (!st) co_return;
    auto body = co_await st->second.read_to_end(1024);
    if (body) (void)co_await st->first.write_all(*body);
    (void)st->first.finish();
    (void)co_await conn.closed();
}

// A round trip through echo_first_stream: connect, a byte out and back.
inline asio::awaitable<bool> echo_once(std::shared_ptr<tdlib::p2p::Endpoint> client, tdlib::p2p::DialAddress to) {
    auto conn = co_await client->connect(to, kAlpn);
    if (!conn) co_return false;
    auto st = co_await conn->open_bi();
    if (!st) co_return false;
    const std::vector<std::uint8_t> one{42};
    // The echo side reads to the end of the stream before it answers, so without finish() the read
    // below would be left waiting.
    if (!co_await st->first.write_all(one) || !st->first.finish()) co_return false;
    auto back = co_await st->second.read_to_end(16);
    conn->close(0, {});
    co_return back && *back == one;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct Pair {
    explicit Pair(tdlib::p2p::TransportConfig t = {}, tdlib::p2p::TransportConfig t_b = {}) {
        a = tdlib::p2p::Endpoint::bind(rt.executor(), config(1, t)).value();
        b = tdlib::p2p::Endpoint::bind(rt.executor(), config(2, t_b)).value();
    }
    ~Pair() {
        a->close();
        b->close();
    }

    // a dials b; b accepts. Both ends of the one connection.
    std::pair<tdlib::p2p::Connection, tdlib::p2p::Connection> connect() {
        return rt.block_on([this]() -> asio::awaitable<std::pair<tdlib::p2p::Connection, tdlib::p2p::Connection>> {
            auto to = b->dial_address();
            auto c = co_await a->connect(std::move(to), kAlpn);

            EXPECT_TRUE(c.has_value()) << c.error().to_string();
            auto in = co_await b->accept();
            EXPECT_TRUE(in.has_value());
            co_return std::pair{c.value(), *in};
        }());
    }

    // Declared before the endpoints bound on its executor: members are destroyed in reverse order,
    // so the runtime outlives both.
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<tdlib::p2p::Endpoint> a, b;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt = 0) {
    std::vector<std::uint8_t> v(n);
    // The i >> 11 term adds one per 2048 bytes, so that later blocks differ from earlier ones.
    // With salt 0, bytes 0 and 256 are both 0, but byte 2048 is 1.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + salt + (i >> 11));
    return v;
}

}  // namespace p2p_test
