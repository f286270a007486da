/*
 * Gives a space switch access to stored inline bytes and entry titles, and to a backup set kept
 * beside them. Main data is listed, read and written back piece by piece, while the backup is
 * filled, counted, listed and finally discarded. Discarding belongs last, because afterwards the
 * set can no longer be used to go on.
 */
#pragma once
// SQLite repository behind a space switch: inline data of representations and the backup set.

#include "td_core/ports/migration_backup.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

class SqliteMigrationRepository final : public td_core::ports::MigrationBackupRepositoryPort {
public:
    explicit SqliteMigrationRepository(DbPool pool) : pool_(std::move(pool)) {}

    Task<std::vector<td_core::InlineRepresentationRow>> list_main_inline_representations() override;
    Task<std::optional<td_core::Bytes>> read_main_inline_data(const std::string& event_id,
                                                              const std::string& representation_id) override;
    // Being an upsert, it can be repeated for the same row without adding a second backup.
    Task<void> upsert_migration_backup(const td_core::MigrationBackup& backup) override;
    Task<std::uint64_t> count_migration_backup() override;
    Task<std::vector<td_core::MigrationBackup>> list_migration_backup() override;
    Task<void> update_main_inline_data(const std::string& event_id, const std::string& representation_id,
                                       const td_core::Bytes& bytes) override;
    Task<void> discard_migration_backup() override;
    // Returns only entry ids; each title is then fetched with read_entry_title.
    Task<std::vector<std::string>> list_entries_with_title() override;
    Task<std::optional<td_core::Bytes>> read_entry_title(const std::string& entry_id) override;
    // Written as text, as the entry repository stores titles.
    Task<void> update_entry_title(const std::string& entry_id, const td_core::Bytes& bytes) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories
