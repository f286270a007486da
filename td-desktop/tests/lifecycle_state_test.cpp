/*
 * Checks that the in-memory lifecycle state begins at Idle, returns whatever was set last, and
 * that its values have readable names. One coroutine does each write and reads the state back
 * after it, so the collected list shows every step in order.
 */
#include "td_desktop/daemon/lifecycle_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tests_lifecycle_state_test {

using td_core::LifecycleState;

TEST(LifecycleState, StartsIdleAndKeepsTheLastValueSet) {
    boost::asio::io_context io;
    td_desktop::daemon::InMemoryLifecycleState state;
    auto body = [&]() -> boost::asio::awaitable<std::vector<LifecycleState>> {
        std::vector<LifecycleState> seen;
        seen.push_back(co_await state.get_state());
        // Pending is set twice in a row: setting the value already held must succeed and leave it
        // unchanged.
        for (auto s : {LifecycleState::Pending, LifecycleState::Pending, LifecycleState::Ready, LifecycleState::NetworkFailed}) {
            auto r = co_await state.set_state(s);
            EXPECT_TRUE(r.has_value());
            seen.push_back(co_await state.get_state());
        }
        co_return seen;
    };
    auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
    // The coroutine runs only inside this call, so calling `fut.get()` first would block forever.
    io.run();
    EXPECT_EQ(fut.get(), (std::vector<LifecycleState>{LifecycleState::Idle, LifecycleState::Pending, LifecycleState::Pending,
                                                      LifecycleState::Ready, LifecycleState::NetworkFailed}));
    EXPECT_STREQ(td_core::to_string(LifecycleState::NetworkFailed), "NetworkFailed");
    EXPECT_STREQ(td_core::to_string(LifecycleState::Idle), "Idle");
}

}  // namespace tests_lifecycle_state_test
