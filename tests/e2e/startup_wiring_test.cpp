// Start-up failures of the dependency wiring: one line on standard error and exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_startup_wiring_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Two of the cases plant their fault below this path, so it has to be the directory the daemon
// derives from the same home; anywhere else the fault would go unnoticed.
fs::path data_root(const td_test::TempDir& home) { return home / "data" / td_test::app_dir_name(home); }

}  // namespace

TEST(StartupWiring, FaultsInTheProfileEndStartWithTheirErrorLine) {
    struct Case {
        const char* name;
        std::function<void(const td_test::TempDir&)> prepare;
        // Compared at offset 0 of standard error only, so the detail that follows, such as a path,
        // is left open.
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {"database path is a directory", [](const td_test::TempDir& home) { fs::create_directories(data_root(home) / "tandrel.db"); },
         "Error: Dependency wiring failed: Database initialization failed: "},
        {"spool path is a regular file",
         [](const td_test::TempDir& home) {
             const auto cache = home / "cache" / td_test::app_dir_name(home);
             fs::create_directories(cache);
             // A regular file stands where the daemon wants a directory; its content does not
             // matter to the expected message.
             td_test::write_file(cache / "spool", "x");
         },
         "Error: Dependency wiring failed: Blob storage initialization failed: Failed to create spool: Spool path is not a "
         "directory: "},
        {"garbage device id",
         [](const td_test::TempDir& home) {
             fs::create_directories(data_root(home) / "vault");
             td_test::write_file(data_root(home) / "vault" / "device_id.txt", "not-a-uuid\n");
         },
         "Error: Dependency wiring failed: Settings repository initialization failed: Failed to create device identity: invalid "
         "device_id UUID in file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so that one planted fault cannot cause the failure the next
        // case expects.
        td_test::TempDir home;
        c.prepare(home);
        // The limit catches a start that survives the fault: a running daemon would not exit by
        // itself, and `timed_out` reports it.
        auto r = td_test::run_child(td_e2e::daemon_opts(home), 30s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        // Log lines go to standard output; the error is the one line on standard error.
        EXPECT_EQ(r.err.rfind(c.expected_prefix, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out.find("tandrel-daemon running"), std::string::npos);
    }
}

TEST(StartupWiring, WithoutAnXServerTheClipboardIsRequiredUnlessDisabled) {
    td_test::TempDir home;
    auto opts = td_e2e::daemon_opts(home);
    // `std::nullopt` and the empty string used further down are different settings: with the first
    // the start fails on the clipboard, with the second the daemon runs.
    opts.env["TD_DISABLE_SYSTEM_CLIPBOARD"] = std::nullopt;
    auto r = td_test::run_child(opts, 30s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: Dependency wiring failed: Clipboard initialization failed: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    // An empty value disables it as well; the daemon then runs and stops cleanly.
    opts.env["TD_DISABLE_SYSTEM_CLIPBOARD"] = "";
    // `opts` still names the same home, so this start runs on whatever the failed one left in the
    // profile.
    td_test::Child daemon(opts);
    // SIGTERM has to wait for this line: sent earlier it could meet the default action, which
    // kills the process instead of letting it exit with 0.
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.out_so_far();
    EXPECT_NE(daemon.out_so_far().find("TD_DISABLE_SYSTEM_CLIPBOARD set; substituting NoopSystemClipboard"),
              std::string::npos);
    daemon.signal(SIGTERM);
    auto stopped = daemon.wait(20s);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.exit_code, 0);
}

}  // namespace e2e_startup_wiring_test
