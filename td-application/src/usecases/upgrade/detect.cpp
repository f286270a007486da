#include "td_application/usecases/upgrade/detect.hpp"

#include "tdlib/log/log.hpp"

namespace td_application::usecases::upgrade::detect {
namespace {
constexpr const char* kTarget = "upgrade";
using tdlib::text::Version;
}  // namespace

boost::asio::awaitable<std::expected<UpgradeDecision, std::string>> detect_on_startup(
    td_core::UpgradeCursorStore& cursor_store, td_core::SetupStatusPort& setup_status, std::string_view build_version) {
    using Out = std::expected<UpgradeDecision, std::string>;
    auto parsed = Version::parse(build_version);
    if (!parsed) co_return Out(std::unexpected(parsed.error().to_string()));
    const Version current = *parsed;
    const std::string current_text = current.to_string();

    auto cursor = co_await cursor_store.load();
    if (!cursor) co_return Out(std::unexpected(cursor.error().to_string()));
    if (!*cursor) {
        auto status = co_await setup_status.get_status();
        if (!status) co_return Out(std::unexpected("read setup status failed: " + status.error().message()));
        if (status->has_completed) {
            TD_DEBUG(kTarget, "no version cursor; setup completed → treating as upgraded from unknown", {"current", current_text});
            co_return UpgradeDecision{UpgradeDecision::Kind::Upgraded, std::nullopt, current};
        }
        TD_DEBUG(kTarget, "no version cursor; setup not completed → fresh install", {"current", current_text});
        co_return UpgradeDecision{UpgradeDecision::Kind::FreshInstall, std::nullopt, current};
    }
    auto stored = Version::parse(**cursor);
    if (!stored) {
        TD_WARN(kTarget, "cursor content failed to parse as semver; treating as upgrade from unknown", {"raw", **cursor},
                {"error", stored.error().to_string()});
        co_return UpgradeDecision{UpgradeDecision::Kind::Upgraded, std::nullopt, current};
    }
    const auto order = *stored <=> current;
    if (order == std::strong_ordering::equal) {
        TD_DEBUG(kTarget, "cursor matches current version", {"current", current_text});
        co_return UpgradeDecision{UpgradeDecision::Kind::NoChange, std::nullopt, current};
    }
    if (order == std::strong_ordering::less) {
        TD_DEBUG(kTarget, "upgrade detected", {"from", stored->to_string()}, {"to", current_text});
        co_return UpgradeDecision{UpgradeDecision::Kind::Upgraded, *stored, current};
    }
    TD_DEBUG(kTarget, "downgrade detected", {"from", stored->to_string()}, {"to", current_text});
    co_return UpgradeDecision{UpgradeDecision::Kind::Downgraded, *stored, current};
}

}  // namespace td_application::usecases::upgrade::detect
