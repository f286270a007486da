#pragma once
// How the running build relates to the version last acknowledged on this profile. Only reads.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/settings/setup_status.hpp"
#include "td_core/settings/upgrade_cursor.hpp"
#include "tdlib/text/semver.hpp"

namespace td_application::usecases::upgrade {

struct UpgradeStatus {
    enum class Kind { FreshInstall, Upgraded, NoChange, Downgraded };
    Kind kind = Kind::FreshInstall;
    std::optional<tdlib::text::Version> from;  // Upgraded (none when unknown), Downgraded
    tdlib::text::Version to;                   // the running build
};

struct UpgradeFacadeError {
    enum class Kind { MalformedBuildVersion, ReadCursor, ReadSetupStatus };
    Kind kind;
    std::string detail;

    // "current build version is malformed: {}", "read app version cursor failed: {}",
    // "read setup status failed: {}".
    std::string to_string() const;
};

namespace detect {

class DetectUpgradeUseCase {
public:
    DetectUpgradeUseCase(std::shared_ptr<td_core::UpgradeCursorStore> cursor, std::shared_ptr<td_core::SetupStatusPort> setup_status)
        : cursor_(std::move(cursor)), setup_status_(std::move(setup_status)) {}

    boost::asio::awaitable<std::expected<UpgradeStatus, UpgradeFacadeError>> execute(std::string build_version);

private:
    std::shared_ptr<td_core::UpgradeCursorStore> cursor_;
    std::shared_ptr<td_core::SetupStatusPort> setup_status_;
};

}  // namespace detect

// The build text read as a version, or the malformed-build-version text ("<text>: <reader error>").
std::expected<tdlib::text::Version, std::string> read_build_version(const std::string& build_version);

}  // namespace td_application::usecases::upgrade
