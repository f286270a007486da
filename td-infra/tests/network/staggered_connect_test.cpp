// Staggered connection set-up against a dialer that follows a script per attempt and, when told
// to connect, dials a real peer on loopback that counts the connections it holds open.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td_infra/network/staggered_connect.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/router.hpp"

namespace network_staggered_connect_test {

namespace {

using td_test::eventually;

namespace sc = td_infra::network::staggered_connect;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

// Holder is registered on the peer's router under this name and the tests dial with it, so both
// sides must use the same string.
constexpr const char* kAlpn = "tandrel/presence/0";

// A wait that is cut short comes back as a discarded error value instead of an exception, so the
// caller simply carries on.
awaitable<void> sleep_for(Clock::duration d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Holds every incoming connection until the dialler lets go of it.
struct Holder final : tdlib::p2p::ProtocolHandler {
    // Changed on the runtime's threads and polled from the test's thread, hence atomic.
    std::atomic<int> open{0};
    std::atomic<int> accepted{0};
    std::string debug_name() const override { return "Holder"; }
    awaitable<void> accept(tdlib::p2p::Connection conn) override {
        ++accepted;
        ++open;
        // Staying suspended here keeps `open` equal to the number of connections still alive. A
        // single handle left behind on the dialling side would keep it above 0.
        co_await conn.closed();
        --open;
    }
};

// What one attempt does once its delay is over. The delay is counted from the attempt's own start:
// {Fail, 600 ms} in an attempt started at 500 ms fails at about 1100 ms.
struct Step {
    enum Kind { Connect, Fail, Hang, ConnectThenHang } kind;
    Ms delay{0};
};

// Hands out script steps in the order connect() is called, so index i of the script, of
// `started_at` and of `connections` all belong to attempt i + 1.
class ScriptedDialer final : public sc::Dialer {
public:
    ScriptedDialer(std::shared_ptr<tdlib::p2p::Endpoint> real, std::vector<Step> script)
        : real_(std::move(real)), script_(std::move(script)) {}

    awaitable<std::expected<tdlib::p2p::Connection, std::string>> connect(tdlib::p2p::DialAddress address,
                                                                         std::string alpn) override {
        std::size_t n;
        {
            // Attempts may start on different threads. Taking the index and adding both slots
            // under one lock gives each attempt its own `n` and keeps the two vectors equally
            // long.
            std::lock_guard lk(mu_);
            n = started_at.size();
            started_at.push_back(Clock::now());
            // An empty slot, filled in only if this attempt returns a connection. Without it a
            // failed attempt would shift the indices of later ones.
            connections.emplace_back();
        }
        ++running;
        // The destructor also runs when a suspended frame is destroyed, so `running` comes back to
        // 0 for attempts that are dropped as well as for those that return.
        struct Done {
            std::atomic<int>& r;
            ~Done() { --r; }
        } done{running};
        // at() throws if more attempts are made than the script has steps. The script does not
        // change after construction, so it is read without the lock.
        const auto step = script_.at(n);
        co_await sleep_for(step.delay);
        if (step.kind == Step::Fail) co_return std::unexpected(std::string("refused by script"));
        if (step.kind == Step::Hang) {
            // Far longer than the timeouts the tests set, so a hanging attempt is ended from
            // outside and its "unreachable" is not expected in a result.
            co_await sleep_for(24h);
            co_return std::unexpected(std::string("unreachable"));
        }
        auto c = co_await real_->connect(std::move(address), std::move(alpn));
        if (!c) co_return std::unexpected(c.error().to_string());
        // This connection is deliberately not put into `connections`: a second handle there would
        // keep it open after the frame is gone, and Holder's count would not fall.
        if (step.kind == Step::ConnectThenHang) {
            co_await sleep_for(24h);  // holds only this frame's handle
            co_return std::unexpected(std::string("unreachable"));
        }
        {
            // Another attempt's emplace_back can move the vector's storage, so even writing to
            // this attempt's own slot needs the lock.
            std::lock_guard lk(mu_);
            connections[n] = *c;
        }
        co_return *c;
    }
    std::optional<std::vector<tdlib::p2p::PathInfo>> paths(const tdlib::p2p::EndpointId& id) const override {
        return real_->paths(id);
    }

    // Guards `started_at` and `connections`. The tests take it too when they read them, since
    // abandoned attempts may still be winding down.
    std::mutex mu_;
    std::vector<Clock::time_point> started_at;
    std::vector<tdlib::p2p::Connection> connections;
    std::atomic<int> running{0};

private:
    std::shared_ptr<tdlib::p2p::Endpoint> real_;
    std::vector<Step> script_;
};

// The seed fills the whole secret, so the two ends need different seeds to have different
// identities.
tdlib::p2p::EndpointConfig loopback(std::uint8_t seed) {
    tdlib::p2p::EndpointConfig c;
    c.secret_seed.fill(seed);
    c.bind_ip = "127.0.0.1";
    return c;
}

// Members are built in this order because later ones use earlier ones: the endpoints need the
// runtime, the router needs the peer and the holder. The runtime is destroyed last.
struct Peers {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<tdlib::p2p::Endpoint> dialler = tdlib::p2p::Endpoint::bind(rt.executor(), loopback(1)).value();
    std::shared_ptr<tdlib::p2p::Endpoint> peer = tdlib::p2p::Endpoint::bind(rt.executor(), loopback(2)).value();
    std::shared_ptr<Holder> holder = std::make_shared<Holder>();
    std::shared_ptr<tdlib::p2p::Router> router = tdlib::p2p::RouterBuilder(peer).accept(kAlpn, holder).spawn(rt.executor());

    td_infra::network::PeerDialAddress target() const {
        td_infra::network::PeerDialAddress a;
        a.id.bytes = peer->id().bytes;
        // The port is read back from the bound socket, and this single loopback address is the
        // only way to the peer that the target offers.
        a.addrs.insert(td_infra::network::SocketAddress::v4({127, 0, 0, 1}, peer->bound_port().port));
        return a;
    }
    ~Peers() {
        // The destructor's body runs before any member is destroyed, so the runtime is still there
        // to drive the shutdown.
        rt.block_on(router->shutdown());
        dialler->close();
    }
};

// Picks out the line logged when an attempt after the first wins: one is expected then, none when
// the first wins or the call fails.
std::vector<td_test::CapturedEvent> staggered_lines(const std::vector<td_test::CapturedEvent>& events) {
    std::vector<td_test::CapturedEvent> out;
    for (const auto& e : events)
        if (e.message == "connection succeeded on staggered retry") out.push_back(e);
    return out;
}

// The schedule at a tenth of its real length.
constexpr sc::StaggeredSchedule kScaled{{Ms(0), Ms(200), Ms(500)}, Ms(1000)};
// Attempt 2 would connect at 200 + 900 = 1100 ms and attempt 3 at 500 + 900 = 1400 ms at the
// earliest, yet each pause is still shorter than the 1000 ms timeout.
constexpr Ms kLate{900};

struct Case {
    const char* name;
    std::vector<Step> script;
    int winner;  // 1-based attempt whose connection is returned; 0: the call fails
    std::string error;
    // The winner's offset plus its delay, 200 + 50 = 250 ms, or the end of the last failure, 500 +
    // 1000 = 1500 ms. Only a lower bound is checked, as a loaded machine may be slower.
    Ms earliest;  // the call returns no sooner
};

// Timeouts run from each attempt's own start. In the mixed row attempt 2 fails at 200 ms, attempt
// 1 times out at 1000 ms and attempt 3, started at 500 ms, fails at 1100 ms, which gives the order
// 2, 1, 3 in the error.
TEST(StaggeredConnect, ScheduleWinnerAndFailuresInCompletionOrder) {
    auto& cap = td_test::log_capture();
    const std::vector<Case> cases = {
        // Attempts that must lose would connect too, but only after a pause: on a loaded machine a
        // connect over loopback can outlast the next offset, and the later attempt must not win then.
        {"first attempt connects", {{Step::Connect}, {Step::Connect, kLate}, {Step::Connect, kLate}}, 1, "", Ms(0)},
        {"first hangs, second connects", {{Step::Hang}, {Step::Connect, Ms(50)}, {Step::Connect, kLate}}, 2, "", Ms(250)},
        {"quick failure does not bring the second forward", {{Step::Fail}, {Step::Connect}, {Step::Connect, kLate}}, 2, "", Ms(200)},
        {"every attempt times out",
         {{Step::Hang}, {Step::Hang}, {Step::Hang}},
         0,
         "attempt 1: timed out after 1000ms; attempt 2: timed out after 1000ms; attempt 3: timed out after 1000ms",
         Ms(1500)},
        {"mixed failures in completion order",
         {{Step::Hang}, {Step::Fail}, {Step::Fail, Ms(600)}},
         0,
         "attempt 2: refused by script; attempt 1: timed out after 1000ms; attempt 3: refused by script",
         Ms(1100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets fresh endpoints, so no connection or late attempt of one row can reach the
        // next.
        Peers p;
        auto dialer = std::make_shared<ScriptedDialer>(p.dialler, c.script);
        // Throws away what set-up logged, so that the lines counted below come from this call.
        cap.take();
        const auto start = Clock::now();
        auto r = p.rt.block_on(sc::connect_with_staggered_retry(dialer, p.target(), kAlpn, "presence", kScaled));
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, c.earliest);
        auto lines = staggered_lines(cap.take());
        if (c.winner == 0) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->alpn(), kAlpn);
        {
            std::lock_guard lk(dialer->mu_);
            EXPECT_TRUE(*r == dialer->connections.at(c.winner - 1));
        }
        if (c.winner == 1) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].field("attempt"), std::to_string(c.winner));
            EXPECT_EQ(lines[0].field("purpose"), "presence");
        }
        // Attempts still sleeping or dialling are gone once the call returns, and later ones never
        // dial. Each attempt waits for its offset; on a slow machine the first connection may take
        // longer than the next offset, so more than the winner may have started before the return.
        EXPECT_TRUE(eventually([&] { return dialer->running.load() == 0; }));
        // Waits until 50 ms past the third offset, when a surviving attempt would have shown
        // itself. After a call of 250 ms that is 500 - 250 + 50 = 300 ms; a negative result
        // returns at once.
        std::this_thread::sleep_for(kScaled.start_offsets[2] - std::chrono::duration_cast<Ms>(elapsed) + 50ms);
        std::lock_guard lk(dialer->mu_);
        // An attempt abandoned in its wait neither dials nor says it started.
        for (const auto& e : cap.take()) {
            if (e.message != "connect attempt started") continue;
            const auto n = std::stoul(e.field("attempt"));
            // The attempt field counts from 1. After a return at 250 ms, late lines from attempts
            // 1 and 2 are allowed, but one from attempt 3, due at 500 ms, fails the test.
            EXPECT_LE(kScaled.start_offsets.at(n - 1), elapsed) << "attempt " << n << " started after the return";
        }
        EXPECT_GE(dialer->started_at.size(), static_cast<std::size_t>(c.winner));
        for (std::size_t i = 0; i < dialer->started_at.size(); ++i) {
            EXPECT_GE(dialer->started_at[i] - start, kScaled.start_offsets[i]) << "attempt " << i + 1;
            EXPECT_LE(dialer->started_at[i], start + elapsed) << "attempt " << i + 1 << " started after the return";
        }
    }
}

// Uses the real endpoint dialer instead of a script, so the logged path is that of an actual
// connection.
TEST(StaggeredConnect, PathSelectedLineNamesThePeerAndTheLivePath) {
    auto& cap = td_test::log_capture();
    Peers p;
    cap.take();
    auto r = p.rt.block_on(sc::connect_with_staggered_retry(sc::endpoint_dialer(p.dialler), p.target(), kAlpn,
                                                            "clipboard", kScaled));
    ASSERT_TRUE(r.has_value()) << r.error();
    auto line = cap.find("connection path selected");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field("purpose"), "clipboard");
    EXPECT_EQ(line->field("attempt"), "1");
    EXPECT_EQ(line->field("peer"), p.peer->id().short_hex());
    EXPECT_EQ(line->field("conn_type"), "127.0.0.1:" + std::to_string(p.peer->bound_port().port));

    using tdlib::p2p::PathInfo;
    const auto a = *tdlib::p2p::SocketAddr::parse("10.0.0.1:5");
    const auto b = *tdlib::p2p::SocketAddr::parse("[::1]:6");
    // No answer about paths and an answer without an active path get different labels. Active
    // paths are joined by commas in the given order, and inactive ones are left out, so `b`
    // appears once.
    EXPECT_EQ(sc::connection_type_label(std::nullopt), "unavailable");
    EXPECT_EQ(sc::connection_type_label(std::vector<PathInfo>{}), "no_active_paths");
    EXPECT_EQ(sc::connection_type_label(std::vector<PathInfo>{{a, false}}), "no_active_paths");
    EXPECT_EQ(sc::connection_type_label(std::vector<PathInfo>{{a, true}, {b, false}, {b, true}}), "10.0.0.1:5,[::1]:6");
}

TEST(StaggeredConnect, DroppedCallLeavesNoAttemptRunningAndNoConnectionOpen) {
    Peers p;
    // Each attempt connects and then holds on to its connection without returning it.
    auto dialer = std::make_shared<ScriptedDialer>(
        p.dialler, std::vector<Step>{{Step::ConnectThenHang}, {Step::ConnectThenHang}, {Step::ConnectThenHang}});
    // The offsets bring up all three attempts within 40 ms, and the 60 s timeout keeps them
    // hanging, so it is the abort that ends them.
    auto call = p.rt.spawn(sc::connect_with_staggered_retry(dialer, p.target(), kAlpn, "presence",
                                                            {{Ms(0), Ms(20), Ms(40)}, Ms(60000)}));
    // All three must be open before the abort, or the checks for 0 below could pass without any
    // connection having been made.
    ASSERT_TRUE(eventually([&] { return p.holder->open.load() == 3; }));
    call.abort();
    EXPECT_TRUE(eventually([&] { return dialer->running.load() == 0; }));
    // Waited for separately from `running`, because the peer learns of the close only after the
    // dialling side has let go.
    EXPECT_TRUE(eventually([&] { return p.holder->open.load() == 0; })) << p.holder->open.load();
    auto joined = p.rt.block_on(call.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
}

// Passes no schedule, so the default applies. Exactly two starts show that the second attempt won
// before the third was due.
TEST(StaggeredConnect, RealScheduleSecondAttemptAfterTwoSeconds) {
    Peers p;
    auto dialer = std::make_shared<ScriptedDialer>(p.dialler, std::vector<Step>{{Step::Hang}, {Step::Connect}, {Step::Connect}});
    const auto start = Clock::now();
    auto r = p.rt.block_on(sc::connect_with_staggered_retry(dialer, p.target(), kAlpn, "presence"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_GE(Clock::now() - start, 2s);
    std::lock_guard lk(dialer->mu_);
    EXPECT_TRUE(*r == dialer->connections.at(1));
    EXPECT_EQ(dialer->started_at.size(), 2u);
}

}  // namespace

}  // namespace network_staggered_connect_test
