#pragma once
// One warning for a run of like events (a stranger's connections, refusals, malformed frames):
// the first, then at most one per interval, carrying how many were passed over since the last.
// A remote that can cause the event cheaply then cannot fill the log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The same, one run per source (a peer's address or user, with the kind of event): a source that
// keeps failing is not heard over the others. At most `sources` are followed; a new one past them
// first makes room among those with nothing passed over, else shares one run with the other late
// ones, so that a party with many sources cannot grow the table.
class SourceBurstWarning {
public:
    explicit SourceBurstWarning(std::chrono::milliseconds interval = BurstWarning::kDefaultInterval, std::size_t sources = 256)
        : interval_(interval), sources_(sources) {}

    std::optional<std::uint64_t> admit(std::string_view source,
                                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        std::lock_guard lk(mu_);
        auto it = runs_.find(std::string(source));
        if (it == runs_.end()) {
            if (runs_.size() >= sources_) {
                std::erase_if(runs_, [&](const auto& r) { return r.second.passed_over == 0 && now - r.second.warned >= interval_; });
            }
            if (runs_.size() >= sources_) return step(overflow_, now);
            runs_.emplace(std::string(source), Run{now, 0});
            return std::uint64_t{0};
        }
        return step(it->second, now);
    }

private:
    struct Run {
        std::chrono::steady_clock::time_point warned;
        std::uint64_t passed_over = 0;
    };
    std::optional<std::uint64_t> step(Run& r, std::chrono::steady_clock::time_point now) {
        if (r.warned != std::chrono::steady_clock::time_point{} && now - r.warned < interval_) {
            ++r.passed_over;
            return std::nullopt;
        }
        r.warned = now;
        return std::exchange(r.passed_over, 0);
    }

    std::chrono::milliseconds interval_;
    std::size_t sources_;
    std::mutex mu_;
    std::unordered_map<std::string, Run> runs_;
    Run overflow_{};
};

}  // namespace tdlib::log
