/*
 * Reads and deletes the selection of an entry; there is no save here because the entry repository
 * writes it together with its entry.
 */
#pragma once
// SQLite repository of entry selections.

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

using td_core::ports::Task;

class SqliteClipboardSelectionRepository final : public td_core::ports::ClipboardSelectionRepositoryPort {
public:
    explicit SqliteClipboardSelectionRepository(DbPool pool) : pool_(std::move(pool)) {}

    // An entry without a selection gives an empty optional rather than an error.
    Task<std::optional<td_core::clipboard::ClipboardSelection>> get_selection(const td_core::EntryId& entry_id) override;
    Task<void> delete_selection(const td_core::EntryId& entry_id) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories
