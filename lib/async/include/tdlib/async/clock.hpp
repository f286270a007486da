#pragma once
// Clocks. Wall-clock time (Unix milliseconds) comes from a ClockPort; intervals, deadlines and
// expiries use a MonotonicClock. Both are injected, and the manual variants let tests move time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/detail/wait.hpp"

namespace tdlib::async {

class ClockPort {
public:
    virtual ~ClockPort() = default;
    // Current wall-clock time in Unix milliseconds, floored.
    virtual std::int64_t now_ms() const = 0;
};

// Milliseconds since the Unix epoch of a system-clock reading, floored (so a time before the
// epoch gives a negative count: -1 for half a millisecond before it).
std::int64_t unix_ms(std::chrono::system_clock::time_point t);

class SystemClock final : public ClockPort {
public:
    std::int64_t now_ms() const override;
};

class ManualClock final : public ClockPort {
public:
    explicit ManualClock(std::int64_t start_ms = 0) : now_(start_ms) {}
    std::int64_t now_ms() const override { return now_.load(); }
    void set_ms(std::int64_t ms) { now_.store(ms); }
    void advance_ms(std::int64_t ms) { now_.fetch_add(ms); }

private:
    std::atomic<std::int64_t> now_;
};

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual Instant now() const = 0;
    // Resumes at or after `deadline` by this clock. Cancellable.
    virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
    boost::asio::awaitable<void> sleep(Duration d);
};

// std::chrono::steady_clock with Asio timers on the caller's executor.
class SystemMonotonicClock final : public MonotonicClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<void> sleep_until(Instant deadline) override;
};

// The shared system monotonic clock.
std::shared_ptr<MonotonicClock> system_monotonic_clock();

// Time moves only by advance(); sleepers whose deadline is reached wake then.
class ManualMonotonicClock final : public MonotonicClock {
public:
    ManualMonotonicClock() : now_(Instant{} + std::chrono::hours(1)) {}
    Instant now() const override;
    boost::asio::awaitable<void> sleep_until(Instant deadline) override;
    void advance(Duration d);
    // Moves time forward to `t` (never back).
    void advance_to(Instant t);
    // The earliest deadline a sleeper waits for, so a test can step time exactly.
    std::optional<Instant> next_deadline() const;

private:
    mutable std::mutex mu_;
    Instant now_;
    std::multiset<Instant> deadlines_;
    detail::WaitList moved_;
};

// Sleeps on the system monotonic clock.
boost::asio::awaitable<void> sleep(Duration d);

}  // namespace tdlib::async
