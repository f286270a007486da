#pragma once
// The one shared place where the daemon's own clipboard writes are announced, and where each
// observed change asks who caused it. A change is the daemon's own when its own window took the
// clipboard for it, at the time one of its writes took it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "td_core/clipboard/storage_ports.hpp"

namespace td_infra::clipboard::change_origin {

using td_core::clipboard::ClipboardChangeOrigin;

class ChangeOriginTracker final : public td_core::clipboard::ClipboardChangeOriginPort {
public:
    // Writes announced and not yet claimed are held up to this many; the oldest goes first.
    static constexpr std::size_t kMaxOwnWrites = 256;
    // How long after a write's change (server time) a program putting back what it replaced is a
    // clipboard manager keeping its own content; later, the user copying that content again.
    static constexpr std::int32_t kPutBackWindowMs = 1000;
    // How long another program's change waits for what a write read, when the write's change was
    // seen before the write returned with it.
    static constexpr std::chrono::milliseconds kReadingWait{1000};

    boost::asio::awaitable<std::uint64_t> begin_own_write(ClipboardChangeOrigin origin,
                                                          td_core::clipboard::OwnWriteHeld held) override;
    boost::asio::awaitable<void> end_own_write(std::uint64_t write, std::optional<std::uint32_t> owned_since,
                                               std::optional<td_core::clipboard::ClipboardContent> replaced) override;
    boost::asio::awaitable<ClipboardChangeOrigin> resolve_owner(td_core::clipboard::ClipboardOwner owner,
                                                                 td_core::clipboard::ClipboardContent content) override;
    bool holds_last_write(const td_core::clipboard::ClipboardContent& content) const override;
    boost::asio::awaitable<bool> wait_claimed(std::uint64_t write, std::chrono::milliseconds limit) override;
    void set_watched(bool watched) override { watched_ = watched; }
    bool watched() const override { return watched_; }

    // Number of own writes whose change has not been seen yet.
    std::size_t own_write_count() const;

private:
    // One write of the daemon's own, from just before it takes the clipboard until the change it
    // caused is seen (or a later one shows it never will be).
    struct OwnWrite {
        std::uint64_t id = 0;
        ClipboardChangeOrigin origin = ClipboardChangeOrigin::LocalCapture;
        std::optional<std::uint32_t> owned_since;  // none while the write is under way
        // What another program held as the write replaced it, read by the write.
        std::optional<td_core::clipboard::ClipboardContent> replaced;
        // Run once the write's change is claimed.
        td_core::clipboard::OwnWriteHeld on_held;
    };

    // Who caused the change, decided with the lock held; `follow_up` gets what follows the write
    // the change claims, which resolve_owner runs once the lock is let go.
    ClipboardChangeOrigin claim(const td_core::clipboard::ClipboardOwner& owner, td_core::clipboard::ClipboardContent content,
                                td_core::clipboard::OwnWriteHeld& follow_up);

    std::atomic<bool> watched_{false};
    // Held only for short bodies that never suspend.
    mutable std::mutex mu_;
    std::deque<OwnWrite> own_writes_;
    std::uint64_t next_write_id_ = 0;
    // The write whose change is the latest seen (0: the latest was no write's).
    std::uint64_t latest_claimed_ = 0;
    // The claimed write whose follow-up is running (0: none): waited for as if not claimed yet.
    std::uint64_t following_ = 0;
    // What the daemon's last claimed write put on the clipboard, until the user copies other content.
    // Contents are compared kind by kind (holds_same_content): the same first kind with another
    // image beside it is the user's copy of other content.
    struct Held {
        td_core::clipboard::ClipboardContent content;
        ClipboardChangeOrigin origin;
        // What the write replaced, until the next change: a program putting it back at once (a
        // clipboard manager keeping its own content) repeats what the clipboard held and is not the user.
        // It is the content of the change seen before the write, and what the write read from
        // another program as it took the clipboard: after a restart no change was seen, and a
        // take-over offering held content under other targets is passed over by the watcher.
        std::optional<td_core::clipboard::ClipboardContent> replaced;
        std::optional<td_core::clipboard::ClipboardContent> replaced_read;
        std::uint32_t made_at = 0;  // the server time the write's change was made
        // The write whose change this is, claimed before the write returned: what it read comes later.
        std::uint64_t reading_due = 0;
        // The change holds what the write took over from another program.
        bool put_back(const td_core::clipboard::ClipboardContent& change) const {
            return (replaced && holds_same_content(*replaced, change)) || (replaced_read && holds_same_content(*replaced_read, change));
        }
        // The change holds what the write put on the clipboard (a program taking it over).
        bool taken_over(const td_core::clipboard::ClipboardContent& change) const { return holds_same_content(content, change); }
    };
    std::optional<Held> held_;
    // The content of the latest change seen.
    std::optional<td_core::clipboard::ClipboardContent> current_;
};

}  // namespace td_infra::clipboard::change_origin
