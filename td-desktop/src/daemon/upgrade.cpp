/*
 * Compares the running build with the version stored in a cursor and logs whether this start is a
 * fresh install, an upgrade, a downgrade or no change. Detection only reads; the sealing step acts
 * on its decision and writes the cursor for a fresh install alone. An error while detecting skips
 * the decision for this start and leaves the cursor as it was.
 */
#include "td_desktop/daemon/upgrade.hpp"

#include "tdlib/log/log.hpp"

namespace td_desktop::daemon {
namespace {
constexpr const char* kTarget = "upgrade";
using tdlib::text::Version;
}  // namespace

boost::asio::awaitable<std::expected<UpgradeDecision, std::string>> detect_on_startup(const UpgradeStores& stores) {
    using Out = std::expected<UpgradeDecision, std::string>;
    auto parsed = Version::parse(kBuildVersion);
    if (!parsed) co_return Out(std::unexpected(parsed.error().to_string()));
    const Version current = *parsed;
    const std::string current_text = current.to_string();

    auto cursor = co_await stores.detect_cursor->load();
    if (!cursor) co_return Out(std::unexpected(cursor.error().to_string()));
    if (!*cursor) {
        // Without a cursor, the setup status tells a new profile from one that was set up with no
        // version recorded. If the status cannot be read, an error is returned, so that an
        // existing profile is not sealed as a fresh install.
        auto status = co_await stores.setup_status->get_status();
        if (!status) co_return Out(std::unexpected("read setup status failed: " + status.error().message()));
        if (status->has_completed) {
            TD_DEBUG(kTarget, "no version cursor; setup completed → treating as upgraded from unknown", {"current", current_text});
            co_return UpgradeDecision{UpgradeDecision::Kind::Upgraded, std::nullopt, current};
        }
        TD_DEBUG(kTarget, "no version cursor; setup not completed → fresh install", {"current", current_text});
        co_return UpgradeDecision{UpgradeDecision::Kind::FreshInstall, std::nullopt, current};
    }
    auto stored = Version::parse(**cursor);
    // An unreadable cursor is not an error: it counts as an upgrade with no known origin, which is
    // later logged as "<unknown>".
    if (!stored) {
        TD_WARN(kTarget, "cursor content failed to parse as semver; treating as upgrade from unknown", {"raw", **cursor},
                {"error", stored.error().to_string()});
        co_return UpgradeDecision{UpgradeDecision::Kind::Upgraded, std::nullopt, current};
    }
    // Versions are compared as parsed values, not as text. A cursor of 1.9.0 under build 1.10.0
    // orders as less, hence Upgraded from 1.9.0, although plain text would sort them the other way
    // round. The reverse pair gives Downgraded.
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

boost::asio::awaitable<void> detect_and_seal(const UpgradeStores& stores) {
    auto decision = co_await detect_on_startup(stores);
    if (!decision) {
        TD_WARN(kTarget, "detect_on_startup failed; skipping upgrade decision this boot", {"error", decision.error()});
        co_return;
    }
    const std::string to = decision->to.to_string();
    const std::string from = decision->from ? decision->from->to_string() : "<unknown>";
    switch (decision->kind) {
        case UpgradeDecision::Kind::FreshInstall: {
            TD_INFO(kTarget, "fresh install detected", {"current", to});
            // Sealing now makes the next start of the same build report NoChange. If the save
            // fails and setup completes in the meantime, the next start finds no cursor but a
            // finished setup, and reports an upgrade from an unknown version.
            auto save = stores.seal_cursor->save(kBuildVersion);
            auto saved = co_await std::move(save);
            if (saved) {
                TD_INFO(kTarget, "app version cursor advanced", {"version", std::string(kBuildVersion)});
            } else {
                TD_WARN(kTarget,
                        "fresh install detected but failed to seal version cursor; re-pair notice may surface on this "
                        "device until next boot",
                        {"error", saved.error().to_string()}, {"current", to});
            }
            break;
        }
        case UpgradeDecision::Kind::NoChange:
            TD_INFO(kTarget, "version cursor matches current build", {"current", to});
            break;
        case UpgradeDecision::Kind::Upgraded:
            // The cursor moves only when the user acknowledges the upgrade.
            TD_INFO(kTarget, "upgrade detected", {"from", from}, {"to", to});
            break;
        // The cursor keeps the newer version, so the downgrade is reported again at each start of
        // the older build.
        case UpgradeDecision::Kind::Downgraded:
            TD_WARN(kTarget, "downgrade detected — rolled back to an older build", {"from", from}, {"to", to});
            break;
    }
}

}  // namespace td_desktop::daemon
