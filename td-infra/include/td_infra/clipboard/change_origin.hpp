#pragma once
// The one shared place where the daemon's own clipboard writes are announced, and where each
// observed change asks who caused it. A change is the daemon's own when its own window took the
// clipboard for it, at the time one of its writes took it; the content-keyed guards and the
// next-origin slot remain for callers that have no owner to go by.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "td_core/clipboard/storage_ports.hpp"

namespace td_infra::clipboard::change_origin {

using td_core::clipboard::ClipboardChangeOrigin;

struct SnapshotGuard {
    std::string origin_guard_key;
    std::chrono::steady_clock::time_point expires_at;
    ClipboardChangeOrigin origin;
};

class ChangeOriginTracker final : public td_core::clipboard::ClipboardChangeOriginPort {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using NowFn = std::function<Instant()>;

    static constexpr std::size_t kMaxGuards = 256;

    // `now` is the monotonic clock; tests pass a manual one.
    explicit ChangeOriginTracker(NowFn now = [] { return std::chrono::steady_clock::now(); });

    boost::asio::awaitable<void> set_next_origin(ClipboardChangeOrigin origin, Duration ttl) override;
    boost::asio::awaitable<ClipboardChangeOrigin> take_next_origin_or(ClipboardChangeOrigin fallback) override;
    boost::asio::awaitable<bool> has_pending() override;
    boost::asio::awaitable<void> remember_remote_snapshot_guard(std::string origin_guard_key, Duration ttl) override;
    boost::asio::awaitable<void> remember_local_snapshot_guard(std::string origin_guard_key, Duration ttl) override;
    boost::asio::awaitable<ClipboardChangeOrigin> resolve_origin(std::string origin_guard_key,
                                                                  ClipboardChangeOrigin fallback) override;
    boost::asio::awaitable<std::uint64_t> begin_own_write(ClipboardChangeOrigin origin) override;
    boost::asio::awaitable<void> end_own_write(std::uint64_t write, std::optional<std::uint32_t> owned_since) override;
    boost::asio::awaitable<ClipboardChangeOrigin> resolve_owner(td_core::clipboard::ClipboardOwner owner,
                                                                 std::string content_key) override;
    boost::asio::awaitable<void> wait_claimed(std::uint64_t write, std::chrono::milliseconds limit) override;

    // Number of guards held (after no purge); for tests and diagnostics.
    std::size_t guard_count() const;
    // Number of own writes whose change has not been seen yet.
    std::size_t own_write_count() const;

private:
    struct Slot {
        ClipboardChangeOrigin origin;
        Instant expires_at;
    };
    // One write of the daemon's own, from just before it takes the clipboard until the change it
    // caused is seen (or a later one shows it never will be).
    struct OwnWrite {
        std::uint64_t id = 0;
        ClipboardChangeOrigin origin = ClipboardChangeOrigin::LocalCapture;
        std::optional<std::uint32_t> owned_since;  // none while the write is under way
    };

    void purge(Instant now);
    void remember(std::string key, ClipboardChangeOrigin origin, Duration ttl);
    static Instant expiry(Instant now, Duration ttl);

    NowFn now_;
    // Held only for short bodies that never suspend.
    mutable std::mutex mu_;
    std::deque<SnapshotGuard> guards_;
    std::optional<Slot> slot_;
    std::deque<OwnWrite> own_writes_;
    std::uint64_t next_write_id_ = 0;
    // What the daemon's last claimed write put on the clipboard, until the user copies other content.
    struct Held {
        std::string key;
        ClipboardChangeOrigin origin;
    };
    std::optional<Held> held_;
};

}  // namespace td_infra::clipboard::change_origin
