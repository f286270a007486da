/*
 * Drives the keepalive worker on a manual clock that moves only when a test advances it, so the
 * tick times are exact. The worker runs on the runtime's threads while the test thread waits for
 * the clock's next deadline, and only then advances it or reads the counter. The fake check counts
 * its calls and can be slow or fail, which shows how the loop behaves after a late tick, an error
 * and a cancel.
 */
#include "td_desktop/daemon/workers/peer_keepalive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "td_test/eventually.hpp"
#include "td_test/log_lines.hpp"
#include "tdlib/async/runtime.hpp"

namespace workers_peer_keepalive_test {

namespace {

using td_test::eventually;

namespace ka = td_desktop::daemon::workers::peer_keepalive;
namespace setup = td_application::facade::space_setup::facade;
using boost::asio::awaitable;
using namespace std::chrono_literals;

// Counts the checks; the third one takes 40 s of the test's clock.
struct Check final : setup::ReachabilityCheck {
    // Must be set before the third call, which dereferences it to sleep.
    std::shared_ptr<tdlib::async::ManualMonotonicClock> clock;
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    awaitable<std::expected<td_core::ports::ReachabilityReport, td_application::EnsureReachableAllError>>
    ensure_reachable_all() override {
        const int n = ++calls;
        // Sleeping on the same manual clock makes the check itself the next deadline: entered at
        // start + 75s, it ends at start + 115s.
        if (n == 3) co_await clock->sleep(40s);
        // Read after the call is counted, so a failed check still raises `calls`.
        if (fail)
            co_return std::unexpected(td_application::EnsureReachableAllError{
                td_application::EnsureReachableAllError::Kind::ListAddresses, "peer_addr_repo.list: gone"});
        td_core::ports::ReachabilityReport r{2, 1, 1, {}};
        r.errors.emplace_back(td_core::DeviceId("x"), "internal: y");
        co_return r;
    }
};

struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<tdlib::async::ManualMonotonicClock> clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    // Copies `clock`, so it has to be declared after it: members are initialized in declaration
    // order.
    std::shared_ptr<Check> check = [this] {
        auto c = std::make_shared<Check>();
        c->clock = clock;
        return c;
    }();
    tdlib::async::CancellationToken token;

    std::shared_ptr<td_application::facade::app_facade::AppFacade> app(bool with_setup) const {
        return std::make_shared<td_application::facade::app_facade::AppFacade>(
            nullptr, with_setup ? std::make_shared<setup::SpaceSetupFacade>(nullptr, nullptr, nullptr, nullptr, check) : nullptr);
    }
    // Waits until the worker sleeps until `at`.
    bool sleeping_until(tdlib::async::Instant at) const {
        // Polled because the worker arms its sleep on another thread. Advancing the clock before
        // that would shift the deadline the worker then computes.
        return eventually([&] { return clock->next_deadline() == at; });
    }
};

TEST(PeerKeepalive, ChecksEveryIntervalAndTakesOneLateTickAtOnce) {
    Fixture f;
    ka::PeerKeepaliveWorker worker(f.app(true), ka::kKeepaliveInterval, f.clock);
    EXPECT_EQ(worker.name(), "peer-keepalive");
    // Drops earlier log output, so the lines looked for at the end come from this run.
    td_test::log_capture().take();
    const auto start = f.clock->now();
    auto run = f.rt.spawn(worker.start(f.token));
    // No check at the start: the first is one period later.
    ASSERT_TRUE(f.sleeping_until(start + 25s));
    EXPECT_EQ(f.check->calls, 0);

    f.clock->advance(25s);
    ASSERT_TRUE(f.sleeping_until(start + 50s));
    EXPECT_EQ(f.check->calls, 1);

    f.clock->advance(25s);
    ASSERT_TRUE(f.sleeping_until(start + 75s));
    EXPECT_EQ(f.check->calls, 2);
    f.clock->advance(25s);  // the third check lasts 40 s
    // This deadline is the check's own sleep, 75 + 40, and the tick due at start + 100s passes
    // during it.
    ASSERT_TRUE(f.sleeping_until(start + 115s));
    EXPECT_EQ(f.check->calls, 3);
    f.clock->advance(40s);
    // The missed tick is taken at once, once; the next is one period after it.
    const auto late = f.clock->now();
    // With late = start + 115s the next deadline is start + 140s, not the start + 125s of the
    // original grid.
    ASSERT_TRUE(f.sleeping_until(late + 25s));
    EXPECT_EQ(f.check->calls, 4);

    // Set while the worker sleeps, so the fifth check sees it; the deadline that follows shows
    // that an error does not end the loop.
    f.check->fail = true;
    f.clock->advance(25s);
    ASSERT_TRUE(f.sleeping_until(late + 50s));
    EXPECT_EQ(f.check->calls, 5);

    f.token.cancel();
    // The outer value is the join's result, the inner one the worker's: cancelling counts as a
    // normal end.
    ASSERT_TRUE(f.rt.block_on(run.join()).value().has_value());
    EXPECT_TRUE(f.rt.block_on(worker.stop()).has_value());
    const auto log = td_test::take_log_lines();
    for (const char* line : {"INFO td_desktop::daemon::workers::peer_keepalive: peer keepalive started interval_secs=25\n",
                             "WARN td_desktop::daemon::workers::peer_keepalive: peer keepalive tick failed error=failed to "
                             "list peer addresses: peer_addr_repo.list: gone\n",
                             "INFO td_desktop::daemon::workers::peer_keepalive: peer keepalive cancelled\n",
                             "INFO td_desktop::daemon::workers::peer_keepalive: peer keepalive stopped\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// The deadlines still move on by 25 s per tick, which shows the loop runs although the fixture's
// check, never handed to the app, stays at zero calls.
TEST(PeerKeepalive, WithoutTheSpaceSetupFacadeEveryTickIsSkipped) {
    Fixture f;
    ka::PeerKeepaliveWorker worker(f.app(false), ka::kKeepaliveInterval, f.clock);
    const auto start = f.clock->now();
    auto run = f.rt.spawn(worker.start(f.token));
    ASSERT_TRUE(f.sleeping_until(start + 25s));
    f.clock->advance(25s);
    ASSERT_TRUE(f.sleeping_until(start + 50s));
    f.clock->advance(25s);
    ASSERT_TRUE(f.sleeping_until(start + 75s));
    EXPECT_EQ(f.check->calls, 0);
    f.token.cancel();
    EXPECT_TRUE(f.rt.block_on(run.join()).value().has_value());
}

}  // namespace

}  // namespace workers_peer_keepalive_test
