/*
 * Checks that the given build version parses, then saves it as the version cursor and reports
 * which of the two steps failed.
 */
#include "td_application/usecases/upgrade/acknowledge.hpp"

#include "td_application/usecases/upgrade/detect.hpp"
#include "tdlib/log/log.hpp"

namespace td_application::usecases::upgrade::acknowledge {
namespace {
constexpr const char* kTarget = "upgrade";
}  // namespace

boost::asio::awaitable<std::expected<void, AcknowledgeUpgradeError>> AcknowledgeUpgradeUseCase::execute(std::string build_version) {
    using Kind = AcknowledgeUpgradeError::Kind;
    // The parse is only a gate: its value is dropped and the original text is what gets saved.
    // Nothing compares it with the stored cursor, so an older version replaces a newer one.
    if (auto parsed = read_build_version(build_version); !parsed)
        co_return std::unexpected(AcknowledgeUpgradeError{Kind::MalformedBuildVersion, parsed.error()});
    auto save = cursor_->save(build_version);
    auto saved = co_await std::move(save);
    if (!saved) co_return std::unexpected(AcknowledgeUpgradeError{Kind::CursorWrite, saved.error().to_string()});
    TD_INFO(kTarget, "app version cursor advanced", {"version", build_version});
    co_return std::expected<void, AcknowledgeUpgradeError>{};
}

}  // namespace td_application::usecases::upgrade::acknowledge
