#pragma once
// Token buckets by source key: `rate` new places a second sustained and `burst` at once for one
// source, scaled for the wider keys (an off-link IPv6 source's /56 and /48) by how much more they
// may hold. The table is bounded: a bucket that has filled again says nothing a missing one would
// not and goes first; past `tracked` keys the least recently charged go, whatever they hold, so a
// new source is always counted. Not locked: its owner guards it.
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <utility>

#include "tdlib/net/source_address.hpp"

namespace tdlib::net {

struct SourceRateLimits {
    double per_second = 2.0;
    double burst = 8.0;
    double scale56 = double(share_of_56);  // the /56's rate and burst as a multiple of one source's
    double scale48 = double(share_of_48);
    std::size_t tracked = 4096;
};

class SourceRates {
public:
    using Clock = std::chrono::steady_clock;
    using Limits = SourceRateLimits;

    explicit SourceRates(Limits l = {}) : lim_(l) {}

    // The tokens `k` has at `t`.
    double tokens(const SourceAddress& k, Clock::time_point t) const;
    // Takes `amount` (negative: gives back) from `k`, never above its burst.
    void charge(const SourceAddress& k, Clock::time_point t, double amount);
    // Drops full buckets from the oldest, and the oldest whatever they hold while over `tracked`.
    void forget_full(Clock::time_point t);
    // Whether `source` (and, off-link IPv6, its /56 and /48) has a token at `t`; if so, takes
    // one from each.
    bool take(const SourceAddress& source, Clock::time_point t);
    // Gives back what take() took from `source` (and its /56 and /48).
    void give_back(const SourceAddress& source, Clock::time_point t);
    bool contains(const SourceAddress& k) const { return buckets_.contains(k); }
    std::size_t size() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
        std::list<SourceAddress>::iterator lru;
    };
    std::pair<double, double> rate_of(const SourceAddress& k) const;

    Limits lim_;
    std::map<SourceAddress, Bucket> buckets_;
    std::list<SourceAddress> lru_;  // least recently charged first
};

}  // namespace tdlib::net
