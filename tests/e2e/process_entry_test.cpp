// The real daemon binary as a child process: the flag conflict, and hostile standard streams.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {
using td_e2e::daemon_opts;

bool dir_is_empty(const std::filesystem::path& p) {
    return std::filesystem::is_empty(p);
}
}  // namespace

TEST(ProcessEntry, ConflictingFlagsFailWithOneLineAndLeaveNoFiles) {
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
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(c.running()) << "daemon ended early";
    c.signal(SIGTERM);
    auto r = c.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessEntry, ClosedPipeOnStandardOutputDoesNotCrash) {
    td_test::TempDir home;
    auto o = daemon_opts(home, {"--gui-managed", "--gui-managed"});
    o.out = td_test::StdStream::ClosedPipe;
    o.err = td_test::StdStream::ClosedPipe;
    o.in = td_test::StdStream::Pipe;
    o.close_stdin_after_data = false;
    td_test::Child c(o);
    std::this_thread::sleep_for(1500ms);
    c.signal(SIGTERM);
    auto r = c.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.signal, SIGPIPE);
    EXPECT_EQ(r.signal, 0);
}
