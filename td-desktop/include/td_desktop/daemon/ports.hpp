#pragma once
// What the daemon core calls of subsystems wired by the composition root.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_application/facade/upgrade/facade.hpp"
#include "td_core/settings/upgrade_cursor.hpp"

namespace td_desktop::daemon {

// The encryption facade as the startup recovery uses it; errors are the facade's display texts.
class EncryptionRecoveryPort {
public:
    virtual ~EncryptionRecoveryPort() = default;
    // Whether first-time setup has completed.
    virtual boost::asio::awaitable<std::expected<bool, std::string>> setup_completed() = 0;
    // Resumes the session from stored credentials: true when resumed, false when there was
    // nothing to resume.
    virtual boost::asio::awaitable<std::expected<bool, std::string>> unlock() = 0;
};

// The space setup facade as the startup recovery and the run loop use it.
class SpaceSetupPort {
public:
    virtual ~SpaceSetupPort() = default;
    // True when the profile has a space (after resuming an unfinished space switch).
    virtual boost::asio::awaitable<std::expected<bool, std::string>> try_resume_session() = 0;
    // First of all: holds captures while a confirmed space switch is recorded and not finished.
    virtual boost::asio::awaitable<void> hold_recorded_switch() { co_return; }
    // Probes every paired peer.
    virtual boost::asio::awaitable<std::expected<void, std::string>> ensure_reachable_all() = 0;
    // Aborts the facade's background task.
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

// What the start-up upgrade detection uses: the facade that detects, and the cursor store through
// which a fresh install is sealed.
struct UpgradeStores {
    std::shared_ptr<td_application::facade::upgrade::UpgradeFacade> facade;
    std::shared_ptr<td_core::UpgradeCursorStore> seal_cursor;
};

// The peer node's protocol router, shut down once at the end of the run.
class PeerRouter {
public:
    virtual ~PeerRouter() = default;
    virtual boost::asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
};

// Holds the router until it is taken; a second take finds nothing.
class PeerRouterSlot {
public:
    virtual ~PeerRouterSlot() = default;
    virtual std::shared_ptr<PeerRouter> take() = 0;
};

}  // namespace td_desktop::daemon
