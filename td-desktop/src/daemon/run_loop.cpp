#include "daemon/run_loop.hpp"

#include "td_core/build_version.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon {
namespace {

// Logged under td_bootstrap::space_setup, the module that builds what this shuts down
// (td-bootstrap/src/space_setup.cpp); the run loop cannot reach it, so the step lives here.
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

boost::asio::awaitable<void> detect_and_seal(const UpgradeStores& stores) {
    using Kind = td_application::facade::upgrade::UpgradeStatus::Kind;
    constexpr const char* kTarget = "upgrade";
    const std::string build(td_core::kBuildVersion);
    auto detect = stores.facade->detect(build);
    auto decision = co_await std::move(detect);
    if (!decision) {
        TD_WARN(kTarget, "detect_on_startup failed; skipping upgrade decision this boot", {"error", decision.error().to_string()});
        co_return;
    }
    const std::string to = decision->to.to_string();
    const std::string from = decision->from ? decision->from->to_string() : "<unknown>";
    switch (decision->kind) {
        case Kind::FreshInstall: {
            TD_INFO(kTarget, "fresh install detected", {"current", to});
            auto save = stores.seal_cursor->save(build);
            auto saved = co_await std::move(save);
            if (saved) {
                TD_INFO(kTarget, "app version cursor advanced", {"version", build});
            } else {
                TD_WARN(kTarget,
                        "fresh install detected but failed to seal version cursor; re-pair notice may surface on this "
                        "device until next boot",
                        {"error", saved.error().to_string()}, {"current", to});
            }
            break;
        }
        case Kind::NoChange:
            TD_INFO(kTarget, "version cursor matches current build", {"current", to});
            break;
        case Kind::Upgraded:
            // The cursor moves only when the user acknowledges the upgrade.
            TD_INFO(kTarget, "upgrade detected", {"from", from}, {"to", to});
            break;
        case Kind::Downgraded:
            TD_WARN(kTarget, "downgrade detected — rolled back to an older build", {"from", from}, {"to", to});
            break;
    }
}

boost::asio::awaitable<std::expected<void, tdlib::error::Error>> run_loop(RunLoopInputs in) {
    if (in.upgrade) {
        auto detect = detect_and_seal(*in.upgrade);
        co_await std::move(detect);
    }
    const tdlib::async::Executor ex = in.app.executor;
    // Decided before the local API serves: an unlock or a ready call must not open capture under
    // the key a recorded switch is leaving.
    co_await hold_recorded_switch(in.recovery);
    // The rest runs beside the application; nothing waits for it.
    (void)tdlib::async::spawn(ex, recover_after_hold(in.recovery));
    auto result = co_await in.app.run();
    co_await shut_down_space_setup(in);
    co_return result;
}

}  // namespace td_desktop::daemon
