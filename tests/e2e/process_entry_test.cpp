// The real daemon binary as a child process: the flag conflict, and hostile standard streams.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_process_entry_test {

using namespace std::chrono_literals;

namespace {
using td_e2e::daemon_opts;

// Starts the daemon binary in a temporary home under awkward conditions and checks how it ends:
// exit code, signal, output and the files left behind. The tests poll for a sign of life on disk,
// a log line or the pid file, before they send SIGTERM, because a signal sent earlier would test
// start-up and not a clean stop.
bool dir_is_empty(const std::filesystem::path& p) {
    return std::filesystem::is_empty(p);
}

// With its standard streams gone, the daemon's "running" line shows only in its log file.
bool logged_running(const td_test::TempDir& home, std::chrono::milliseconds timeout) {
    const auto logs = home / "data" / td_test::app_dir_name(home) / "logs";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // Until the daemon has created the directory, the `ec` overload gives an end iterator
        // where the other one would throw, so the poll simply goes on.
        for (const auto& f : std::filesystem::directory_iterator(logs, ec)) {
            std::ifstream in(f.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Each pass reads the files from their start, so a line half written in one pass is
            // found whole in a later one.
            if (text.find("tandrel-daemon running") != std::string::npos) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}
}  // namespace

TEST(ProcessEntry, ConflictingFlagsFailWithOneLineAndLeaveNoFiles) {
    // Both orders, so that the result cannot depend on which flag is parsed first.
    for (auto args : {std::vector<std::string>{"--gui-managed", "--hybrid"},
                      std::vector<std::string>{"--hybrid", "--gui-managed"}}) {
        td_test::TempDir home;
        auto r = td_test::run_child(daemon_opts(home, args), 20s);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: --hybrid cannot be combined with --gui-managed\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(dir_is_empty(home.path()));
    }
}

TEST(ProcessEntry, ClosedStandardStreamsDoNotCrash) {
    td_test::TempDir home;
    auto o = daemon_opts(home, {});
    o.in = td_test::StdStream::Closed;
    o.out = td_test::StdStream::Closed;
    o.err = td_test::StdStream::Closed;
    td_test::Child c(o);
    ASSERT_TRUE(logged_running(home, 120s)) << "daemon never ran";
    // The log line proves only that the daemon got that far; this catches one that died right
    // after it.
    ASSERT_TRUE(c.running()) << "daemon ended early";
    c.signal(SIGTERM);
    auto r = c.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessEntry, ClosedPipeOnStandardOutputDoesNotCrash) {
    td_test::TempDir home;
    // The flag is repeated on purpose: a duplicate must not keep the daemon from running.
    auto o = daemon_opts(home, {"--gui-managed", "--gui-managed"});
    o.out = td_test::StdStream::ClosedPipe;
    o.err = td_test::StdStream::ClosedPipe;
    o.in = td_test::StdStream::Pipe;
    // Keeps standard input open, so only the two output streams are broken and the stop comes from
    // SIGTERM.
    o.close_stdin_after_data = false;
    td_test::Child c(o);
    ASSERT_TRUE(logged_running(home, 120s)) << "daemon never ran";
    c.signal(SIGTERM);
    auto r = c.wait(20s);
    EXPECT_FALSE(r.timed_out);
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. It is
    // checked by name first so that a failure shows the cause; the next line covers other signals.
    EXPECT_NE(r.signal, SIGPIPE);
    EXPECT_EQ(r.signal, 0);
}

// A stop request sent the moment the pid file exists is a clean stop: the file goes with it.
TEST(ProcessEntry, StopAsSoonAsThePidFileExistsRemovesIt) {
    td_test::TempDir home;
    td_test::Child c(daemon_opts(home, {}));
    const auto pid_file = home / "data" / td_test::app_dir_name(home) / ".daemon-pid";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Ends on the file, on an early exit of the child or at the deadline, so the check after it
    // must look at the file again.
    while (!std::filesystem::exists(pid_file) && c.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(std::filesystem::exists(pid_file)) << "no pid file written";
    c.signal(SIGTERM);
    auto r = c.wait(60s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

}  // namespace e2e_process_entry_test
