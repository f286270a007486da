/*
 * Keeps the security state that request handling shares: the session secret, the pid whitelist and
 * rate limiters that hold a list of instants per key. A request admitted by check is recorded, and
 * it stops counting once it is a full window old. Locks guard the lists and the whitelist. A
 * background task prunes the main limiter's lists at each tick until it is cancelled.
 */
#include "td_webserver/security/state.hpp"

#include <unistd.h>

#include <algorithm>

#include "tdlib/async/interval.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::security {

using tdlib::async::Instant;

namespace {

// Drops the instants that are not strictly later than `cutoff`; the rest keep their order.
void prune(std::vector<Instant>& list, Instant cutoff) {
    // check appends clock readings under the lock, so a list is in time order and the first
    // instant past the cutoff ends the expired run. With cutoff 100, {90, 100, 105} becomes {105}.
    auto keep = std::find_if(list.begin(), list.end(), [&](Instant t) { return t > cutoff; });
    list.erase(list.begin(), keep);
}

}  // namespace

RateLimiter::RateLimiter(std::shared_ptr<tdlib::async::MonotonicClock> clock, std::uint64_t window_secs, std::uint32_t max_requests)
    : clock_(std::move(clock)), window_secs_(window_secs), max_requests_(max_requests) {}

bool RateLimiter::check(const std::string& key) {
    std::lock_guard lk(mu_);
    const Instant now = clock_->now();
    const Instant cutoff = now - std::chrono::seconds(window_secs_);
    auto it = requests_.find(key);
    std::size_t count = 0;
    if (it != requests_.end()) {
        prune(it->second, cutoff);
        count = it->second.size();
    }
    // A refused request is not recorded, so retrying does not prolong the refusal. With a maximum
    // of 3, the third request sees a count of 2 and passes; the fourth sees 3 and is refused.
    if (count >= max_requests_) return false;
    if (it == requests_.end()) it = requests_.emplace(key, std::vector<Instant>{}).first;
    it->second.push_back(now);
    return true;
}

// Answers whether check would admit a request now, without recording one. An unknown key has room
// unless the maximum is 0.
bool RateLimiter::has_room(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = requests_.find(key);
    if (it == requests_.end()) return max_requests_ > 0;
    prune(it->second, clock_->now() - std::chrono::seconds(window_secs_));
    return it->second.size() < max_requests_;
}

void RateLimiter::cleanup() {
    const Instant cutoff = clock_->now() - std::chrono::seconds(window_secs_);
    std::lock_guard lk(mu_);
    for (auto& [key, list] : requests_) prune(list, cutoff);
}

std::size_t RateLimiter::recorded(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = requests_.find(key);
    return it == requests_.end() ? 0 : it->second.size();
}

bool RateLimiter::has_key(const std::string& key) const {
    std::lock_guard lk(mu_);
    return requests_.contains(key);
}

std::expected<std::shared_ptr<SecurityState>, std::string> SecurityState::create(
    std::shared_ptr<tdlib::async::MonotonicClock> clock) {
    Secret secret{};
    try {
        tdlib::crypto::random_fill(secret);
    } catch (const std::exception& e) {
        // The failure becomes an error value, so no state is built around the zeroed secret.
        return std::unexpected(std::string("failed to draw the session secret: ") + e.what());
    }
    return std::make_shared<SecurityState>(secret, std::make_shared<RateLimiter>(std::move(clock)));
}

// Members are initialised in the order of their declaration, so rate_limiter_ has to be declared
// before connect_failures_, which borrows its clock when no limiter is passed. In that case
// `limiter` must not be null.
SecurityState::SecurityState(Secret secret, std::shared_ptr<RateLimiter> limiter, std::uint32_t local_uid,
                             std::shared_ptr<RateLimiter> connect_failures, std::chrono::milliseconds refusal_log_interval)
    : session_secret_(secret),
      rate_limiter_(std::move(limiter)),
      connect_failures_(connect_failures ? std::move(connect_failures) : std::make_shared<RateLimiter>(rate_limiter_->clock())),
      local_uid_(local_uid),
      refusal_warnings_(std::make_unique<tdlib::log::SourceBurstWarning>(refusal_log_interval)) {}

std::uint32_t SecurityState::effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

void SecurityState::allow_pid(std::uint32_t pid) {
    std::unique_lock lk(pids_mu_);
    pid_whitelist_.insert(pid);
}

// Readers share the lock, so concurrent requests do not hold each other up here; allow_pid takes
// it exclusively.
bool SecurityState::is_pid_allowed(std::uint32_t pid) const {
    std::shared_lock lk(pids_mu_);
    return pid_whitelist_.contains(pid);
}

namespace {

// The parameters are taken by value, so the task keeps the state and the clock alive until its
// loop ends.
boost::asio::awaitable<void> cleanup_task(std::shared_ptr<SecurityState> state, tdlib::async::CancellationToken shutdown,
                                          tdlib::async::Duration period, std::shared_ptr<tdlib::async::MonotonicClock> clock) {
    tdlib::async::Interval interval(std::move(clock), period);
    for (;;) {
        if (shutdown.is_cancelled()) break;
        auto tick = interval.tick(shutdown);
        auto t = co_await std::move(tick);
        // Cancellation is tested first on every wake-up.
        if (!t || shutdown.is_cancelled()) break;
        state->cleanup_rate_limits();
    }
    TD_DEBUG("td_webserver::security", "rate limiter cleanup task shutting down");
}

}  // namespace

tdlib::async::JoinHandle<void> spawn_rate_limiter_cleanup(const tdlib::async::Executor& ex, std::shared_ptr<SecurityState> state,
                                                          tdlib::async::CancellationToken shutdown, tdlib::async::Duration period,
                                                          std::shared_ptr<tdlib::async::MonotonicClock> clock) {
    return tdlib::async::spawn(ex, cleanup_task(std::move(state), std::move(shutdown), period, std::move(clock)));
}

}  // namespace td_webserver::security
