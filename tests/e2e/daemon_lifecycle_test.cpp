// The real daemon: its files in the profile, orderly stops, the parent watch and one daemon per
// profile.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/net.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_daemon_lifecycle_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using td_e2e::daemon_opts;

fs::path data_root(const td_test::TempDir& home) { return home / "data" / td_test::app_dir_name(home); }

unsigned mode_of(const fs::path& p) { return td_test::file_mode(p) & 0777; }

}  // namespace

TEST(DaemonLifecycle, WritesPrivateTokenAndPidFilesAndStopsInOrderOnSigterm) {
    td_test::TempDir home;
    td_test::Child daemon(daemon_opts(home));
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
    const auto root = data_root(home);
    EXPECT_EQ(td_test::read_file(root / ".daemon-pid"), std::to_string(daemon.pid()));
    EXPECT_EQ(mode_of(root / ".daemon-pid"), 0600u);
    EXPECT_EQ(mode_of(root / ".daemon-token"), 0600u);
    EXPECT_EQ(td_test::read_file(root / ".daemon-token").size(), 64u);
    EXPECT_EQ(mode_of(root), 0700u);

    daemon.signal(SIGTERM);
    auto r = daemon.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("shutdown signal received"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tandrel-daemon stopped"), std::string::npos) << r.out;
    // Tasks aborted by the shutdown end as cancellations: a clean stop logs no error and no panic.
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root / ".daemon-pid"));
    EXPECT_TRUE(fs::exists(root / ".daemon-token"));  // kept across runs
    // Every database connection closed: the WAL was checkpointed and its files removed.
    EXPECT_TRUE(fs::exists(root / "tandrel.db"));
    EXPECT_FALSE(fs::exists(root / "tandrel.db-wal"));
    EXPECT_FALSE(fs::exists(root / "tandrel.db-shm"));
}

// A stop request ends the daemon in order wherever it finds it: one that comes while the daemon
// starts waits until the run loop takes it, and more of them while it stops change nothing.
TEST(DaemonLifecycle, StopRequestsDuringTheStartOrTheStopEndItInOrder) {
    struct Case {
        const char* what;
        int signal;
        bool while_stopping;  // else as soon as the daemon has logged its first line
    };
    const Case cases[] = {
        {"SIGTERM during the start", SIGTERM, false},
        {"SIGINT during the start", SIGINT, false},
        {"SIGTERM again and again while it stops", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        td_test::TempDir home;
        td_test::Child daemon(daemon_opts(home));
        if (c.while_stopping) {
            ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
            daemon.signal(c.signal);
            // Again until it has ended: an ended child not yet reaped still holds its pid.
            while (daemon.running()) {
                daemon.signal(c.signal);
                std::this_thread::sleep_for(2ms);
            }
        } else {
            ASSERT_TRUE(daemon.wait_for_out("\n", 60s)) << daemon.err_so_far();
            daemon.signal(c.signal);
        }
        auto r = daemon.wait(60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("shutdown signal received"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("tandrel-daemon stopped"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(data_root(home) / ".daemon-pid"));
    }
}

TEST(DaemonLifecycle, GuiManagedStopsWhenTheParentGoes) {
    struct Case {
        const char* what;
        td_test::StdStream in;
        std::string data;  // written, then standard input is closed
    };
    const Case cases[] = {
        {"parent closes standard input", td_test::StdStream::Pipe, ""},
        {"parent writes one byte", td_test::StdStream::Pipe, "x"},
        {"standard input at end from the start", td_test::StdStream::DevNull, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        td_test::TempDir home;
        auto o = daemon_opts(home, {"--gui-managed"});
        o.in = c.in;
        o.stdin_data = c.data;
        o.close_stdin_after_data = false;
        td_test::Child daemon(o);
        if (c.in == td_test::StdStream::Pipe) {
            ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
            daemon.close_stdin();
        }
        auto r = daemon.wait(20s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("external shutdown signal received (parent process gone)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("tandrel-daemon stopped"), std::string::npos);
        EXPECT_FALSE(fs::exists(data_root(home) / ".daemon-pid"));
    }
}

TEST(DaemonLifecycle, GuiManagedSurvivesSignalsOtherThanStop) {
    td_test::TempDir home;
    auto o = daemon_opts(home, {"--gui-managed"});
    o.in = td_test::StdStream::Pipe;
    o.close_stdin_after_data = false;
    td_test::Child daemon(o);
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
    // A signal must not end the parent watch's read as if the parent had gone.
    daemon.signal(SIGWINCH);
    daemon.signal(SIGCHLD);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.out_so_far().find("parent process gone"), std::string::npos);
    daemon.signal(SIGINT);
    auto r = daemon.wait(20s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("shutdown signal received"), std::string::npos) << r.out;
}

TEST(DaemonLifecycle, ASecondDaemonOnTheSameProfileIsRefused) {
    td_test::TempDir home;
    td_test::Child first(daemon_opts(home));
    ASSERT_TRUE(first.wait_for_out("tandrel-daemon running", 60s)) << first.err_so_far();
    const auto pid_file = data_root(home) / ".daemon-pid";

    auto second = td_test::run_child(daemon_opts(home, {"--hybrid"}), 20s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "Error: another tandrel-daemon (pid " + std::to_string(first.pid()) +
                              ") is already running on the profile in " + data_root(home).string() + "\n");
    EXPECT_TRUE(first.running());
    EXPECT_EQ(td_test::read_file(pid_file), std::to_string(first.pid()));

    // Another profile is independent.
    auto other = daemon_opts(home);
    other.env["TD_PROFILE"] = td_test::free_profile_name();
    td_test::Child second_profile(other);
    EXPECT_TRUE(second_profile.wait_for_out("tandrel-daemon running", 60s)) << second_profile.err_so_far();
    second_profile.signal(SIGTERM);
    EXPECT_EQ(second_profile.wait(20s).exit_code, 0);

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(20s).exit_code, 0);
    EXPECT_FALSE(fs::exists(pid_file));
}

}  // namespace e2e_daemon_lifecycle_test
