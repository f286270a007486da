#pragma once
// Restoring a history entry for local clients: the restore, then the move to the head of the
// history once the watcher has seen the restore's change (and stored every copy made before it).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "td_application/usecases/clipboard_restore/restore_selection.hpp"
#include "td_application/usecases/clipboard_restore/touch_entry.hpp"

namespace td_application::facade::clipboard_restore {

struct ClipboardRestoreError {
    enum class Kind { NotFound, Failed };
    Kind kind;
    std::string detail;  // Failed: the restore's error text
    std::string to_string() const;
    friend bool operator==(const ClipboardRestoreError&, const ClipboardRestoreError&) = default;
};

class ClipboardRestoreFacade {
public:
    ClipboardRestoreFacade(std::shared_ptr<usecases::clipboard_restore::restore_selection::RestoreSelectionUseCase> restore,
                           std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries,
                           std::shared_ptr<tdlib::async::ClockPort> clock);

    boost::asio::awaitable<std::expected<void, ClipboardRestoreError>> restore_entry(const std::string& entry_id);

private:
    std::shared_ptr<usecases::clipboard_restore::restore_selection::RestoreSelectionUseCase> restore_;
    usecases::clipboard_restore::touch_entry::TouchClipboardEntryUseCase touch_;
};

}  // namespace td_application::facade::clipboard_restore
