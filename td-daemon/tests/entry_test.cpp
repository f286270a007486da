#include "td_daemon/entry.hpp"

#include <gtest/gtest.h>

using td_daemon::scan_flags;
using td_desktop::daemon::DaemonRunMode;

TEST(ScanFlags, ChoosesTheRunMode) {
    // The table holds string_views, so this string must outlive it. The extra byte makes the
    // argument differ from the flag, so it is ignored.
    const std::string non_utf8 = "--gui-managed\xff";
    struct Case {
        std::vector<std::string_view> args;
        std::optional<DaemonRunMode> mode;  // nullopt: the conflict error
    };
    // Repeating one flag is no conflict, and order or words in between do not matter. Another
    // letter case or an attached "=1" makes it a different argument, which leaves Standalone.
    const std::vector<Case> cases = {
        {{"tandrel-daemon"}, DaemonRunMode::Standalone},
        {{"tandrel-daemon", "--gui-managed"}, DaemonRunMode::GuiManaged},
        {{"tandrel-daemon", "--hybrid"}, DaemonRunMode::Hybrid},
        {{"tandrel-daemon", "--gui-managed", "--gui-managed"}, DaemonRunMode::GuiManaged},
        {{"tandrel-daemon", "x", "--hybrid", "y"}, DaemonRunMode::Hybrid},
        {{"tandrel-daemon", "--GUI-MANAGED"}, DaemonRunMode::Standalone},
        {{"tandrel-daemon", "--gui-managed=1"}, DaemonRunMode::Standalone},
        {{"tandrel-daemon", "--hybrid=yes"}, DaemonRunMode::Standalone},
        {{"tandrel-daemon", non_utf8, "\xc3\x28"}, DaemonRunMode::Standalone},
        {{"tandrel-daemon", "--gui-managed", "--hybrid"}, std::nullopt},
        {{"tandrel-daemon", "--hybrid", "a", "--gui-managed"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = scan_flags(c.args);
        if (c.mode) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *c.mode);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), "--hybrid cannot be combined with --gui-managed");
            EXPECT_EQ(r.error().debug(),
                      "DaemonRunModeParseError { message: \"--hybrid cannot be combined with --gui-managed\" }");
        }
    }
}

TEST(RunEntry, CallsTheDaemonOnceAndMapsItsResult) {
    // Static, so that the lambda can use them without a capture; only a captureless lambda
    // converts to the plain function pointer run_entry takes.
    static int calls = 0;
    static DaemonRunMode seen{};
    char prog[] = "tandrel-daemon";
    char hybrid[] = "--hybrid";
    char* argv[] = {prog, hybrid, nullptr};
    auto ok = [](DaemonRunMode m) -> std::expected<void, tdlib::error::Error> {
        ++calls;
        seen = m;
        return {};
    };
    // The count of 2 leaves out the closing null, which could not be turned into a string_view.
    EXPECT_EQ(td_daemon::run_entry(2, argv, ok), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, DaemonRunMode::Hybrid);
    auto fail = [](DaemonRunMode) -> std::expected<void, tdlib::error::Error> {
        return std::unexpected(tdlib::error::Error::msg("x"));
    };
    // The report is written straight to descriptor 2, so the capture has to work at that level.
    testing::internal::CaptureStderr();
    EXPECT_EQ(td_daemon::run_entry(2, argv, fail), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: x\n");
}
