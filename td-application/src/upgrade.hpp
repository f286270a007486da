#pragma once
// What the upgrade detection and the upgrade API do with a read of the app-version cursor.

#include <expected>
#include <optional>
#include <string>

#include "td_core/settings/upgrade_cursor.hpp"

namespace td_application::upgrade {

// The cursor or its absence unchanged; an error as its display text.
inline std::expected<std::optional<std::string>, std::string> map_app_version_cursor_error(
    std::expected<std::optional<std::string>, td_core::AppVersionCursorError> read) {
    if (!read) return std::unexpected(read.error().to_string());
    return std::move(*read);
}

}  // namespace td_application::upgrade
