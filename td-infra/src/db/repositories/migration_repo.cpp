/*
 * Gives a migration of stored clipboard content its database steps: finding and rewriting inline
 * representation data and entry titles, and keeping a side table of backup ciphertexts. Each
 * method opens a debug span, builds a job that owns copies of its arguments, and hands it to
 * run_job, which reports failures as BlobMigrationRepositoryError. The methods share only the
 * connection pool and do not call one another, so the order of backup, rewrite and discard is up
 * to the caller. Nothing here spans several calls with one transaction.
 */
#include "td_infra/db/repositories/migration_repo.hpp"

#include "db/repo_support.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::BlobMigrationRepositoryError;
using td_core::MigrationBackup;

namespace {
// Target under which the spans of this repository are recorded.
constexpr std::string_view kTarget = "td_infra::db::repositories::migration_repo";
}  // namespace

// Shortens the port's task type, so that the definitions below return exactly what the port
// declares.
template <class T>
using MigrationTask = td_core::ports::MigrationBackupRepositoryPort::Task<T>;

// Returns only the keys of representations that hold inline data, not the data itself, which
// read_main_inline_data fetches one row at a time. An empty blob is not NULL and is therefore
// listed too. The query sets no order, so callers must not rely on one.
MigrationTask<std::vector<td_core::InlineRepresentationRow>> SqliteMigrationRepository::list_main_inline_representations() {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.list_main_inline_representations");
    auto entered = span.enter();
    auto job = [pool = pool_]() -> Outcome<std::vector<td_core::InlineRepresentationRow>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare("SELECT clipboard_snapshot_representation.event_id, "
                                        "clipboard_snapshot_representation.id FROM clipboard_snapshot_representation "
                                        "WHERE (clipboard_snapshot_representation.inline_data IS NOT NULL)"));
        return collect<td_core::InlineRepresentationRow>(s, [](const sql::Statement& r) -> Outcome<td_core::InlineRepresentationRow> {
            td_core::InlineRepresentationRow row;
            TD_DB_TRY(row.event_id, r.get_text(0));
            TD_DB_TRY(row.representation_id, r.get_text(1));
            return row;
        });
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Looks up one representation by the pair that list_main_inline_representations returns. Both ids
// must match, so a known representation id under another event finds nothing.
MigrationTask<std::optional<td_core::Bytes>> SqliteMigrationRepository::read_main_inline_data(
    const std::string& event_id, const std::string& representation_id) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.read_main_inline_data", {"event_id", event_id},
                              {"representation_id", representation_id});
    auto entered = span.enter();
    auto job = [pool = pool_, event_id, representation_id]() -> Outcome<std::optional<td_core::Bytes>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare("SELECT clipboard_snapshot_representation.inline_data FROM "
                                        "clipboard_snapshot_representation WHERE "
                                        "(clipboard_snapshot_representation.event_id = ?) AND "
                                        "(clipboard_snapshot_representation.id = ?) LIMIT ?"));
        // The third placeholder is the LIMIT, bound as a 64-bit integer.
        TD_DB_CHECK(s.bind_all(event_id, representation_id, std::int64_t{1}));
        TD_DB_TRY(bool row, s.step());
        // No matching row is a successful result with an empty optional; the error channel is kept
        // for database failures.
        if (!row) return std::nullopt;
        TD_DB_TRY(auto bytes, s.get_blob(0));
        return std::optional<td_core::Bytes>(std::move(bytes));
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Stores one ciphertext per event and representation pair. Repeating the call for the same pair
// replaces the earlier ciphertext instead of adding a row, so a repeated run does not raise the
// count.
MigrationTask<void> SqliteMigrationRepository::upsert_migration_backup(const MigrationBackup& backup) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.upsert_migration_backup", {"event_id", backup.event_id},
                              {"representation_id", backup.representation_id},
                              {"bytes", backup.migration_ciphertext.size()});
    auto entered = span.enter();
    // The job holds its own copy of the backup, ciphertext included, so it does not depend on the
    // caller's reference while it runs.
    auto job = [pool = pool_, backup]() -> Outcome<void> {
        // The ciphertext is passed twice because the update branch has its own placeholder: three
        // values for the insert, then one for the update. SQLite accepts this conflict target only
        // if the table has a unique or primary key over exactly these two columns.
        TD_DB_CHECK(execute_one(pool,
                                "INSERT INTO clipboard_migration_backup (event_id, representation_id, "
                                "migration_ciphertext) VALUES (?, ?, ?) ON CONFLICT (event_id, representation_id) "
                                "DO UPDATE SET migration_ciphertext = ?",
                                backup.event_id, backup.representation_id, backup.migration_ciphertext,
                                backup.migration_ciphertext));
        return {};
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Counts the rows in the backup table; an empty table gives 0, not an error.
MigrationTask<std::uint64_t> SqliteMigrationRepository::count_migration_backup() {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.count_migration_backup");
    auto entered = span.enter();
    auto job = [pool = pool_]() -> Outcome<std::uint64_t> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto n, conn->query_int("SELECT COUNT(*) FROM clipboard_migration_backup"));
        // The clamp keeps a negative number from wrapping in the unsigned cast, where -1 would
        // become 18446744073709551615.
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Reads the whole backup table into one vector, so memory use grows with the total size of the
// ciphertexts. Unlike list_main_inline_representations, it returns the payload along with the
// keys, again in no set order.
MigrationTask<std::vector<MigrationBackup>> SqliteMigrationRepository::list_migration_backup() {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.list_migration_backup");
    auto entered = span.enter();
    auto job = [pool = pool_]() -> Outcome<std::vector<MigrationBackup>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare("SELECT clipboard_migration_backup.event_id, "
                                        "clipboard_migration_backup.representation_id, "
                                        "clipboard_migration_backup.migration_ciphertext FROM clipboard_migration_backup"));
        // The column indexes follow the select list above; a change in its order must be made here
        // as well.
        return collect<MigrationBackup>(s, [](const sql::Statement& r) -> Outcome<MigrationBackup> {
            MigrationBackup b;
            TD_DB_TRY(b.event_id, r.get_text(0));
            TD_DB_TRY(b.representation_id, r.get_text(1));
            TD_DB_TRY(b.migration_ciphertext, r.get_blob(2));
            return b;
        });
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Overwrites the inline data of an existing representation and never inserts one. A pair that
// matches no row changes nothing and still counts as success, because the number of changed rows
// is not passed on.
MigrationTask<void> SqliteMigrationRepository::update_main_inline_data(const std::string& event_id,
                                                                       const std::string& representation_id,
                                                                       const td_core::Bytes& bytes) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.update_main_inline_data", {"event_id", event_id},
                              {"representation_id", representation_id}, {"bytes", bytes.size()});
    auto entered = span.enter();
    auto job = [pool = pool_, event_id, representation_id, bytes]() -> Outcome<void> {
        // The arguments follow the placeholders, not the parameter list: the new bytes come first,
        // then the two ids of the WHERE clause.
        TD_DB_CHECK(execute_one(pool,
                                "UPDATE clipboard_snapshot_representation SET inline_data = ? WHERE "
                                "(clipboard_snapshot_representation.event_id = ?) AND "
                                "(clipboard_snapshot_representation.id = ?)",
                                bytes, event_id, representation_id));
        return {};
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Removes every backup row but leaves the table in place, so count_migration_backup gives 0
// afterwards unless new backups are written. Calling it on an empty table is a success as well.
MigrationTask<void> SqliteMigrationRepository::discard_migration_backup() {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.discard_migration_backup");
    auto entered = span.enter();
    auto job = [pool = pool_]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "DELETE FROM clipboard_migration_backup"));
        return {};
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Returns the ids of entries that have a title, for use with read_entry_title and
// update_entry_title. An empty string is not NULL, so an entry with an empty title is included.
MigrationTask<std::vector<std::string>> SqliteMigrationRepository::list_entries_with_title() {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.list_entries_with_title");
    auto entered = span.enter();
    auto job = [pool = pool_]() -> Outcome<std::vector<std::string>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare("SELECT entry_id FROM clipboard_entry WHERE title IS NOT NULL"));
        return collect<std::string>(s, [](const sql::Statement& r) -> Outcome<std::string> {
            TD_DB_TRY(auto id, r.get_text(0));
            return id;
        });
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Returns the stored title as raw bytes. The optional is empty both when the entry does not exist
// and when its title is NULL, and the result does not tell these two cases apart.
MigrationTask<std::optional<td_core::Bytes>> SqliteMigrationRepository::read_entry_title(const std::string& entry_id) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.read_entry_title", {"entry_id", entry_id});
    auto entered = span.enter();
    auto job = [pool = pool_, entry_id]() -> Outcome<std::optional<td_core::Bytes>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare("SELECT title FROM clipboard_entry WHERE entry_id = ? AND title IS NOT NULL"));
        TD_DB_CHECK(s.bind_all(entry_id));
        TD_DB_TRY(bool row, s.step());
        if (!row) return std::nullopt;
        TD_DB_TRY(auto text, s.get_text(0));
        // Copies the text byte for byte without converting its encoding; update_entry_title does
        // the reverse.
        return std::optional<td_core::Bytes>(td_core::Bytes(text.begin(), text.end()));
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

// Replaces the title of an existing entry; an unknown entry_id changes nothing and is not an
// error.
MigrationTask<void> SqliteMigrationRepository::update_entry_title(const std::string& entry_id, const td_core::Bytes& bytes) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.update_entry_title", {"entry_id", entry_id}, {"bytes", bytes.size()});
    auto entered = span.enter();
    // The bytes become a string here so that the title is bound as text, the form in which
    // read_entry_title fetches it.
    auto job = [pool = pool_, entry_id, text = std::string(bytes.begin(), bytes.end())]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "UPDATE clipboard_entry SET title = ? WHERE entry_id = ?", text, entry_id));
        return {};
    };
    co_return co_await run_job<BlobMigrationRepositoryError>(std::move(job));
}

}  // namespace td_infra::db::repositories
