/*
 * Saves, pages through, touches and deletes history entries over pooled connections, and finds an
 * entry again by the hash of its snapshot.
 */
#pragma once
// SQLite repository of clipboard entries, each saved with its selection.

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

using td_core::ports::Task;

class SqliteClipboardEntryRepository final : public td_core::ports::ClipboardEntryRepositoryPort {
public:
    explicit SqliteClipboardEntryRepository(DbPool pool) : pool_(std::move(pool)) {}

    // Entry and selection come in one call so that neither has to be stored without the other.
    Task<void> save_entry(const td_core::clipboard::ClipboardEntry& entry,
                          const td_core::clipboard::ClipboardSelection& selection) override;
    Task<std::optional<td_core::clipboard::ClipboardEntry>> get_entry(const td_core::EntryId& entry_id) override;
    // The offset counts entries, not pages: limit 50 with offset 100 asks for the 101st to the
    // 150th.
    Task<std::vector<td_core::clipboard::ClipboardEntry>> list_entries(std::uint64_t limit,
                                                                       std::uint64_t offset) override;
    // The time is in milliseconds, unlike the whole seconds of the blob references.
    Task<bool> touch_entry(const td_core::EntryId& entry_id, std::int64_t active_time_ms) override;
    Task<std::uint64_t> delete_entry(const td_core::EntryId& entry_id) override;
    Task<std::optional<td_core::EntryId>> find_entry_by_snapshot_hash(const std::string& snapshot_hash) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories
