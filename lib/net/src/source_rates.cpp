/*
 * Limits how often a source may act, with a token bucket per source key and, where wider keys
 * exist, for its /56 and /48 too. A key without a bucket counts as full, which lets full buckets
 * be dropped. lru_ orders keys by last charge, and each bucket keeps its position there, so the
 * map and the list must change together. Nothing here takes a lock.
 */
#include "tdlib/net/source_rates.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tdlib::net {

std::pair<double, double> SourceRates::rate_of(const SourceAddress& k) const {
    double scale = 1.0;
    if (k.v6 && k.bits == 56) scale = lim_.scale56;
    if (k.v6 && k.bits == 48) scale = lim_.scale48;
    // take needs a whole token, so a scaled burst below 1 would refuse forever: 2 * 0.25 = 0.5
    // becomes 1.
    return {lim_.per_second * scale, std::max(lim_.burst * scale, 1.0)};
}

double SourceRates::tokens(const SourceAddress& k, Clock::time_point t) const {
    const auto [rate, burst] = rate_of(k);
    auto it = buckets_.find(k);
    if (it == buckets_.end()) return burst;
    const double dt = std::chrono::duration<double>(t - it->second.at).count();
    // At 2 tokens a second, 0.5 left becomes 1.5 after 500 ms. A time earlier than the last charge
    // adds nothing.
    return std::min(burst, it->second.tokens + std::max(dt, 0.0) * rate);
}

void SourceRates::charge(const SourceAddress& k, Clock::time_point t, double amount) {
    // A negative amount is a refund, capped at the burst.
    const double left = std::min(tokens(k, t) - amount, rate_of(k).second);
    auto it = buckets_.find(k);
    if (it == buckets_.end()) {
        buckets_.emplace(k, Bucket{left, t, lru_.insert(lru_.end(), k)});
    } else {
        it->second.tokens = left;
        it->second.at = t;
        // Moves the node without invalidating the iterator stored in the bucket.
        lru_.splice(lru_.end(), lru_, it->second.lru);
    }
}

// The oldest go first, so this costs what was charged before, never a scan.
void SourceRates::forget_full(Clock::time_point t) {
    while (!lru_.empty()) {
        const auto& k = lru_.front();
        // Above the tracked limit even a partly spent bucket goes, and its source starts again
        // with a full burst.
        if (buckets_.size() <= lim_.tracked && tokens(k, t) < rate_of(k).second) break;
        // k refers into the list node, so the map entry must go before the node does.
        buckets_.erase(k);
        lru_.pop_front();
    }
}

namespace {

// `source` and the wider keys it is also charged by.
std::pair<std::array<SourceAddress, 3>, std::size_t> keys_of(const SourceAddress& source) {
    std::array<SourceAddress, 3> keys{source};
    std::size_t n = 1;
    if (const auto w = wider_keys(source)) {
        keys[n++] = w->within56;
        keys[n++] = w->within48;
    }
    return {keys, n};
}

}  // namespace

bool SourceRates::take(const SourceAddress& source, Clock::time_point t) {
    const auto [keys, n] = keys_of(source);
    forget_full(t);
    // Every key is checked before one is charged, so a refusal costs nothing.
    for (std::size_t i = 0; i < n; ++i)
        if (tokens(keys[i], t) < 1.0) return false;
    for (std::size_t i = 0; i < n; ++i) charge(keys[i], t, 1.0);
    return true;
}

void SourceRates::give_back(const SourceAddress& source, Clock::time_point t) {
    const auto [keys, n] = keys_of(source);
    for (std::size_t i = 0; i < n; ++i) charge(keys[i], t, -1.0);
}

}  // namespace tdlib::net
