#include "td_desktop/daemon/task_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "td_test/eventually.hpp"
#include "tdlib/async/runtime.hpp"

namespace tests_task_registry_test {

namespace {

using td_desktop::daemon::TaskRegistry;
using namespace std::chrono_literals;

using td_test::eventually;

// A task that holds `alive` until it ends, however it ends.
TaskRegistry::Task holding(std::shared_ptr<int> alive, std::atomic<int>* finished) {
    return [alive, finished](tdlib::async::CancellationToken token) -> boost::asio::awaitable<void> {
        auto held = alive;
        co_await token.cancelled();
        ++*finished;
    };
}

TEST(TaskRegistry, TasksRunOnTheirOwnTokenAndEndWhenTheRegistryIsReleased) {
    tdlib::async::Runtime rt;
    auto registry = std::make_shared<TaskRegistry>(rt.executor());
    auto alive = std::make_shared<int>(0);
    std::atomic<int> finished{0};
    rt.block_on(registry->spawn("first", holding(alive, &finished)));
    rt.block_on(registry->spawn("second", holding(alive, &finished)));
    ASSERT_TRUE(eventually([&] { return alive.use_count() > 2; }));

    // Cancelling the registry's token ends the tasks normally.
    registry->token().cancel();
    EXPECT_TRUE(eventually([&] { return finished == 2; }));

    // A task still running when the registry goes is aborted, without reaching its end.
    auto late = std::make_shared<TaskRegistry>(rt.executor());
    auto late_alive = std::make_shared<int>(0);
    std::atomic<int> late_finished{0};
    rt.block_on(late->spawn("late", holding(late_alive, &late_finished)));
    ASSERT_TRUE(eventually([&] { return late_alive.use_count() > 1; }));
    late.reset();
    EXPECT_TRUE(eventually([&] { return late_alive.use_count() == 1; }));
    EXPECT_EQ(late_finished, 0);
}

}  // namespace

}  // namespace tests_task_registry_test
