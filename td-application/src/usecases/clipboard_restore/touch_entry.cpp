/*
 * Passes an entry's id and the clock's current time in milliseconds to the repository's
 * touch_entry, and hands a repository error on to the caller unchanged.
 */
#include "td_application/usecases/clipboard_restore/touch_entry.hpp"

namespace td_application::usecases::clipboard_restore::touch_entry {

boost::asio::awaitable<std::expected<void, tdlib::error::Error>> TouchClipboardEntryUseCase::execute(
    const std::string& entry_id) {
    const td_core::EntryId id(entry_id);
    auto touched = co_await entries_->touch_entry(id, clock_->now_ms());
    if (!touched) co_return std::unexpected(std::move(touched.error()));
    co_return std::expected<void, tdlib::error::Error>{};
}

}  // namespace td_application::usecases::clipboard_restore::touch_entry
