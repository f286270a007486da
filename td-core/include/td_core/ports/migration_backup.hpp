#pragma once
// Storage side of a space switch: representations holding inline data and the backup set.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td_core/errors.hpp"
#include "td_core/records/migration_backup.hpp"

namespace td_core::ports {

// The representation id of a title's backup row (no representation id has this form).
inline constexpr std::string_view kTitleBackupRepresentationId = "td:title";

class MigrationBackupRepositoryPort {
public:
    template <class T>
    using Task = boost::asio::awaitable<std::expected<T, BlobMigrationRepositoryError>>;

    virtual ~MigrationBackupRepositoryPort() = default;
    virtual Task<std::vector<InlineRepresentationRow>> list_main_inline_representations() = 0;
    virtual Task<std::optional<Bytes>> read_main_inline_data(const std::string& event_id,
                                                             const std::string& representation_id) = 0;
    virtual Task<void> upsert_migration_backup(const MigrationBackup& backup) = 0;
    virtual Task<std::uint64_t> count_migration_backup() = 0;
    virtual Task<std::vector<MigrationBackup>> list_migration_backup() = 0;
    virtual Task<void> update_main_inline_data(const std::string& event_id, const std::string& representation_id,
                                               const Bytes& bytes) = 0;
    virtual Task<void> discard_migration_backup() = 0;

    // Entry titles are sealed like inline data and move with it; their backups share the backup
    // table under the reserved representation id below, keyed by entry id.
    virtual Task<std::vector<std::string>> list_entries_with_title() = 0;
    virtual Task<std::optional<Bytes>> read_entry_title(const std::string& entry_id) = 0;
    virtual Task<void> update_entry_title(const std::string& entry_id, const Bytes& bytes) = 0;
};

}  // namespace td_core::ports
