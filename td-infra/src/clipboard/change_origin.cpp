#include "td_infra/clipboard/change_origin.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tdlib/log/log.hpp"

namespace td_infra::clipboard::change_origin {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::change_origin";

std::string origin_name(ClipboardChangeOrigin o) { return std::string(td_core::clipboard::to_string(o)); }

// When the server made the change, as far as it is known: the time its owner took the clipboard
// at can be much older (a write takes it at the time of the change it replaces).
std::uint32_t made_at(const td_core::clipboard::ClipboardOwner& owner) {
    return owner.made_at != 0 ? owner.made_at : owner.since;
}
}  // namespace

boost::asio::awaitable<std::uint64_t> ChangeOriginTracker::begin_own_write(ClipboardChangeOrigin origin,
                                                                           td_core::clipboard::OwnWriteHeld held) {
    std::lock_guard lk(mu_);
    own_writes_.push_back(OwnWrite{++next_write_id_, origin, std::nullopt, std::nullopt, std::move(held)});
    while (own_writes_.size() > kMaxOwnWrites) own_writes_.pop_front();
    co_return next_write_id_;
}

boost::asio::awaitable<void> ChangeOriginTracker::end_own_write(std::uint64_t write, std::optional<std::uint32_t> owned_since,
                                                               std::optional<td_core::clipboard::ClipboardContent> replaced) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(own_writes_.begin(), own_writes_.end(), [&](const OwnWrite& w) { return w.id == write; });
    // Gone already: its change was seen before the write returned. What the write read is what
    // its change replaced, unless a program has taken the write over since.
    if (it == own_writes_.end()) {
        if (held_ && held_->reading_due == write) {
            held_->reading_due = 0;
            held_->replaced_read = std::move(replaced);
        }
        co_return;
    }
    if (owned_since) {
        it->owned_since = owned_since;
        it->replaced = std::move(replaced);
    } else {
        own_writes_.erase(it);
    }
    co_return;
}

boost::asio::awaitable<ClipboardChangeOrigin> ChangeOriginTracker::resolve_owner(td_core::clipboard::ClipboardOwner owner,
                                                                                td_core::clipboard::ClipboardContent content) {
    // Another program's change right after a write whose own change was seen before the write
    // returned: what the write replaced comes with its end, a moment later (the write has let go
    // of the clipboard by then). Whether the change puts that back waits for it.
    if (!owner.daemon) {
        const auto give_up = std::chrono::steady_clock::now() + kReadingWait;
        std::optional<boost::asio::steady_timer> timer;
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (!held_ || held_->reading_due == 0 || held_->taken_over(content) || held_->put_back(content)) break;
            }
            if (std::chrono::steady_clock::now() >= give_up) break;
            if (!timer) {
                auto ex = co_await boost::asio::this_coro::executor;
                timer.emplace(ex);
            }
            timer->expires_after(std::chrono::milliseconds(2));
            co_await timer->async_wait(boost::asio::use_awaitable);
        }
    }
    td_core::clipboard::OwnWriteHeld follow_up;
    const auto origin = claim(owner, std::move(content), follow_up);
    if (follow_up) {
        // In the watcher's order: every change before the write's has been taken, and the next
        // waits for this one.
        co_await follow_up();
        std::lock_guard lk(mu_);
        following_ = 0;
    }
    co_return origin;
}

ClipboardChangeOrigin ChangeOriginTracker::claim(const td_core::clipboard::ClipboardOwner& owner, td_core::clipboard::ClipboardContent content,
                                                 td_core::clipboard::OwnWriteHeld& follow_up) {
    std::lock_guard lk(mu_);
    // Server times wrap after 49 days: compared as a difference.
    const auto before = [&](std::uint32_t t) { return static_cast<std::int32_t>(t - owner.since) < 0; };
    // Changes are reported in the order the server made them: a write that took the clipboard
    // before this change and was not claimed yet was replaced before it was read (or its report
    // dropped), and no later change is its own.
    std::erase_if(own_writes_, [&](const OwnWrite& w) { return w.owned_since && before(*w.owned_since); });
    const auto replaced = std::exchange(current_, content);
    if (!owner.daemon) {
        // A program that takes over what the daemon wrote (a clipboard manager) is not the user:
        // sending it back would start a loop between the devices.
        if (held_ && held_->taken_over(content)) {
            held_->replaced.reset();
            held_->replaced_read.reset();
            held_->reading_due = 0;
            TD_DEBUG(kTarget, "change_origin another client took over the daemon's own write", {"owner_window", owner.window},
                     {"resolved_origin", origin_name(held_->origin)});
            return held_->origin;
        }
        // Nor is one that puts back at once what the write replaced: that content is the
        // clipboard's, kept already; taken as a copy, two such programs loop between the devices.
        // Later, it is the user copying that content again.
        if (held_ && held_->put_back(content) &&
            static_cast<std::int32_t>(made_at(owner) - held_->made_at) <= kPutBackWindowMs) {
            const auto origin = held_->origin;
            held_.reset();
            latest_claimed_ = 0;
            TD_DEBUG(kTarget, "change_origin another client put back what the daemon's own write replaced",
                     {"owner_window", owner.window}, {"resolved_origin", origin_name(origin)});
            return origin;
        }
        held_.reset();
        latest_claimed_ = 0;
        TD_DEBUG(kTarget, "change_origin change owned by another client", {"owner_window", owner.window},
                 {"resolved_origin", origin_name(ClipboardChangeOrigin::LocalCapture)});
        return ClipboardChangeOrigin::LocalCapture;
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
        held_ = Held{std::move(content), ClipboardChangeOrigin::LocalRestore, replaced, std::nullopt, made_at(owner)};
        latest_claimed_ = 0;
        return ClipboardChangeOrigin::LocalRestore;
    }
    const auto origin = it->origin;
    latest_claimed_ = it->id;
    follow_up = std::move(it->on_held);
    if (follow_up) following_ = it->id;
    // What the write read comes with its end, which may be later.
    const std::uint64_t reading_due = it->owned_since ? 0 : it->id;
    held_ = Held{std::move(content), origin, replaced, std::move(it->replaced), made_at(owner), reading_due};
    own_writes_.erase(it);
    TD_DEBUG(kTarget, "change_origin own write matched", {"resolved_origin", origin_name(origin)});
    return origin;
}

bool ChangeOriginTracker::holds_last_write(const td_core::clipboard::ClipboardContent& content) const {
    std::lock_guard lk(mu_);
    return held_ && held_->taken_over(content);
}

boost::asio::awaitable<bool> ChangeOriginTracker::wait_claimed(std::uint64_t write, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lk(mu_);
            const bool open = following_ == write ||
                              std::any_of(own_writes_.begin(), own_writes_.end(), [&](const OwnWrite& w) { return w.id == write; });
            // Claimed, or dropped by a later change: the clipboard holds it only if no change came since.
            if (!open) co_return latest_claimed_ == write;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            TD_DEBUG(kTarget, "change_origin own write not claimed in time", {"limit_ms", static_cast<std::int64_t>(limit.count())});
            co_return true;
        }
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

std::size_t ChangeOriginTracker::own_write_count() const {
    std::lock_guard lk(mu_);
    return own_writes_.size();
}

}  // namespace td_infra::clipboard::change_origin
