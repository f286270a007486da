/*
 * Checks wall-clock time in Unix milliseconds, its rounding, and sleeping on a clock moved by
 * hand. The first two tests call the clock code directly. The last shares one manual clock between
 * the test thread, which advances it, and a coroutine spawned on a Runtime.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tdlib/async/async.hpp"

namespace tests_clock_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tdlib::async::Runtime;

namespace {

TEST(Clock, SystemClockIsUnixMilliseconds) {
    tdlib::async::SystemClock c;
    // Read first, so now can't be smaller unless the system clock is set back between the reads.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto now = c.now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5'000);
}

TEST(Clock, UnixMillisecondsAreFloored) {
    using std::chrono::nanoseconds;
    const struct {
        std::int64_t ns;
        std::int64_t ms;
    } cases[] = {
        {1'999'000'000, 1999},
        {2'000'500'000, 2000},
        {999'999, 0},
        {0, 0},
        {-500'000, -1},  // before the epoch: still the floor
        {-1'000'000, -1},
    };
    for (const auto& c : cases) {
        // The cast is needed because system_clock may tick more coarsely than nanoseconds.
        std::chrono::system_clock::time_point t{std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(c.ns))};
        EXPECT_EQ(tdlib::async::unix_ms(t), c.ms) << c.ns << " ns";
    }
}

TEST(Clock, ManualMonotonicClockWakesSleepersWhenAdvanced) {
    Runtime rt({.worker_threads = 2});
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    auto start = clock->now();
    // Clock and deadline are parameters, kept in the coroutine frame; captures would die with the
    // temporary lambda.
    auto sleeper = rt.spawn([](std::shared_ptr<tdlib::async::ManualMonotonicClock> c,
                               tdlib::async::Instant until) -> asio::awaitable<void> { co_await c->sleep_until(until); }(
        clock, start + 10s));
    clock->advance(9s);
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(sleeper.is_finished());
    // 9s + 1s lands exactly on the deadline, which must be enough to wake.
    clock->advance(1s);
    EXPECT_TRUE(rt.block_on(sleeper.join()).has_value());
    EXPECT_EQ(clock->now() - start, 10s);
}

}  // namespace

}  // namespace tests_clock_test
