/*
 * Runs a router on one endpoint of a pair and queries it from the other, checking that the
 * negotiated protocol picks the handler. Each handler replies with the connection's ALPN and the
 * request bytes, while its counters show how often it was entered and shut down. Routing is
 * checked first, because shutdown ends new connections for good in this test.
 */
#include <atomic>

#include "p2p_fixture.hpp"
#include "tdlib/p2p/router.hpp"

namespace tests_router_test {

using namespace p2p_test;
using namespace tdlib::p2p;
using asio::awaitable;

namespace {

// Answers each bidirectional stream with its ALPN and the bytes it read.
class TagHandler : public ProtocolHandler {
public:
    std::string debug_name() const override { return "TagHandler"; }
    awaitable<void> accept(Connection conn) override {
        // Counted before any stream work, so once a client has its reply the count already
        // includes that connection.
        ++accepted;
        auto st = co_await conn.accept_bi();
        if (!st) co_return;
        auto body = co_await st->second.read_to_end(1024);
        std::string reply = conn.alpn() + ":" + std::string(body->begin(), body->end());
        (void)co_await st->first.write_all({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});
        st->first.finish();
        (void)co_await conn.closed();
    }
    awaitable<void> shutdown() override {
        ++shut;
        co_return;
    }
    std::atomic<int> accepted{0}, shut{0};
};

TEST(Router, RoutesByAlpnAndShutsDown) {
    Pair p;
    auto one = std::make_shared<TagHandler>();
    auto two = std::make_shared<TagHandler>();
    auto router = RouterBuilder(p.b).accept("proto/b", two).accept("proto/a", one).spawn(p.rt.executor());
    // Registered as b then a, yet expected as a then b: the list does not follow registration
    // order.
    EXPECT_EQ(p.b->alpns(), (std::vector<std::string>{"proto/a", "proto/b"}));

    auto ask = [&](std::string alpn) {
        return p.rt.block_on([&]() -> awaitable<std::string> {
            auto to = p.b->dial_address();
            auto c = co_await p.a->connect(std::move(to), alpn);

            if (!c) co_return "error: " + c.error().to_string();
            auto st = (co_await c->open_bi()).value();
            const std::string msg = "hi";
            (void)co_await st.first.write_all({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
            // Ends the request: the handler's read_to_end waits for the end of the stream, so
            // without this neither side would progress.
            st.first.finish();
            auto back = co_await st.second.read_to_end(1024);
            co_return std::string(back->begin(), back->end());
        }());
    };
    EXPECT_EQ(ask("proto/a"), "proto/a:hi");
    EXPECT_EQ(ask("proto/b"), "proto/b:hi");
    EXPECT_EQ(ask(kAlpn), "error: peer does not accept the protocol \"" + kAlpn + "\"");
    // Still 1 each after three calls, so the refused protocol reached neither handler.
    EXPECT_EQ(one->accepted.load(), 1);
    EXPECT_EQ(two->accepted.load(), 1);

    p.rt.block_on(router->shutdown());
    // A repeated shutdown must return without calling the handlers' shutdown again.
    p.rt.block_on(router->shutdown());
    EXPECT_EQ(one->shut.load(), 1);
    EXPECT_EQ(two->shut.load(), 1);
    EXPECT_TRUE(router->is_shut_down());
    auto after = p.rt.block_on(p.a->connect(p.b->dial_address(), "proto/a"));
    EXPECT_FALSE(after.has_value());
}

}  // namespace

}  // namespace tests_router_test
