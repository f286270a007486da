/*
 * Checks how the result of reading the app version cursor is mapped: a version, or the absence of
 * one, passes through unchanged, and an error becomes a text with a prefix chosen by its kind and
 * the detail after it.
 */
#include "upgrade.hpp"

#include <gtest/gtest.h>

namespace tests_upgrade_test {

namespace {

using td_application::upgrade::map_app_version_cursor_error;
using td_core::AppVersionCursorError;

TEST(AppVersionCursor, ReadsMapToCursorOrErrorText) {
    EXPECT_EQ(map_app_version_cursor_error(std::optional<std::string>("1.2.3")).value(), "1.2.3");
    // No stored version is a success that holds nothing, so callers must check the inner optional
    // as well as the result.
    EXPECT_EQ(map_app_version_cursor_error(std::optional<std::string>()).value(), std::nullopt);
    const std::pair<AppVersionCursorError::Kind, const char*> cases[] = {
        {AppVersionCursorError::Kind::Read, "read app version cursor failed: denied"},
        {AppVersionCursorError::Kind::Write, "write app version cursor failed: denied"},
        {AppVersionCursorError::Kind::Corrupt, "app version cursor content is corrupt: denied"},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(map_app_version_cursor_error(std::unexpected(AppVersionCursorError{kind, "denied"})).error(), text);
    }
}

}  // namespace

}  // namespace tests_upgrade_test
