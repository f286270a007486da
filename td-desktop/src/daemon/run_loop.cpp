#include "td_desktop/daemon/run_loop.hpp"

#include "td_desktop/daemon/upgrade.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon {
namespace {

boost::asio::awaitable<void> shut_down_space_setup(RunLoopInputs& in) {
    auto span = TD_INFO_SPAN("td_bootstrap::space_setup", "shutdown");
    auto entered = span.enter();
    for (auto& task : in.space_setup_tasks) task.abort();
    if (in.space_setup) co_await in.space_setup->shutdown();
    // The node bounds its own shutdown and never fails it.
    if (auto router = in.router_slot ? in.router_slot->take() : nullptr) {
        try {
            auto r = co_await router->shutdown();
            if (!r) TD_WARN("td_bootstrap::space_setup", "peer node shutdown failed; continuing teardown", {"error", r.error()});
        } catch (const std::exception& e) {
            TD_WARN("td_bootstrap::space_setup", "peer node shutdown failed; continuing teardown", {"error", e.what()});
        }
    }
    in.space_setup.reset();
    in.router_slot.reset();
    in.space_setup_tasks.clear();
}

}  // namespace

boost::asio::awaitable<std::expected<void, tdlib::error::Error>> run_loop(RunLoopInputs in) {
    if (in.upgrade) {
        auto detect = detect_and_seal(*in.upgrade);
        co_await std::move(detect);
    }
    const tdlib::async::Executor ex = in.app.executor;
    // Runs beside the application; nothing waits for it.
    (void)tdlib::async::spawn(ex, run_startup_recovery(in.recovery));
    auto result = co_await in.app.run();
    co_await shut_down_space_setup(in);
    co_return result;
}

}  // namespace td_desktop::daemon
