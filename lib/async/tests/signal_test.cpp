#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tdlib/async/runtime.hpp"
#include "tdlib/async/signal.hpp"

namespace tests_signal_test {

using namespace std::chrono_literals;

namespace {

// In a process of its own (the requests are held for the rest of a process's life): a stop request
// sent before anyone takes it waits for the first taker, and those sent after the taker has gone
// end nothing; a process forked from it starts with nothing held. Exit status: 0 when all held.
[[noreturn]] void held_requests() {
    tdlib::async::hold_stop_signals();
    ::kill(::getpid(), SIGTERM);
    int first = 0;
    {
        tdlib::async::Runtime rt({.worker_threads = 2});
        first = rt.block_on(tdlib::async::shutdown_signal());
    }
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(50ms);
    const pid_t child = ::fork();
    if (child == 0) {
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(2s);
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool child_stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    std::_Exit(first != SIGTERM ? 1 : !child_stopped ? 2 : 0);
}

TEST(StopSignals, HeldRequestsWaitForTheirTakerAndEndNothingOnceItHasGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(held_requests(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace tests_signal_test
