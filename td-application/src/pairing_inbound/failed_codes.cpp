#include "td_application/pairing_inbound/failed_codes.hpp"

namespace td_application::pairing_inbound {

namespace {

template <class Map, class Key>
std::size_t count_of(const Map& m, const Key& k) {
    const auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

template <class Map, class Key>
void count_down(Map& m, const Key& k) {
    if (auto it = m.find(k); it != m.end() && --it->second == 0) m.erase(it);
}

}  // namespace

FailedCodeLimiter::FailedCodeLimiter(FailedCodeLimits limits, std::shared_ptr<tdlib::async::MonotonicClock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

void FailedCodeLimiter::expire() {
    const auto now = clock_->now();
    while (!failures_.empty() && now - failures_.front().at >= limits_.window) {
        count_down(per_remote_, failures_.front().remote);
        count_down(per_source_, failures_.front().source);
        failures_.pop_front();
    }
}

FailedCodeLimiter::Decision FailedCodeLimiter::admit(const Remote& remote, const Source& source) {
    using Limit = Decision::Limit;
    expire();
    const auto mine = count_of(per_remote_, remote);
    const auto from = count_of(per_source_, source);
    Decision d;
    if (failures_.size() >= limits_.ceiling) {
        d.refused_by = Limit::Ceiling;
    } else if (mine >= limits_.per_remote) {
        d.refused_by = Limit::Remote;
    } else if (from >= limits_.per_source) {
        d.refused_by = Limit::Source;
    } else if (failures_.size() >= limits_.total && (mine > 0 || from > 0)) {
        d.refused_by = Limit::Total;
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

void FailedCodeLimiter::failed(const Remote& remote, const Source& source) {
    expire();
    failures_.push_back({clock_->now(), remote, source});
    ++per_remote_[remote];
    ++per_source_[source];
}

const char* limit_name(FailedCodeLimiter::Decision::Limit limit) {
    using Limit = FailedCodeLimiter::Decision::Limit;
    switch (limit) {
        case Limit::None: return "none";
        case Limit::Remote: return "per_remote";
        case Limit::Source: return "per_source";
        case Limit::Total: return "total";
        case Limit::Ceiling: return "ceiling";
    }
    return "?";
}

}  // namespace td_application::pairing_inbound
