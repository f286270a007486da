#include "td_application/usecases/upgrade/acknowledge.hpp"

#include <string>

#include "tdlib/log/log.hpp"

namespace td_application::usecases::upgrade::acknowledge {
namespace {
constexpr const char* kTarget = "upgrade";
}  // namespace

boost::asio::awaitable<std::expected<void, td_core::AppVersionCursorError>> acknowledge(
    td_core::UpgradeCursorStore& cursor, std::string_view build_version) {
    auto save = cursor.save(std::string(build_version));
    auto saved = co_await std::move(save);
    if (saved) {
        TD_INFO(kTarget, "app version cursor advanced", {"version", std::string(build_version)});
    }
    co_return saved;
}

}  // namespace td_application::usecases::upgrade::acknowledge
