#pragma once
// One warning for a run of like events (a stranger's connections, refusals, malformed frames):
// the first, then at most one per interval, carrying how many were passed over since the last.
// A remote that can cause the event cheaply then cannot fill the log.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tdlib::log {

class BurstWarning {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{60'000};

    explicit BurstWarning(std::chrono::milliseconds interval = kDefaultInterval) : interval_(interval) {}

    // The number passed over since the last warning when this event is to be warned about;
    // nothing when it is passed over.
    std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        return admit(now, interval_);
    }
    std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval) {
        std::lock_guard lk(mu_);
        if (warned_ && now - *warned_ < interval) {
            ++passed_over_;
            return std::nullopt;
        }
        warned_ = now;
        return std::exchange(passed_over_, 0);
    }

private:
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> warned_;
    std::uint64_t passed_over_ = 0;
};

}  // namespace tdlib::log
