#pragma once
// Records the running build's version as the acknowledged one (the version cursor).
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td_core/settings/upgrade_cursor.hpp"

namespace td_application::usecases::upgrade::acknowledge {

boost::asio::awaitable<std::expected<void, td_core::AppVersionCursorError>> acknowledge(
    td_core::UpgradeCursorStore& cursor, std::string_view build_version);

}  // namespace td_application::usecases::upgrade::acknowledge
