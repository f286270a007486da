#pragma once
// Interval timers on an injected monotonic clock, with the two rules for ticks that come late:
// Delay (the next tick is one period after the late one) and Burst (missed ticks fire back to
// back until the schedule is caught up).

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"

namespace tdlib::async {

enum class MissedTick { Delay, Burst };

class Interval {
public:
    // The first tick fires at once when `first_tick_immediate`, else one period from now.
    Interval(std::shared_ptr<MonotonicClock> clock, Duration period, MissedTick missed = MissedTick::Burst,
             bool first_tick_immediate = true);

    // Waits for the next tick; returns the instant it was scheduled for.
    boost::asio::awaitable<Instant> tick();
    // nullopt when the token fired first (random when both are ready).
    boost::asio::awaitable<std::optional<Instant>> tick(CancellationToken token);

    // Starts the schedule over: the next tick is one period from now.
    void reset();
    Duration period() const noexcept { return period_; }

private:
    Instant take();

    std::shared_ptr<MonotonicClock> clock_;
    Duration period_;
    MissedTick missed_;
    Instant next_;
};

// Sleeps until `deadline` on `clock` or until the token fires; true when the deadline came.
boost::asio::awaitable<bool> sleep_until(MonotonicClock& clock, Instant deadline, CancellationToken token);

}  // namespace tdlib::async
