#include "td_desktop/daemon/bootstrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td_test/log_lines.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/log/log.hpp"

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

// Logs every millisecond until its runtime stops, as the timers and watchdogs of the daemon do.
boost::asio::awaitable<void> logging_ticks() {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    for (;;) {
        tick.expires_after(1ms);
        co_await tick.async_wait(boost::asio::use_awaitable);
        TD_DEBUG("tests::bootstrap", "tick");
    }
}

// A peer node whose shutdown takes a while and says that it closed.
class ClosingNode final : public td_desktop::daemon::PeerRouter {
public:
    boost::asio::awaitable<std::expected<void, std::string>> shutdown() override {
        boost::asio::steady_timer closing(co_await boost::asio::this_coro::executor);
        closing.expires_after(20ms);
        co_await closing.async_wait(boost::asio::use_awaitable);
        TD_INFO("tests::bootstrap", "peer node closed");
        co_return std::expected<void, std::string>{};
    }
};

class NodeSlot final : public td_desktop::daemon::PeerRouterSlot {
public:
    std::shared_ptr<td_desktop::daemon::PeerRouter> take() override { return std::exchange(node_, nullptr); }

private:
    std::shared_ptr<td_desktop::daemon::PeerRouter> node_ = std::make_shared<ClosingNode>();
};

// Runs a daemon on a fresh profile in `dir` with one worker that ends at once, which stops it, and
// with what `add` puts into its dependencies.
std::expected<void, tdlib::error::Error> run_until_it_stops(const td_test::TempDir& dir,
                                                           std::function<void(DaemonDependencies&)> add) {
    const auto paths = AppPaths::from_dirs(dir / "data", dir / "cache");
    td_desktop::daemon::DaemonHooks hooks{
        .resolve_paths = [&]() -> std::expected<AppPaths, tdlib::error::Error> { return paths; },
        .init_dependencies = [&]() -> boost::asio::awaitable<std::expected<DaemonDependencies, tdlib::error::Error>> {
            DaemonDependencies deps;
            deps.paths = paths;
            deps.immediate_workers = {std::make_shared<EndsAtOnce>()};
            deps.api_server = td_desktop::daemon::idle_api_server;
            add(deps);
            co_return deps;
        },
        .clipboard_integration_mode = nullptr,
    };
    return td_desktop::daemon::run_daemon(td_desktop::daemon::DaemonRunMode::Standalone, hooks);
}

}  // namespace

// "tandrel-daemon stopped" is the last line the daemon logs: the peer node has closed and no task
// runs any more. The pid file goes after it.
TEST(RunDaemon, TheStopIsLoggedLastOnceThePeerNodeAndEveryTaskHaveEnded) {
    td_test::TempDir dir;
    td_test::log_capture().take();
    const auto result = run_until_it_stops(dir, [](DaemonDependencies& deps) {
        deps.start_background_tasks = [](std::shared_ptr<td_desktop::daemon::TaskRegistry>) { return logging_ticks(); };
        deps.router_slot = std::make_shared<NodeSlot>();
    });
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    std::vector<std::string> lines;
    for (const auto& e : td_test::log_capture().take()) lines.push_back(e.message);
    ASSERT_FALSE(lines.empty());
    std::string shown;  // the end of the log, for a failure
    for (auto i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) shown += lines[i] + "\n";
    EXPECT_EQ(lines.back(), "tandrel-daemon stopped") << shown;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "tandrel-daemon stopped"), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "peer node closed"), lines.end());
    const auto data_root = AppPaths::from_dirs(dir / "data", dir / "cache").app_data_root;
    EXPECT_FALSE(std::filesystem::exists(AppPaths::daemon_pid_path(data_root)));
}

// Once the run loop has returned, no task of the daemon runs while what it uses is released.
TEST(RunDaemon, NoTaskRunsOnceTheDependenciesAreReleased) {
    td_test::TempDir dir;
    auto seen = std::make_shared<Seen>();
    const auto result = run_until_it_stops(dir, [seen](DaemonDependencies& deps) {
        deps.start_background_tasks = [seen](std::shared_ptr<td_desktop::daemon::TaskRegistry>) { return ticking(seen); };
        deps.keep_alive = std::make_shared<ReleasedLast>(seen);
    });
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    std::lock_guard lk(seen->mu);
    EXPECT_TRUE(seen->released);
    EXPECT_FALSE(seen->ran_after) << "a task ran on while the dependencies were released";
}

}  // namespace tests_bootstrap_test
