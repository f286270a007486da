#include "td_application/facade/clipboard_restore/facade.hpp"

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::facade::clipboard_restore {
namespace {
constexpr const char* kTarget = "td_application::facade::clipboard_restore";

// The restored entry becomes the newest: run once the clipboard holds it, after every copy made
// before the restore has been stored.
boost::asio::awaitable<void> make_newest(usecases::clipboard_restore::touch_entry::TouchClipboardEntryUseCase touch,
                                         std::string entry_id) {
    auto touched = co_await touch.execute(entry_id);
    if (!touched) {
        TD_WARN(kTarget, "touch_clipboard_entry failed after restore", {"error", touched.error().to_string()},
                {"entry_id", entry_id});
    }
}
}  // namespace

std::string ClipboardRestoreError::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "clipboard entry not found";
        case Kind::Failed: return "clipboard restore failed: " + detail;
    }
    return detail;
}

ClipboardRestoreFacade::ClipboardRestoreFacade(
    std::shared_ptr<usecases::clipboard_restore::restore_selection::RestoreSelectionUseCase> restore,
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries, std::shared_ptr<tdlib::async::ClockPort> clock)
    : restore_(std::move(restore)), touch_(std::move(entries), std::move(clock)) {}

boost::asio::awaitable<std::expected<void, ClipboardRestoreError>> ClipboardRestoreFacade::restore_entry(
    const std::string& entry_id) {
    auto span = TD_INFO_SPAN(kTarget, "restore_entry", {"entry_id", entry_id});
    auto entered = span.enter();
    td_core::clipboard::OwnWriteHeld newest = [touch = touch_, entry_id] { return make_newest(touch, entry_id); };
    auto restored = co_await restore_->execute(entry_id, newest);
    if (!restored) {
        // Decided by the error's kind, not its text: a file or message that happens to say
        // "not found" is still a failed restore.
        const auto& e = restored.error();
        if (e.is_not_found()) co_return std::unexpected(ClipboardRestoreError{ClipboardRestoreError::Kind::NotFound, {}});
        co_return std::unexpected(ClipboardRestoreError{ClipboardRestoreError::Kind::Failed, e.to_string()});
    }
    co_return std::expected<void, ClipboardRestoreError>{};
}

}  // namespace td_application::facade::clipboard_restore
