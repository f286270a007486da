/*
 * Classifies the running build against the version kept in the cursor as fresh install, upgrade,
 * downgrade or no change. The build version is parsed first, so a malformed one fails before any
 * storage is read. Setup status is consulted only when no cursor exists. Detection never writes
 * the cursor, so repeating it with the same stored state gives the same answer.
 */
#include "td_application/usecases/upgrade/detect.hpp"

#include <fmt/format.h>

#include "tdlib/log/log.hpp"

namespace td_application::usecases::upgrade {
namespace {
constexpr const char* kTarget = "upgrade";
using tdlib::text::Version;
}  // namespace

std::string UpgradeFacadeError::to_string() const {
    switch (kind) {
    case Kind::MalformedBuildVersion: return fmt::format("current build version is malformed: {}", detail);
    case Kind::ReadCursor: return fmt::format("read app version cursor failed: {}", detail);
    case Kind::ReadSetupStatus: return fmt::format("read setup status failed: {}", detail);
    }
    // Reached only when kind matches none of the cases above; the bare detail is then returned
    // without a prefix.
    return detail;
}

std::expected<Version, std::string> read_build_version(const std::string& build_version) {
    auto v = Version::parse(build_version);
    // The rejected text is put ahead of the parser's message, so callers can pass the error on as
    // their detail without adding the input again.
    if (!v) return std::unexpected(fmt::format("{}: {}", build_version, v.error().to_string()));
    return *v;
}

namespace detect {

boost::asio::awaitable<std::expected<UpgradeStatus, UpgradeFacadeError>> DetectUpgradeUseCase::execute(std::string build_version) {
    using Out = std::expected<UpgradeStatus, UpgradeFacadeError>;
    using Kind = UpgradeStatus::Kind;
    auto parsed = read_build_version(build_version);
    if (!parsed) co_return Out(std::unexpected(UpgradeFacadeError{UpgradeFacadeError::Kind::MalformedBuildVersion, parsed.error()}));
    const Version current = std::move(*parsed);
    const std::string current_text = current.to_string();

    auto load = cursor_->load();
    auto cursor = co_await std::move(load);
    if (!cursor) co_return Out(std::unexpected(UpgradeFacadeError{UpgradeFacadeError::Kind::ReadCursor, cursor.error().to_string()}));
    // Two layers are checked in turn: the outer one is a failed read, this inner one a successful
    // read that found no cursor.
    if (!*cursor) {
        auto read = setup_status_->get_status();
        auto status = co_await std::move(read);
        if (!status)
            co_return Out(std::unexpected(UpgradeFacadeError{UpgradeFacadeError::Kind::ReadSetupStatus, status.error().to_string()}));
        // Completed setup without a cursor means an existing installation, so it counts as an
        // upgrade whose previous version is left as nullopt.
        if (status->has_completed) {
            TD_DEBUG(kTarget, "no version cursor; setup completed → treating as upgraded from unknown", {"current", current_text});
            co_return UpgradeStatus{Kind::Upgraded, std::nullopt, current};
        }
        TD_DEBUG(kTarget, "no version cursor; setup not completed → fresh install", {"current", current_text});
        co_return UpgradeStatus{Kind::FreshInstall, std::nullopt, current};
    }
    auto stored = Version::parse(**cursor);
    // Unlike a failed read, unparsable content is not returned as an error; it yields Upgraded
    // with no previous version.
    if (!stored) {
        TD_WARN(kTarget, "cursor content failed to parse as semver; treating as upgrade from unknown", {"raw", **cursor},
                {"error", stored.error().to_string()});
        co_return UpgradeStatus{Kind::Upgraded, std::nullopt, current};
    }
    // The stored version is the left operand, so less means the build is newer: stored 1.4.0
    // against current 1.5.0 gives Upgraded, and the reverse falls through to Downgraded.
    const auto order = *stored <=> current;
    if (order == std::strong_ordering::equal) {
        TD_DEBUG(kTarget, "cursor matches current version", {"current", current_text});
        co_return UpgradeStatus{Kind::NoChange, std::nullopt, current};
    }
    if (order == std::strong_ordering::less) {
        TD_DEBUG(kTarget, "upgrade detected", {"from", stored->to_string()}, {"to", current_text});
        co_return UpgradeStatus{Kind::Upgraded, *stored, current};
    }
    TD_DEBUG(kTarget, "downgrade detected", {"from", stored->to_string()}, {"to", current_text});
    co_return UpgradeStatus{Kind::Downgraded, *stored, current};
}

}  // namespace detect
}  // namespace td_application::usecases::upgrade
