/*
 * Produces periodic ticks from a monotonic clock, and sleeps to a deadline that a token can cut
 * short. tick() waits until next_ and then lets take() move the schedule on; this happens only
 * after the wait has succeeded, so a cancelled wait leaves the same tick due. The sleep_until()
 * here races the sleep against the token and returns true when the sleep won.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tdlib/async/interval.hpp"

namespace asio = boost::asio;

namespace tdlib::async {

Interval::Interval(std::shared_ptr<MonotonicClock> clock, Duration period, MissedTick missed, bool first_tick_immediate)
    : clock_(std::move(clock)), period_(period), missed_(missed) {
    next_ = first_tick_immediate ? clock_->now() : clock_->now() + period_;
}

void Interval::reset() { next_ = clock_->now() + period_; }

Instant Interval::take() {
    Instant fired = next_;
    Instant now = clock_->now();
    // With a period of 10, next_ at 100 and the time at 125, Delay sets next_ to 135; otherwise it
    // becomes 110, so the ticks for 110 and 120 fire without waiting on the following calls.
    // Either way 100, the scheduled time, is returned.
    if (missed_ == MissedTick::Delay && now > fired) next_ = now + period_;
    else next_ = fired + period_;
    return fired;
}

asio::awaitable<Instant> Interval::tick() {
    if (clock_->now() < next_) co_await clock_->sleep_until(next_);
    co_return take();
}

asio::awaitable<std::optional<Instant>> Interval::tick(CancellationToken token) {
    bool due = clock_->now() >= next_;
    // When the tick is due and the token is cancelled as well, a coin decides, so neither outcome
    // can keep hiding the other.
    if (token.is_cancelled() && (!due || detail::coin_flip())) co_return std::nullopt;
    if (!due && !co_await sleep_until(*clock_, next_, token)) co_return std::nullopt;
    co_return take();
}

asio::awaitable<bool> sleep_until(MonotonicClock& clock, Instant deadline, CancellationToken token) {
    if (auto* manual = dynamic_cast<ManualMonotonicClock*>(&clock)) {
        (void)manual;
        // The manual clock wakes its sleepers on advance(); race that against the token.
        using namespace asio::experimental::awaitable_operators;
        auto slept = clock.sleep_until(deadline);
        auto cancelled = token.cancelled();
        auto r = co_await (std::move(slept) || std::move(cancelled));
        co_return r.index() == 0;
    }
    if (token.is_cancelled()) co_return false;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto cancelled = token.cancelled();
    auto r = co_await (std::move(expiry) || std::move(cancelled));

    co_return r.index() == 0;
}

}  // namespace tdlib::async
