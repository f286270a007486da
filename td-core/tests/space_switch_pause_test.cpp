// The pause a space switch puts on captures and inbound applies: no pass while it is closed, and
// a switch that goes on only once the passes handed out before it are back.
#include <gtest/gtest.h>

#include <atomic>

#include "td_core/space_switch_pause.hpp"
#include "td_test/eventually.hpp"
#include "tdlib/async/notify.hpp"
#include "tdlib/async/runtime.hpp"

namespace tests_space_switch_pause_test {

namespace {

using td_core::SpaceSwitchPause;

struct Switch {
    std::shared_ptr<SpaceSwitchPause> pause;
    std::atomic<bool> closed{false};
    tdlib::async::Notify done;

    // Closes the pause, says so once it is closed, and holds it until `done`.
    boost::asio::awaitable<void> run() {
        auto closing = SpaceSwitchPause::close(pause);
        const auto hold = co_await std::move(closing);
        closed = true;
        co_await done.notified();
    }
};

TEST(SpaceSwitchPause, ASwitchWaitsForThePassesHandedOutBeforeIt) {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    auto pause = std::make_shared<SpaceSwitchPause>();
    auto capture = SpaceSwitchPause::enter(pause);
    auto apply = SpaceSwitchPause::enter(pause);
    ASSERT_TRUE(capture && apply);

    Switch s{pause};
    auto running = rt.spawn(s.run());
    ASSERT_TRUE(td_test::eventually([&] { return pause->paused(); }));
    EXPECT_FALSE(SpaceSwitchPause::enter(pause)) << "no new operation starts once the switch has begun";
    capture.reset();
    EXPECT_FALSE(s.closed) << "one operation is still storing";
    apply.reset();
    ASSERT_TRUE(td_test::eventually([&] { return s.closed.load(); }));
    EXPECT_FALSE(SpaceSwitchPause::enter(pause));

    s.done.notify_one();
    ASSERT_TRUE(rt.block_on(running.join()).has_value());
    EXPECT_FALSE(pause->paused());
    EXPECT_TRUE(SpaceSwitchPause::enter(pause));
}

TEST(SpaceSwitchPause, ASwitchAbortedWhileWaitingOpensThePauseAgain) {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    auto pause = std::make_shared<SpaceSwitchPause>();
    auto capture = SpaceSwitchPause::enter(pause);
    Switch s{pause};
    auto running = rt.spawn(s.run());
    ASSERT_TRUE(td_test::eventually([&] { return pause->paused(); }));
    running.abort();
    (void)rt.block_on(running.join());
    EXPECT_FALSE(s.closed);
    EXPECT_FALSE(pause->paused());
    EXPECT_TRUE(SpaceSwitchPause::enter(pause));
    capture.reset();

    // Without a pause nothing is ever held back.
    EXPECT_TRUE(SpaceSwitchPause::enter(nullptr));
    Switch none{nullptr};
    auto unpaused = rt.spawn(none.run());
    ASSERT_TRUE(td_test::eventually([&] { return none.closed.load(); }));
    none.done.notify_one();
    EXPECT_TRUE(rt.block_on(unpaused.join()).has_value());
}

}  // namespace

}  // namespace tests_space_switch_pause_test
