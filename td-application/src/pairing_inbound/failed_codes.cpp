/*
 * Limits how often wrong invitation codes may be tried, by counting recent failures per remote,
 * source address, prefix and shared key. admit() decides whether a code may be checked, and
 * failed() records one that turned out wrong. Both call expire() first, so the tallies agree with
 * the two queues they are derived from. Shared keys have a queue of their own because their window
 * differs from the others'.
 */
#include "td_application/pairing_inbound/failed_codes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace td_application::pairing_inbound {

namespace {

template <class Map, class Key>
const typename Map::mapped_type* find(const Map& m, const std::optional<Key>& k) {
    if (!k) return nullptr;
    const auto it = m.find(*k);
    return it == m.end() ? nullptr : &it->second;
}

template <class Map, class Key>
void count_up(Map& m, const std::optional<Key>& k, tdlib::async::Instant at) {
    if (!k) return;
    auto& t = m[*k];
    ++t.count;
    t.latest = at;
}

// Erases a key at zero, so the maps hold just the keys with failures still in the window. latest
// needs no rollback: the oldest failures leave first, so the newest one is still counted.
template <class Map, class Key>
void count_down(Map& m, const std::optional<Key>& k) {
    if (!k) return;
    if (auto it = m.find(*k); it != m.end() && --it->second.count == 0) m.erase(it);
}

}  // namespace

FailedCodeLimiter::FailedCodeLimiter(FailedCodeLimits limits, std::shared_ptr<tdlib::async::MonotonicClock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

void FailedCodeLimiter::expire() {
    const auto now = clock_->now();
    // Entries are queued in time order, so looking at the front is enough. A failure exactly one
    // window old is already out: with a 60 s window, one made at 10 s leaves at 70 s.
    while (!failures_.empty() && now - failures_.front().at >= limits_.window) {
        const auto& f = failures_.front();
        count_down(per_remote_, std::optional(f.remote));
        count_down(per_source_, f.source.address);
        count_down(per_prefix56_, f.source.within56);
        count_down(per_prefix48_, f.source.within48);
        failures_.pop_front();
    }
    while (!shared_failures_.empty() && now - shared_failures_.front().first >= limits_.shared_window) {
        count_down(per_shared_, std::optional(shared_failures_.front().second));
        shared_failures_.pop_front();
    }
}

FailedCodeLimiter::Decision FailedCodeLimiter::admit(const Remote& remote, const Source& source) {
    using Limit = Decision::Limit;
    expire();
    const auto now = clock_->now();
    // These three arrays run in parallel, so their order must match. It also decides which limit
    // is named when several are reached; both prefix widths are reported as Prefix.
    const Tally* const tallies[] = {find(per_remote_, std::optional(remote)), find(per_source_, source.address),
                                    find(per_prefix56_, source.within56), find(per_prefix48_, source.within48)};
    const std::size_t shares[] = {limits_.per_remote, limits_.per_source, limits_.per_prefix56, limits_.per_prefix48};
    const Limit names[] = {Limit::Remote, Limit::Source, Limit::Prefix, Limit::Prefix};
    Decision d;
    // A refusal by a key's own failures lasts until its latest failure leaves the window, at most.
    auto refuse = [&](Limit why, const Tally& t, std::chrono::milliseconds window) {
        d.refused_by = why;
        d.retry_after = std::chrono::ceil<std::chrono::milliseconds>(t.latest + window - now);
    };
    if (failures_.size() >= limits_.ceiling) {
        d.refused_by = Limit::Ceiling;
        // Until enough of the oldest have left the window to bring the count under the ceiling.
        const auto& last_out = failures_[failures_.size() - limits_.ceiling];
        d.retry_after = std::chrono::ceil<std::chrono::milliseconds>(last_out.at + limits_.window - now);
    } else {
        for (std::size_t i = 0; i < std::size(tallies) && d.refused_by == Limit::None; ++i)
            if (tallies[i] && tallies[i]->count >= shares[i]) refuse(names[i], *tallies[i], limits_.window);
        // A shared key stands for many parties: only its own share refuses it.
        if (const Tally* shared = find(per_shared_, source.shared);
            d.refused_by == Limit::None && shared && shared->count >= limits_.per_shared)
            refuse(Limit::Shared, *shared, limits_.shared_window);
        // Past the total, a caller is refused only if one of its own keys has failed within the
        // window. A caller without failures still gets through until the ceiling is reached.
        if (d.refused_by == Limit::None && failures_.size() >= limits_.total) {
            const Tally* latest = nullptr;
            for (const auto* t : tallies)
                if (t && (!latest || t->latest > latest->latest)) latest = t;
            if (latest) refuse(Limit::Total, *latest, limits_.window);
        }
    }
    if (d.refused_by == Limit::None) {
        refusing_ = false;
        return d;
    }
    // Just the first refusal of a run carries a warning, with the number passed over since the one
    // before. Five refusals in a row warn once with 0; after an admission, the next refusal warns
    // with 4.
    if (refusing_) {
        ++passed_over_;
    } else {
        refusing_ = true;
        d.warn = std::exchange(passed_over_, 0);
    }
    return d;
}

// Counts up the same keys that expire() counts down, so a key added to one must be added to the
// other.
void FailedCodeLimiter::failed(const Remote& remote, const Source& source) {
    expire();
    const auto now = clock_->now();
    failures_.push_back({now, remote, source});
    count_up(per_remote_, std::optional(remote), now);
    count_up(per_source_, source.address, now);
    count_up(per_prefix56_, source.within56, now);
    count_up(per_prefix48_, source.within48, now);
    if (source.shared) {
        count_up(per_shared_, source.shared, now);
        shared_failures_.emplace_back(now, *source.shared);
    }
}

const char* limit_name(FailedCodeLimiter::Decision::Limit limit) {
    using Limit = FailedCodeLimiter::Decision::Limit;
    switch (limit) {
        case Limit::None: return "none";
        case Limit::Remote: return "per_remote";
        case Limit::Source: return "per_source";
        case Limit::Prefix: return "per_prefix";
        case Limit::Shared: return "per_shared";
        case Limit::Total: return "total";
        case Limit::Ceiling: return "ceiling";
    }
    return "?";
}

std::string refusal_text(const FailedCodeLimiter::Decision& decision) {
    // Rounded up and at least one second, so 1200 ms reads as 2 s and the text never says 0 s.
    const auto seconds = std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(decision.retry_after).count());
    using Limit = FailedCodeLimiter::Decision::Limit;
    const auto refusal = td_core::pairing::kFailedCodesRefusal;
    if (decision.refused_by == Limit::Ceiling)
        return fmt::format("{} from everywhere; this device checks no codes for now; try again in {} s", refusal, seconds);
    if (decision.refused_by == Limit::Shared)
        return fmt::format("{} from this network or relay; try again in {} s", refusal, seconds);
    return fmt::format("{} from this device or its network; try again in {} s", refusal, seconds);
}

}  // namespace td_application::pairing_inbound
