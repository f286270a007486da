#include "td_application/pairing_inbound/failed_codes.hpp"

#include <algorithm>

namespace td_application::pairing_inbound {

FailedCodeLimiter::FailedCodeLimiter(FailedCodeLimits limits, std::shared_ptr<tdlib::async::MonotonicClock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

void FailedCodeLimiter::expire() {
    const auto now = clock_->now();
    while (!failures_.empty() && now - failures_.front().first >= limits_.window) failures_.pop_front();
}

FailedCodeLimiter::Decision FailedCodeLimiter::admit(const Remote& remote) {
    using Limit = Decision::Limit;
    expire();
    Decision d;
    if (failures_.size() >= limits_.total) {
        d.refused_by = Limit::Total;
    } else if (static_cast<std::size_t>(std::count_if(failures_.begin(), failures_.end(), [&](const auto& f) {
                   return f.second == remote;
               })) >= limits_.per_remote) {
        d.refused_by = Limit::Remote;
    }
    if (d.refused_by == Limit::None) {
        refusing_ = false;
        return d;
    }
    if (refusing_) {
        ++passed_over_;
    } else {
        refusing_ = true;
        d.warn = std::exchange(passed_over_, 0);
    }
    return d;
}

void FailedCodeLimiter::failed(const Remote& remote) {
    expire();
    failures_.emplace_back(clock_->now(), remote);
}

}  // namespace td_application::pairing_inbound
