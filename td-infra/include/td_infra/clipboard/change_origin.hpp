#pragma once
// The one shared place where the daemon's own clipboard writes are announced (guards by content
// key, plus a one-shot next-origin slot), and where each observed change asks who caused it.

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
    void record_delivered(std::string origin_guard_key) override;
    boost::asio::awaitable<bool> is_last_delivered(std::string origin_guard_key) override;

    // Number of guards held (after no purge); for tests and diagnostics.
    std::size_t guard_count() const;

private:
    struct Slot {
        ClipboardChangeOrigin origin;
        Instant expires_at;
    };

    void purge(Instant now);
    void remember(std::string key, ClipboardChangeOrigin origin, Duration ttl);
    static Instant expiry(Instant now, Duration ttl);

    NowFn now_;
    // Held only for short bodies that never suspend.
    mutable std::mutex mu_;
    std::deque<SnapshotGuard> guards_;
    std::optional<Slot> slot_;
    std::optional<std::string> last_delivered_key_;
};

}  // namespace td_infra::clipboard::change_origin
