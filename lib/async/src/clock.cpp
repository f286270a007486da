/*
 * Reads wall time as Unix milliseconds and provides two monotonic clocks to sleep on. The system
 * one waits on an Asio steady timer; the manual one stands still until advance() or advance_to()
 * moves it, which wakes its sleepers to recheck their own deadlines. Pending manual deadlines sit
 * in an ordered multiset, so next_deadline() finds the earliest at its front.
 */
#include "tdlib/async/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tdlib::async {

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
    // floor rounds toward the past before 1970 too: -1.5 ms becomes -2, where a truncating cast
    // would give -1.
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t SystemClock::now_ms() const { return unix_ms(std::chrono::system_clock::now()); }

asio::awaitable<void> MonotonicClock::sleep(Duration d) { co_await sleep_until(now() + d); }

asio::awaitable<void> SystemMonotonicClock::sleep_until(Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<MonotonicClock> system_monotonic_clock() {
    static const auto clock = std::make_shared<SystemMonotonicClock>();
    return clock;
}

Instant ManualMonotonicClock::now() const {
    std::lock_guard lk(mu_);
    return now_;
}

asio::awaitable<void> ManualMonotonicClock::sleep_until(Instant deadline) {
    // Takes the deadline out however the sleep ends, even when the frame is destroyed while
    // parked; erasing by iterator spares equal deadlines of other sleepers.
    struct Registered {
        ManualMonotonicClock* c;
        std::multiset<Instant>::iterator it;
        ~Registered() {
            std::lock_guard lk(c->mu_);
            c->deadlines_.erase(it);
        }
    };
    std::unique_lock lk(mu_);
    Registered reg{this, deadlines_.insert(deadline)};
    // Released before the loop, since now() and the destructor of reg both lock mu_ themselves.
    lk.unlock();
    for (;;) {
        auto ep = moved_.epoch();
        if (now() >= deadline) co_return;
        co_await detail::wait({&moved_, ep});
    }
}

void ManualMonotonicClock::advance(Duration d) {
    {
        std::lock_guard lk(mu_);
        now_ += d;
    }
    moved_.notify_all();
}

void ManualMonotonicClock::advance_to(Instant t) {
    {
        std::lock_guard lk(mu_);
        if (t <= now_) return;
        now_ = t;
    }
    moved_.notify_all();
}

std::optional<Instant> ManualMonotonicClock::next_deadline() const {
    std::lock_guard lk(mu_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
}

asio::awaitable<void> sleep(Duration d) {
    auto clock = system_monotonic_clock();
    co_await clock->sleep(d);
}


}  // namespace tdlib::async
