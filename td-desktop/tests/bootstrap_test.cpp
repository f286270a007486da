#include "td_desktop/daemon/bootstrap.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td_test/temp_dir.hpp"

namespace tests_bootstrap_test {

using namespace std::chrono_literals;
using td_desktop::daemon::AppPaths;
using td_desktop::daemon::DaemonDependencies;
using td_desktop::daemon::DaemonWorker;
using td_desktop::daemon::WorkerError;

namespace {

// Whether a task still ran once the dependencies were being released.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    bool ran_after = false;
};

// Held by the dependencies alone. Its release waits a while for a task that is still running to
// show itself, so that one left running is seen every time, not by chance.
struct ReleasedLast {
    std::shared_ptr<Seen> seen;
    ~ReleasedLast() {
        std::unique_lock lk(seen->mu);
        seen->released = true;
        seen->cv.wait_for(lk, 2s, [&] { return seen->ran_after; });
    }
};

// Ticks until its runtime stops, as a timer, a watchdog or a background task of the daemon does.
boost::asio::awaitable<void> ticking(std::shared_ptr<Seen> seen) {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    for (;;) {
        tick.expires_after(1ms);
        co_await tick.async_wait(boost::asio::use_awaitable);
        std::lock_guard lk(seen->mu);
        if (seen->released) {
            seen->ran_after = true;
            seen->cv.notify_all();
        }
    }
}

// Ends at once, which stops the daemon.
class EndsAtOnce final : public DaemonWorker {
public:
    std::string name() const override { return "ends-at-once"; }
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken) override {
        co_return std::expected<void, WorkerError>{};
    }
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override {
        co_return std::expected<void, WorkerError>{};
    }
};

}  // namespace

// Once the run loop has returned, no task of the daemon runs while what it uses is released.
TEST(RunDaemon, NoTaskRunsOnceTheDependenciesAreReleased) {
    td_test::TempDir dir;
    const auto paths = AppPaths::from_dirs(dir / "data", dir / "cache");
    auto seen = std::make_shared<Seen>();
    td_desktop::daemon::DaemonHooks hooks{
        .resolve_paths = [&]() -> std::expected<AppPaths, tdlib::error::Error> { return paths; },
        .init_dependencies = [&]() -> boost::asio::awaitable<std::expected<DaemonDependencies, tdlib::error::Error>> {
            DaemonDependencies deps;
            deps.paths = paths;
            deps.immediate_workers = {std::make_shared<EndsAtOnce>()};
            deps.api_server = td_desktop::daemon::idle_api_server;
            deps.start_background_tasks = [seen](std::shared_ptr<td_desktop::daemon::TaskRegistry>) { return ticking(seen); };
            deps.keep_alive = std::make_shared<ReleasedLast>(seen);
            co_return deps;
        },
        .clipboard_integration_mode = nullptr,
    };
    const auto result = td_desktop::daemon::run_daemon(td_desktop::daemon::DaemonRunMode::Standalone, hooks);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    std::lock_guard lk(seen->mu);
    EXPECT_TRUE(seen->released);
    EXPECT_FALSE(seen->ran_after) << "a task ran on while the dependencies were released";
}

}  // namespace tests_bootstrap_test
