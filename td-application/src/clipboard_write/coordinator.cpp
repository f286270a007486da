#include "td_application/clipboard_write/coordinator.hpp"

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::clipboard_write {

namespace {
constexpr const char* kTarget = "td_application::clipboard_write::coordinator";
using td_core::clipboard::ClipboardChangeOrigin;
using td_core::clipboard::SystemClipboardError;
using td_core::clipboard::ClipboardWriteIntent;
}  // namespace

ClipboardWriteCoordinator::ClipboardWriteCoordinator(
    std::shared_ptr<td_core::clipboard::SystemClipboardPort> system_clipboard,
    std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> change_origin)
    : system_clipboard_(std::move(system_clipboard)), change_origin_(std::move(change_origin)) {}

boost::asio::awaitable<std::expected<void, SystemClipboardError>> ClipboardWriteCoordinator::write(
    td_core::clipboard::ClipboardSnapshot snapshot, ClipboardWriteIntent intent) {
    const std::string key = snapshot.origin_guard_key();
    const std::string key_tag = td_core::clipboard::identity_key_log_tag(key);
    const std::string intent_name(td_core::clipboard::to_string(intent));
    // Content keys reach logs and spans only as keyed tags.
    auto span = TD_INFO_SPAN(kTarget, "clipboard_write_coordinator.write", {"intent", intent_name},
                             {"origin_guard_key", key_tag});
    auto in_span = span.enter();

    if (intent == ClipboardWriteIntent::RemotePush) {
        co_await change_origin_->remember_remote_snapshot_guard(key, kRemoteGuardTtl);
    } else {
        co_await change_origin_->remember_local_snapshot_guard(key, kLocalGuardTtl);
    }
    // The watcher drops a change that repeats what it saw last, so writing that same content is
    // never reported back; an armed slot would then claim the user's next copy instead.
    const bool repeat_of_last_change = co_await change_origin_->is_last_delivered(key);
    // Armed before the write: the watcher may see the change and match its guard (which clears the
    // slot) before the write returns, and a slot armed after that would claim the user's next copy.
    if (!repeat_of_last_change) {
        if (intent == ClipboardWriteIntent::LocalRestore) {
            co_await change_origin_->set_next_origin(ClipboardChangeOrigin::LocalRestore, kLocalRestoreNextOriginTtl);
        } else if (intent == ClipboardWriteIntent::RemotePush) {
            co_await change_origin_->set_next_origin(ClipboardChangeOrigin::RemotePush, kRemotePushNextOriginTtl);
        }
    }

    // A concurrent reader can hold the clipboard for seconds: keep the I/O threads free.
    auto clipboard = system_clipboard_;
    // Named: no temporaries in a co_await (HACKING.md).
    auto job = [clipboard, snapshot = std::move(snapshot)] { return clipboard->write_snapshot(snapshot); };
    auto written = co_await tdlib::async::run_blocking(std::move(job));
    std::expected<void, SystemClipboardError> result =
        written ? std::move(*written) : std::unexpected(SystemClipboardError{written.error().to_string()});

    if (!result) {
        TD_ERROR(kTarget, "clipboard_write_coordinator: OS clipboard write failed", {"error", result.error().message},
                 {"intent", intent_name}, {"origin_guard_key", key_tag});
        (void)co_await change_origin_->resolve_origin(key, ClipboardChangeOrigin::LocalCapture);
        co_return result;
    }
    co_return result;
}

boost::asio::awaitable<std::expected<void, SystemClipboardError>> ClipboardWriteCoordinator::write(
    td_core::clipboard::ClipboardSnapshot snapshot) {
    co_return co_await write(std::move(snapshot), ClipboardWriteIntent::RemotePush);
}

}  // namespace td_application::clipboard_write
