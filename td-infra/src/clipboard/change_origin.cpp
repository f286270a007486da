#include "td_infra/clipboard/change_origin.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

boost::asio::awaitable<std::uint64_t> ChangeOriginTracker::begin_own_write(ClipboardChangeOrigin origin) {
    std::lock_guard lk(mu_);
    own_writes_.push_back(OwnWrite{++next_write_id_, origin, std::nullopt});
    while (own_writes_.size() > kMaxGuards) own_writes_.pop_front();
    co_return next_write_id_;
}

boost::asio::awaitable<void> ChangeOriginTracker::end_own_write(std::uint64_t write, std::optional<std::uint32_t> owned_since) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(own_writes_.begin(), own_writes_.end(), [&](const OwnWrite& w) { return w.id == write; });
    // Gone already: its change was seen before the write returned.
    if (it == own_writes_.end()) co_return;
    if (owned_since) {
        it->owned_since = owned_since;
    } else {
        own_writes_.erase(it);
    }
    co_return;
}

boost::asio::awaitable<ClipboardChangeOrigin> ChangeOriginTracker::resolve_owner(td_core::clipboard::ClipboardOwner owner,
                                                                                std::string content_key) {
    std::lock_guard lk(mu_);
    // Server times wrap after 49 days: compared as a difference.
    const auto before = [&](std::uint32_t t) { return static_cast<std::int32_t>(t - owner.since) < 0; };
    // Changes are reported in the order the server made them: a write that took the clipboard
    // before this change and was not claimed yet was replaced before it was read (or its report
    // dropped), and no later change is its own.
    std::erase_if(own_writes_, [&](const OwnWrite& w) { return w.owned_since && before(*w.owned_since); });
    if (!owner.daemon) {
        // A program that takes over what the daemon wrote (a clipboard manager) is not the user:
        // sending it back would start a loop between the devices.
        if (held_ && held_->key == content_key) {
            TD_DEBUG(kTarget, "change_origin another client took over the daemon's own write", {"owner_window", owner.window},
                     {"resolved_origin", origin_name(held_->origin)});
            co_return held_->origin;
        }
        held_.reset();
        TD_DEBUG(kTarget, "change_origin change owned by another client", {"owner_window", owner.window},
                 {"resolved_origin", origin_name(ClipboardChangeOrigin::LocalCapture)});
        co_return ClipboardChangeOrigin::LocalCapture;
    }
    auto it = std::find_if(own_writes_.begin(), own_writes_.end(),
                           [&](const OwnWrite& w) { return w.owned_since == owner.since; });
    // The change can be seen before its write has returned with the time it took.
    if (it == own_writes_.end())
        it = std::find_if(own_writes_.begin(), own_writes_.end(), [](const OwnWrite& w) { return !w.owned_since; });
    if (it == own_writes_.end()) {
        // Written through the daemon's window but announced by no writer: still not a user's copy.
        TD_DEBUG(kTarget, "change_origin own change of no announced write",
                 {"resolved_origin", origin_name(ClipboardChangeOrigin::LocalRestore)});
        held_ = Held{std::move(content_key), ClipboardChangeOrigin::LocalRestore};
        co_return ClipboardChangeOrigin::LocalRestore;
    }
    const auto origin = it->origin;
    own_writes_.erase(it);
    held_ = Held{std::move(content_key), origin};
    TD_DEBUG(kTarget, "change_origin own write matched", {"resolved_origin", origin_name(origin)});
    co_return origin;
}

boost::asio::awaitable<void> ChangeOriginTracker::wait_claimed(std::uint64_t write, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lk(mu_);
            const bool open = std::any_of(own_writes_.begin(), own_writes_.end(), [&](const OwnWrite& w) { return w.id == write; });
            if (!open) co_return;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            TD_DEBUG(kTarget, "change_origin own write not claimed in time", {"limit_ms", static_cast<std::int64_t>(limit.count())});
            co_return;
        }
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

std::size_t ChangeOriginTracker::own_write_count() const {
    std::lock_guard lk(mu_);
    return own_writes_.size();
}

std::size_t ChangeOriginTracker::guard_count() const {
    std::lock_guard lk(mu_);
    return guards_.size();
}

}  // namespace td_infra::clipboard::change_origin
