#include "td_desktop/daemon/run_loop.hpp"

#include <fmt/format.h>

#include "cancel_after.hpp"
#include "td_desktop/daemon/upgrade.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mpsc.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon {
namespace {

constexpr const char* kPeerNodeTarget = "td_infra::network::peer_node";

using tdlib::async::CancellationToken;
using RouterResult = std::expected<void, std::string>;

boost::asio::awaitable<void> shut_router(std::shared_ptr<PeerRouter> router, tdlib::async::mpsc::Sender<RouterResult> done) {
    RouterResult r;
    try {
        r = co_await router->shutdown();
    } catch (const std::exception& e) {
        r = std::unexpected(std::string(e.what()));
    }
    (void)done.try_send(std::move(r));
}

boost::asio::awaitable<void> shut_down_space_setup(RunLoopInputs& in, const tdlib::async::Executor& ex) {
    auto span = TD_INFO_SPAN("td_bootstrap::space_setup", "shutdown");
    auto entered = span.enter();
    for (auto& task : in.space_setup_tasks) task.abort();
    if (in.space_setup) co_await in.space_setup->shutdown();
    if (auto router = in.router_slot ? in.router_slot->take() : nullptr) {
        auto channel = tdlib::async::mpsc::channel<RouterResult>(1);
        auto tx = std::move(channel.first);
        auto rx = std::move(channel.second);
        // The router's own shutdown is not awaited past the budget: it is left to finish alone.
        (void)tdlib::async::spawn(ex, shut_router(router, std::move(tx)));
        CancellationToken deadline;
        auto timer = tdlib::async::spawn(ex, cancel_after(in.router_budget, deadline));
        auto recv = rx.recv(deadline);
        auto r = co_await std::move(recv);
        timer.abort();
        if (!r) {
            TD_WARN(kPeerNodeTarget, "router shutdown timed out; abandoning it", {"budget_ms", static_cast<std::int64_t>(in.router_budget.count())});
        } else if (!*r) {
            TD_WARN(kPeerNodeTarget, "router shutdown failed; continuing teardown", {"error", r->error()});
        }
    }
    TD_DEBUG(kPeerNodeTarget, "peer node shut down");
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
    co_await shut_down_space_setup(in, ex);
    co_return result;
}

}  // namespace td_desktop::daemon
