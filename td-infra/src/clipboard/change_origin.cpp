#include "td_infra/clipboard/change_origin.hpp"

#include <algorithm>

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::clipboard::change_origin {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::change_origin";

std::string origin_name(ClipboardChangeOrigin o) { return std::string(td_core::clipboard::to_string(o)); }
}  // namespace

ChangeOriginTracker::ChangeOriginTracker(NowFn now) : now_(std::move(now)) {}

ChangeOriginTracker::Instant ChangeOriginTracker::expiry(Instant now, Duration ttl) {
    // An expiry that cannot be represented degrades to the instant itself.
    if (ttl < Duration::zero() || ttl > Instant::max() - now) return now;
    return now + ttl;
}

void ChangeOriginTracker::purge(Instant now) {
    if (slot_ && slot_->expires_at < now) slot_.reset();
    // Only the front is examined: a shorter guard behind a longer one stays until the front goes.
    while (!guards_.empty() && guards_.front().expires_at < now) guards_.pop_front();
}

void ChangeOriginTracker::remember(std::string key, ClipboardChangeOrigin origin, Duration ttl) {
    const Instant now = now_();
    const Instant expires_at = expiry(now, ttl);
    std::lock_guard lk(mu_);
    purge(now);
    const auto ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
    TD_DEBUG(kTarget,
             origin == ClipboardChangeOrigin::LocalRestore ? "change_origin remember local snapshot guard"
                                                           : "change_origin remember remote snapshot guard",
             {"snapshot_hash", td_core::clipboard::identity_key_log_tag(key)}, {"ttl_ms", static_cast<std::int64_t>(ttl_ms)});
    auto same = std::find_if(guards_.begin(), guards_.end(), [&](const SnapshotGuard& g) {
        return g.origin == origin && g.origin_guard_key == key;
    });
    if (same != guards_.end()) {
        same->expires_at = expires_at;
        return;
    }
    guards_.push_back(SnapshotGuard{std::move(key), expires_at, origin});
    while (guards_.size() > kMaxGuards) guards_.pop_front();
}

boost::asio::awaitable<void> ChangeOriginTracker::set_next_origin(ClipboardChangeOrigin origin, Duration ttl) {
    const Instant now = now_();
    const Instant expires_at = expiry(now, ttl);
    std::lock_guard lk(mu_);
    purge(now);
    slot_ = Slot{origin, expires_at};
    co_return;
}

boost::asio::awaitable<ClipboardChangeOrigin> ChangeOriginTracker::take_next_origin_or(ClipboardChangeOrigin fallback) {
    std::lock_guard lk(mu_);
    const Instant now = now_();
    purge(now);
    auto slot = std::exchange(slot_, std::nullopt);
    co_return (slot && !(slot->expires_at < now)) ? slot->origin : fallback;
}

boost::asio::awaitable<bool> ChangeOriginTracker::has_pending() {
    std::lock_guard lk(mu_);
    purge(now_());
    co_return slot_.has_value() || !guards_.empty();
}

boost::asio::awaitable<void> ChangeOriginTracker::remember_remote_snapshot_guard(std::string origin_guard_key,
                                                                                 Duration ttl) {
    remember(std::move(origin_guard_key), ClipboardChangeOrigin::RemotePush, ttl);
    co_return;
}

boost::asio::awaitable<void> ChangeOriginTracker::remember_local_snapshot_guard(std::string origin_guard_key,
                                                                                Duration ttl) {
    remember(std::move(origin_guard_key), ClipboardChangeOrigin::LocalRestore, ttl);
    co_return;
}

boost::asio::awaitable<ClipboardChangeOrigin> ChangeOriginTracker::resolve_origin(std::string origin_guard_key,
                                                                                 ClipboardChangeOrigin fallback) {
    std::lock_guard lk(mu_);
    const Instant now = now_();
    purge(now);
    auto hit = std::find_if(guards_.begin(), guards_.end(),
                            [&](const SnapshotGuard& g) { return g.origin_guard_key == origin_guard_key; });
    if (hit != guards_.end()) {
        const auto origin = hit->origin;
        guards_.erase(hit);
        slot_.reset();
        TD_DEBUG(kTarget, "change_origin snapshot guard matched",
                 {"snapshot_hash", td_core::clipboard::identity_key_log_tag(origin_guard_key)},
                 {"resolved_origin", origin_name(origin)});
        co_return origin;
    }
    auto slot = std::exchange(slot_, std::nullopt);
    if (slot && !(slot->expires_at < now)) {
        TD_DEBUG(kTarget, "change_origin next-origin fallback matched",
                 {"snapshot_hash", td_core::clipboard::identity_key_log_tag(origin_guard_key)},
                 {"resolved_origin", origin_name(slot->origin)});
        co_return slot->origin;
    }
    TD_DEBUG(kTarget, "change_origin no guard matched; using default origin",
             {"snapshot_hash", td_core::clipboard::identity_key_log_tag(origin_guard_key)},
             {"resolved_origin", origin_name(fallback)});
    co_return fallback;
}

void ChangeOriginTracker::record_delivered(std::string origin_guard_key) {
    std::lock_guard lk(mu_);
    last_delivered_key_ = std::move(origin_guard_key);
}

boost::asio::awaitable<bool> ChangeOriginTracker::is_last_delivered(std::string origin_guard_key) {
    std::lock_guard lk(mu_);
    co_return last_delivered_key_ == origin_guard_key;
}

std::size_t ChangeOriginTracker::guard_count() const {
    std::lock_guard lk(mu_);
    return guards_.size();
}

}  // namespace td_infra::clipboard::change_origin
