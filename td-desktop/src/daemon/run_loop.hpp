#pragma once
// The body the bootstrap runs on the daemon's runtime: upgrade detection, the startup recovery,
// the daemon application, then the space-setup and peer-node shutdown.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/startup_recovery.hpp"
#include "td_desktop/daemon/app.hpp"
#include "td_desktop/daemon/ports.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/error/error.hpp"

namespace td_desktop::daemon {

struct RunLoopInputs {
    DaemonApp app;
    std::optional<UpgradeStores> upgrade;  // absent: no detection
    StartupRecoveryInputs recovery;
    // Tasks of the space-setup assembly aborted at the end.
    std::vector<tdlib::async::AbortHandle> space_setup_tasks;
    std::shared_ptr<SpaceSetupPort> space_setup;
    std::shared_ptr<PeerRouterSlot> router_slot;
};

// Once per start: detects a fresh install, an upgrade or a downgrade, logs the decision and, on a
// fresh install, acknowledges the running build. Never fails.
boost::asio::awaitable<void> detect_and_seal(const UpgradeStores& stores);

// Returns the application's result, after the shutdown of the space setup and the peer node.
boost::asio::awaitable<std::expected<void, tdlib::error::Error>> run_loop(RunLoopInputs inputs);

}  // namespace td_desktop::daemon
