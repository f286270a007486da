#pragma once
// Once per start: is this build a fresh install, the same version as last time, an upgrade or a
// downgrade of the profile's data directory?
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_desktop/daemon/ports.hpp"
#include "tdlib/text/semver.hpp"

namespace td_desktop::daemon {

inline constexpr const char* kBuildVersion = "0.6.0";

struct UpgradeDecision {
    enum class Kind { FreshInstall, Upgraded, NoChange, Downgraded };
    Kind kind;
    std::optional<tdlib::text::Version> from;  // Upgraded (none when unknown), Downgraded
    tdlib::text::Version to;                   // the current build
};

boost::asio::awaitable<std::expected<UpgradeDecision, std::string>> detect_on_startup(const UpgradeStores& stores);

// Detects, logs the decision and seals the cursor on a fresh install. Never fails.
boost::asio::awaitable<void> detect_and_seal(const UpgradeStores& stores);

}  // namespace td_desktop::daemon
