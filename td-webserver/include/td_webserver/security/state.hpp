#pragma once
// The local API's access-control record: the session-token secret, the process ids that may use
// session tokens, the sliding-window rate limiter, and the budget of failed connects.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/log/burst.hpp"

namespace td_webserver::security {

class RateLimiter {
public:
    explicit RateLimiter(std::shared_ptr<tdlib::async::MonotonicClock> clock = tdlib::async::system_monotonic_clock(),
                         std::uint64_t window_secs = 60, std::uint32_t max_requests = 100);

    // True: allowed and counted. False: refused (and not counted).
    bool check(const std::string& key);
    // Whether `key` has room left in the window, without counting anything.
    bool has_room(const std::string& key);
    // Drops every instant that has left the window; keys stay, possibly with empty lists.
    void cleanup();

    std::uint64_t window_secs() const noexcept { return window_secs_; }
    const std::shared_ptr<tdlib::async::MonotonicClock>& clock() const noexcept { return clock_; }
    // The instants recorded for `key` (for tests and diagnostics).
    std::size_t recorded(const std::string& key) const;
    bool has_key(const std::string& key) const;

private:
    std::shared_ptr<tdlib::async::MonotonicClock> clock_;
    std::uint64_t window_secs_;
    std::uint32_t max_requests_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::vector<tdlib::async::Instant>> requests_;
};

class SecurityState {
public:
    using Secret = std::array<std::uint8_t, 32>;

    // A fresh secret from the OS random source; an error when the source fails.
    static std::expected<std::shared_ptr<SecurityState>, std::string> create(
        std::shared_ptr<tdlib::async::MonotonicClock> clock = tdlib::async::system_monotonic_clock());
    // `local_uid`: the user whose processes may use the API (by default the daemon's own).
    // `connect_failures`: the budget of failed connects per address (by default 100 a minute on
    // the limiter's clock).
    // `refusal_log_interval`: a source's refused requests are logged once per interval (see
    // refusal_warnings).
    SecurityState(Secret secret, std::shared_ptr<RateLimiter> limiter, std::uint32_t local_uid = effective_uid(),
                  std::shared_ptr<RateLimiter> connect_failures = nullptr,
                  std::chrono::milliseconds refusal_log_interval = tdlib::log::BurstWarning::kDefaultInterval);

    static std::uint32_t effective_uid();
    std::uint32_t local_uid() const noexcept { return local_uid_; }

    void allow_pid(std::uint32_t pid);
    bool is_pid_allowed(std::uint32_t pid) const;
    void cleanup_rate_limits() {
        rate_limiter_->cleanup();
        connect_failures_->cleanup();
    }

    const Secret& session_secret() const noexcept { return session_secret_; }
    const std::shared_ptr<RateLimiter>& rate_limiter() const noexcept { return rate_limiter_; }
    // Connects that failed, by peer address. A client that presents the local token is never
    // refused for them: whoever fails spends only this budget, not the token holder's.
    const std::shared_ptr<RateLimiter>& connect_failures() const noexcept { return connect_failures_; }
    // Anyone who can reach the port can have a request refused, as often as they like: the warning
    // for it is written once per burst of each kind and source, with the number passed over.
    tdlib::log::SourceBurstWarning& refusal_warnings() const noexcept { return *refusal_warnings_; }

private:
    const Secret session_secret_;
    mutable std::shared_mutex pids_mu_;
    std::unordered_set<std::uint32_t> pid_whitelist_;
    std::shared_ptr<RateLimiter> rate_limiter_;
    std::shared_ptr<RateLimiter> connect_failures_;
    std::uint32_t local_uid_;
    std::unique_ptr<tdlib::log::SourceBurstWarning> refusal_warnings_;
};

inline constexpr std::chrono::seconds kRateLimiterCleanupPeriod{300};

// Prunes the limiter at once and then every `period` until `shutdown` is cancelled.
tdlib::async::JoinHandle<void> spawn_rate_limiter_cleanup(
    const tdlib::async::Executor& ex, std::shared_ptr<SecurityState> state, tdlib::async::CancellationToken shutdown,
    tdlib::async::Duration period = kRateLimiterCleanupPeriod,
    std::shared_ptr<tdlib::async::MonotonicClock> clock = tdlib::async::system_monotonic_clock());

}  // namespace td_webserver::security
