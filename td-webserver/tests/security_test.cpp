/*
 * Exercises a limiter of 100 checks per key in any 60 seconds, the process-id whitelist and secret
 * beside it, the middleware that turns a refusal into a 429, and the background cleanup task.
 * Limiter time comes from a manual clock, so a test crosses a minute with advance() instead of
 * sleeping. In the middleware test the test holds the same SecurityState as the served handler and
 * reads the limiter's counts directly after the HTTP answers. The cleanup task runs on a runtime
 * thread, so its effects are polled for in real time.
 */
#include <gtest/gtest.h>

#include "security/middleware.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_webserver/security/state.hpp"

namespace tests_security_test {

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using td_test::http::Client;
using td_test::http::Served;
using td_webserver::security::RateLimiter;
using td_webserver::security::SecurityState;
using td_webserver::security::middleware::ClientId;

TEST(RateLimiter, SlidingWindowOnAManualClock) {
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    RateLimiter rl(clock);
    // Passes with i from 0 to 99 fill the budget at a single instant, so the next call is the
    // 101st and is refused.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(rl.check("a")) << i;
    EXPECT_FALSE(rl.check("a"));
    EXPECT_TRUE(rl.check("b"));  // keys are independent
    clock->advance(30s);
    EXPECT_FALSE(rl.check("a"));  // refusals are not recorded and do not prolong the block
    clock->advance(30s);  // exactly 60 s since the 100 instants: they no longer count
    EXPECT_TRUE(rl.check("a"));

    // One instant at t, the rest a nanosecond later: at t + 60 s only the first has left.
    RateLimiter edge(clock);
    ASSERT_TRUE(edge.check("k"));
    clock->advance(1ns);
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(edge.check("k"));
    // The clock now stands at exactly t + 60 s. The first instant is 60 s old and drops out, while
    // the 99 others are a nanosecond younger and still count. 99 + 1 fits the budget, and one more
    // does not.
    clock->advance(60s - 1ns);
    EXPECT_TRUE(edge.check("k"));
    EXPECT_FALSE(edge.check("k"));

    // Cleanup keeps keys with empty lists, whose next check passes.
    clock->advance(61s);
    edge.cleanup();
    // Must come before the next check, which would record an instant of its own and hide whether
    // cleanup kept the key.
    EXPECT_TRUE(edge.has_key("k"));
    EXPECT_EQ(edge.recorded("k"), 0u);
    EXPECT_TRUE(edge.check("k"));
}

TEST(SecurityState, PidWhitelistOnlyGrows) {
    auto st = SecurityState::create().value();
    EXPECT_FALSE(st->is_pid_allowed(4242));
    st->allow_pid(4242);
    // Allowing the same pid twice must be harmless.
    st->allow_pid(4242);
    EXPECT_TRUE(st->is_pid_allowed(4242));
    EXPECT_NE(st->session_secret(), SecurityState::create().value()->session_secret());
}

TEST(RateLimitMiddleware, RefusesOverBudgetWithTheFixedBody) {
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    // The clock is not advanced in this test, so no recorded request expires, however long the
    // HTTP round trips take.
    auto security = std::make_shared<SecurityState>(SecurityState::Secret{}, std::make_shared<RateLimiter>(clock));
    auto state = td_webserver::api::DaemonApiState::create("t", nullptr, security);
    std::atomic<int> reached{0};
    tdlib::http::Router r;
    r.route("GET", "/work", [&](tdlib::http::Request&) -> awaitable<tdlib::http::Response> {
        ++reached;
        co_return tdlib::http::text_response(200, "done");
    });
    r.layer(td_webserver::security::middleware::rate_limit_middleware(state));
    // Stands in for authentication: attaches the client named by a header.
    r.layer([](tdlib::http::Request& req, const tdlib::http::Handler& next) -> awaitable<tdlib::http::Response> {
        // Without the header no client is attached and the request still goes on, which is how the
        // last two requests end up under "unknown". The header must hold a number, as std::stoul
        // throws otherwise.
        if (auto pid = req.headers.get("x-pid")) req.set_extension(ClientId::from_pid(std::stoul(std::string(*pid))));
        co_return co_await next(req);
    });
    Served s(std::move(r).into_handler());
    Client c(s.port);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.send("GET", "/work", "", {{"x-pid", "4711"}}).result_int(), 200u);
    auto refused = c.send("GET", "/work", "", {{"x-pid", "4711"}});
    EXPECT_EQ(refused.result_int(), 429u);
    EXPECT_EQ(refused.body(), R"({"error":"rate_limit_exceeded","retry_after_secs":60})");
    EXPECT_EQ(refused["Content-Type"], "application/json");
    EXPECT_FALSE(refused.count("retry-after"));
    // 101 requests were sent, but the refused one stopped in the middleware, and it was not
    // recorded either.
    EXPECT_EQ(reached, 100);
    EXPECT_EQ(security->rate_limiter()->recorded("4711"), 100u);
    // Requests without a client share one bucket.
    EXPECT_EQ(c.send("GET", "/work").result_int(), 200u);
    EXPECT_EQ(c.send("GET", "/work").result_int(), 200u);
    EXPECT_EQ(security->rate_limiter()->recorded("unknown"), 2u);
    EXPECT_EQ(ClientId::from_pid(4711).value, "4711");
}

TEST(RateLimiterCleanup, PrunesAtOnceThenEachPeriodAndEndsOnCancellation) {
    auto& logs = td_test::log_capture();
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    auto security = std::make_shared<SecurityState>(SecurityState::Secret{}, std::make_shared<RateLimiter>(clock));
    auto& rl = *security->rate_limiter();
    ASSERT_TRUE(rl.check("old"));
    // Makes "old" 61 s old before the task exists, so that its first tick already has something to
    // prune.
    clock->advance(61s);
    tdlib::async::Runtime rt{tdlib::async::Runtime::Options{.worker_threads = 1}};
    tdlib::async::CancellationToken stop;
    // Polls about once a millisecond, up to 2000 times, then evaluates the condition once more and
    // returns that result.
    auto wait_until = [](auto pred) {
        for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
        return pred();
    };
    auto task = td_webserver::security::spawn_rate_limiter_cleanup(rt.executor(), security, stop, 10s, clock);
    EXPECT_TRUE(wait_until([&] { return rl.recorded("old") == 0; }));  // the first tick is immediate
    // A pending deadline shows that the task has gone to sleep on the clock. Advancing before that
    // could let it compute its deadline from the later time and miss the tick expected below.
    EXPECT_TRUE(wait_until([&] { return clock->next_deadline().has_value(); }));
    ASSERT_TRUE(rl.check("next"));
    // One step does two things: it passes the 10 s period, which wakes the task, and it carries
    // "next" beyond the 60 s window.
    clock->advance(61s);
    EXPECT_TRUE(wait_until([&] { return rl.recorded("next") == 0; }));
    EXPECT_TRUE(rl.has_key("old"));

    (void)logs.take();
    stop.cancel();
    // Joining before the logs are read ensures that the shutdown line has been written.
    rt.block_on(task.join()).value();
    int lines = 0;
    for (auto& e : logs.take())
        if (e.message == "rate limiter cleanup task shutting down") {
            ++lines;
            EXPECT_EQ(e.level, tdlib::log::Level::Debug);
            EXPECT_EQ(e.target, "td_webserver::security");
        }
    EXPECT_EQ(lines, 1);
}

}  // namespace

}  // namespace tests_security_test
