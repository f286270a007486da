#include "td_application/clipboard_write/coordinator.hpp"

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::clipboard_write {

namespace {
constexpr const char* kTarget = "td_application::clipboard_write::coordinator";
using td_core::clipboard::ClipboardWriteDone;
using td_core::clipboard::SystemClipboardError;
using td_core::clipboard::ClipboardWriteIntent;
}  // namespace

ClipboardWriteCoordinator::ClipboardWriteCoordinator(
    std::shared_ptr<td_core::clipboard::SystemClipboardPort> system_clipboard,
    std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> change_origin, std::chrono::milliseconds settle_limit)
    : system_clipboard_(std::move(system_clipboard)), change_origin_(std::move(change_origin)), settle_limit_(settle_limit) {}

boost::asio::awaitable<std::expected<ClipboardWriteDone, SystemClipboardError>> ClipboardWriteCoordinator::write(
    td_core::clipboard::ClipboardSnapshot snapshot, ClipboardWriteIntent intent, td_core::clipboard::OwnWriteHeld held) {
    const std::string key = snapshot.origin_guard_key();
    const std::string key_tag = td_core::clipboard::identity_key_log_tag(key);
    const std::string intent_name(td_core::clipboard::to_string(intent));
    // Content keys reach logs and spans only as keyed tags.
    auto span = TD_INFO_SPAN(kTarget, "clipboard_write_coordinator.write", {"intent", intent_name},
                             {"origin_guard_key", key_tag});
    auto in_span = span.enter();

    // Announced before the write: the watcher may report the change before the write returns.
    const auto origin = td_core::clipboard::to_change_origin(intent);
    // What follows the write goes with it: the change that claims it may come before the write
    // returns. While no watcher reports changes, none will: it runs once the write returns.
    const bool watched = change_origin_->watched();
    td_core::clipboard::OwnWriteHeld handed = watched ? held : td_core::clipboard::OwnWriteHeld{};
    const std::uint64_t own_write = co_await change_origin_->begin_own_write(origin, std::move(handed));

    // A concurrent reader can hold the clipboard for seconds: keep the I/O threads free.
    auto clipboard = system_clipboard_;
    // A restore was asked for before any copy made while it is written: such a copy is the later act.
    snapshot.yields_to_later_copy = intent == ClipboardWriteIntent::LocalRestore;
    // Named: no temporaries in a co_await (HACKING.md).
    // What the write replaced is asked for at once, before another write is made.
    auto job = [clipboard, snapshot = std::move(snapshot)] {
        auto owner = clipboard->write_snapshot(snapshot);
        std::shared_ptr<const td_core::clipboard::ClipboardSnapshot> replaced;
        if (owner && !owner->unchanged) replaced = clipboard->replaced_by_write(owner->since);
        return std::make_pair(std::move(owner), std::move(replaced));
    };
    auto written = co_await tdlib::async::run_blocking(std::move(job));
    std::expected<td_core::clipboard::ClipboardOwner, SystemClipboardError> result =
        written ? std::move(written->first) : std::unexpected(SystemClipboardError{written.error().to_string()});

    // The record of this write is claimed by the change it caused alone, and goes with a failure.
    // A write that found its content on the clipboard already took nothing: no change follows; nor
    // is one known by a clipboard that names no window of ours.
    std::optional<std::uint32_t> owned_since;
    std::optional<td_core::clipboard::ClipboardContent> replaced;
    const bool followed = result && !result->unchanged && result->window != 0;
    if (followed) {
        owned_since = result->since;
        replaced = result->replaced;
    }
    co_await change_origin_->end_own_write(own_write, owned_since, std::move(replaced));
    if (!result) {
        TD_ERROR(kTarget, "clipboard_write_coordinator: OS clipboard write failed", {"error", result.error().message},
                 {"intent", intent_name}, {"origin_guard_key", key_tag});
        co_return std::unexpected(std::move(result.error()));
    }
    ClipboardWriteDone done;
    done.replaced = std::move(written->second);
    if (result->superseded) {
        // The copy holds the clipboard and is taken as any copy: it is the newest, not this write.
        done.still_held = false;
        TD_INFO(kTarget, "clipboard_write_coordinator: a copy made as the write went on holds the clipboard; the write gave way to it",
                {"intent", intent_name}, {"origin_guard_key", key_tag});
    } else if (!followed || !watched) {
        if (result->unchanged) {
            TD_DEBUG(kTarget, "clipboard_write_coordinator: the clipboard holds this content already; nothing written",
                     {"intent", intent_name}, {"origin_guard_key", key_tag});
        }
        // No change of the write's own comes to claim it, or no watcher to see it: the clipboard
        // holds it now.
        if (held) co_await held();
    } else {
        // The watcher reports changes in order: once it has claimed this write's change, every
        // copy made before the write (one the write replaced too) has been taken, and what follows
        // the write has run after them. A watcher behind by more than the limit runs it when it
        // gets there.
        done.still_held = co_await change_origin_->wait_claimed(own_write, settle_limit_);
        if (!done.still_held) {
            TD_DEBUG(kTarget, "clipboard_write_coordinator: a later change replaced the write already",
                     {"intent", intent_name}, {"origin_guard_key", key_tag});
        }
    }
    co_return done;
}

boost::asio::awaitable<std::expected<ClipboardWriteDone, SystemClipboardError>> ClipboardWriteCoordinator::write(
    td_core::clipboard::ClipboardSnapshot snapshot) {
    co_return co_await write(std::move(snapshot), ClipboardWriteIntent::RemotePush);
}

}  // namespace td_application::clipboard_write
