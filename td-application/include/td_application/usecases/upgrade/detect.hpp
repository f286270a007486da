#pragma once
// Once per start: is this build a fresh install, the same version as last time, an upgrade or a
// downgrade of the profile's data directory? Reads the version cursor and the setup status only.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td_core/settings/setup_status.hpp"
#include "td_core/settings/upgrade_cursor.hpp"
#include "tdlib/text/semver.hpp"

namespace td_application::usecases::upgrade::detect {

struct UpgradeDecision {
    enum class Kind { FreshInstall, Upgraded, NoChange, Downgraded };
    Kind kind;
    std::optional<tdlib::text::Version> from;  // Upgraded (none when unknown), Downgraded
    tdlib::text::Version to;                   // the current build
};

boost::asio::awaitable<std::expected<UpgradeDecision, std::string>> detect_on_startup(
    td_core::UpgradeCursorStore& cursor, td_core::SetupStatusPort& setup_status, std::string_view build_version);

}  // namespace td_application::usecases::upgrade::detect
