/*
 * Checks which levels and targets the console, file and OTLP filters let through for each profile,
 * and how environment variables change that. The tests question the filters directly and write no
 * log lines. TD_LOG and TD_OTLP_EXTRA are process-wide and are read when a filter is built, so
 * EnvGuard has to set or clear them before that call.
 */
#include "td_observability/log_profile.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tests_log_profile_test {

using namespace td_observability;
using tdlib::log::Level;

namespace {

TEST(Profile, NamesAndEnvironmentChoice) {
    EXPECT_EQ(to_string(LogProfile::Dev), "dev");
    EXPECT_EQ(to_string(LogProfile::Prod), "prod");
    EXPECT_EQ(to_string(LogProfile::DebugClipboard), "debug_clipboard");
    EXPECT_EQ(to_string(LogProfile::Cli), "cli");
    EXPECT_EQ(log_profile_from(std::nullopt), LogProfile::Prod);
    // Names must match exactly: another case, a leading space or an unknown word gives Prod, the
    // same as no value.
    EXPECT_EQ(log_profile_from("DEV"), LogProfile::Prod);
    EXPECT_EQ(log_profile_from(" dev"), LogProfile::Prod);
    EXPECT_EQ(log_profile_from("loud"), LogProfile::Prod);
    EXPECT_EQ(log_profile_from("dev"), LogProfile::Dev);
    EXPECT_EQ(log_profile_from("debug_clipboard"), LogProfile::DebugClipboard);
    EXPECT_EQ(log_profile_from("cli"), LogProfile::Cli);
    EXPECT_EQ(noise_directives().size(), 22u);
    // rfind with position 0 can match only at the start, so this checks that the general level
    // comes before the per-target directives.
    EXPECT_EQ(profile_directives(LogProfile::Prod).rfind("info,tdlib::p2p::discovery::mdns=info,", 0), 0u);
}

// Sets a variable for one scope, or clears it when v is null. The destructor unsets it and does
// not bring back an earlier value. Only the pointer to the name is kept, so the name must outlive
// the guard, as a string literal does.
struct EnvGuard {
    const char* name;
    EnvGuard(const char* n, const char* v) : name(n) {
        if (v) ::setenv(n, v, 1);
        else ::unsetenv(n);
    }
    ~EnvGuard() { ::unsetenv(name); }
};

TEST(Profile, ConsoleAndFileFiltersPerProfile) {
    // A TD_LOG inherited from the shell would replace the profiles, and the table below would test
    // the wrong filters.
    EnvGuard no_filter("TD_LOG", nullptr);
    struct Case {
        LogProfile profile;
        Level level;
        const char* target;
        bool console;
        bool file;
    };
    // Console and file differ only in the Cli rows: its console stays silent even for errors while
    // the file takes Info.
    const Case cases[] = {
        {LogProfile::Dev, Level::Debug, "td_infra::db", true, true},
        {LogProfile::Dev, Level::Debug, "td_platform::clipboard", true, true},
        {LogProfile::Dev, Level::Debug, "td_desktop::daemon::app", true, true},
        {LogProfile::Dev, Level::Debug, "tdlib::http::server", false, false},  // noise: info
        {LogProfile::Prod, Level::Debug, "td_infra::db", false, false},
        {LogProfile::Prod, Level::Info, "td_infra::db", true, true},
        {LogProfile::Prod, Level::Info, "log", false, false},  // C-library INFO lines dropped
        {LogProfile::Prod, Level::Warn, "log", true, true},
        // The targets the clipboard watcher, the capture use case and the write coordinator log under.
        {LogProfile::DebugClipboard, Level::Trace, "td_platform::clipboard::watcher", true, true},
        {LogProfile::DebugClipboard, Level::Trace, "td_platform::clipboard::platform::linux", true, true},
        {LogProfile::DebugClipboard, Level::Debug, "td_application::clipboard_capture::usecase", true, true},
        {LogProfile::DebugClipboard, Level::Debug, "td_application::clipboard_write::coordinator", true, true},
        {LogProfile::DebugClipboard, Level::Trace, "td_application::clipboard_capture::usecase", false, false},
        {LogProfile::DebugClipboard, Level::Debug, "td_core::clipboard", true, true},
        {LogProfile::DebugClipboard, Level::Debug, "td_infra::db", false, false},
        {LogProfile::Cli, Level::Error, "td_infra::db", false, true},
        {LogProfile::Cli, Level::Info, "td_infra::db", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console_filter(c.profile).enabled(c.level, c.target), c.console) << to_string(c.profile) << " " << c.target;
        EXPECT_EQ(file_filter(c.profile).enabled(c.level, c.target), c.file) << to_string(c.profile) << " " << c.target;
    }
}

TEST(Profile, StandardFilterVariableReplacesProfileForConsoleAndFileOnly) {
    {
        EnvGuard g("TD_LOG", "td_infra=trace");
        for (auto p : {LogProfile::Prod, LogProfile::Cli}) {
            EXPECT_TRUE(console_filter(p).enabled(Level::Trace, "td_infra::db"));
            EXPECT_TRUE(file_filter(p).enabled(Level::Trace, "td_infra::db"));
            // The variable holds no general level, so a target it does not name is off even at
            // Error.
            EXPECT_FALSE(file_filter(p).enabled(Level::Error, "td_core"));
        }
        EXPECT_FALSE(otlp_filter().enabled(Level::Trace, "td_infra::db"));
    }
    {
        EnvGuard g("TD_LOG", "td_infra=trace,td_core=loud");  // one invalid: ignored, silently
        testing::internal::CaptureStderr();
        EXPECT_FALSE(filter_from_env().has_value());
        // The valid td_infra=trace is thrown away with the bad part, and Prod's info level applies
        // again.
        EXPECT_FALSE(console_filter(LogProfile::Prod).enabled(Level::Trace, "td_infra::db"));
        EXPECT_TRUE(file_filter(LogProfile::Prod).enabled(Level::Info, "td_infra::db"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        // Set but empty is not the same as unset, which would leave Dev's own filter in place.
        EnvGuard g("TD_LOG", "");  // lets nothing through
        EXPECT_FALSE(console_filter(LogProfile::Dev).enabled(Level::Error, "td_infra"));
        EXPECT_FALSE(file_filter(LogProfile::Dev).enabled(Level::Error, "td_infra"));
    }
    {
        EnvGuard g("TD_LOG", "\xff=info");  // not valid UTF-8: as if unset
        EXPECT_FALSE(filter_from_env().has_value());
    }
}

TEST(Profile, OtlpExtraIsTrimmedAndAppended) {
    EXPECT_EQ(otlp_directives(std::nullopt), profile_directives(LogProfile::Prod));
    // Blanks around each directive are removed, and so is the empty entry between the two commas.
    auto with = otlp_directives("  td_infra=debug ,, \ttd_core=trace  ");
    EXPECT_EQ(with, profile_directives(LogProfile::Prod) + ",td_infra=debug,td_core=trace");

    EnvGuard g("TD_OTLP_EXTRA", "td_infra=debug, td_core=loud");
    testing::internal::CaptureStderr();
    auto f = otlp_filter();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ignoring `td_core=loud`: "), std::string::npos);
    EXPECT_TRUE(f.enabled(Level::Debug, "td_infra::x"));
    // Only the bad directive was dropped, so td_core stays at Prod's info and Debug is off.
    // TD_LOG, in contrast, is rejected whole.
    EXPECT_FALSE(f.enabled(Level::Debug, "td_core"));
}

}  // namespace

}  // namespace tests_log_profile_test
