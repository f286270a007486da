/*
 * Keeps the file_transfer table, which tracks each file of a clipboard entry through the statuses
 * pending, transferring, completed and failed. Rows are inserted as pending, may get their size
 * and hash later, and are then moved on by the mark methods. The updated_at_ms column drives
 * expiry: progress refreshes it, and list_expired_in_flight compares it with the caller's cutoffs.
 * Reads of whole rows share select_rows and map_transfer, and entry_transfer_status folds the rows
 * of an entry into one status. Public methods copy their arguments into a job and await it through
 * run_job.
 */
#include "td_infra/db/repositories/file_transfer_repo.hpp"

#include "db/repo_support.hpp"
#include "db/repositories/history_rows.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::FileTransfer;
using td_core::FileTransferStatus;
using td_core::InFlightTransfer;

template <class T>
using TransferTask = td_core::ports::FileTransferRepositoryPort::Task<T>;

namespace {

constexpr std::string_view kTarget = "td_infra::db::repositories::file_transfer_repo";

// Any text but the four statuses reads as pending.
FileTransferStatus status_of(const std::string& text) {
    return FileTransferStatus::parse(text).value_or(FileTransferStatus::Pending);
}

}  // namespace

namespace rows {

// map_transfer reads these by position, 0 to 10, so a column added or moved here needs the same
// change there.
const char* const kTransferColumns =
    "file_transfer.transfer_id, file_transfer.entry_id, file_transfer.filename, file_transfer.file_size, "
    "file_transfer.content_hash, file_transfer.status, file_transfer.source_device, file_transfer.cached_path, "
    "file_transfer.failure_reason, file_transfer.created_at_ms, file_transfer.updated_at_ms";

Outcome<FileTransfer> map_transfer(const sql::Statement& s) {
    FileTransfer t;
    TD_DB_TRY(t.transfer_id, s.get_text(0));
    TD_DB_TRY(t.entry_id, s.get_text(1));
    TD_DB_TRY(t.filename, s.get_text(2));
    TD_DB_TRY(t.file_size, s.get_opt_i64(3));
    TD_DB_TRY(t.content_hash, s.get_opt_text(4));
    TD_DB_TRY(auto status, s.get_text(5));
    t.status = status_of(status);
    TD_DB_TRY(t.source_device, s.get_text(6));
    TD_DB_TRY(auto cached, s.get_opt_text(7));
    // A NULL path becomes an empty one, so readers see a single form of "no cached file".
    t.cached_path = cached.value_or(std::string());
    TD_DB_TRY(t.failure_reason, s.get_opt_text(8));
    TD_DB_TRY(t.created_at_ms, s.get_i64(9));
    TD_DB_TRY(t.updated_at_ms, s.get_i64(10));
    return t;
}

// Folds the rows by precedence: failed, then transferring, then pending, and completed only when
// none of those occurs. One completed, one pending and one transferring row give Transferring; a
// single failed row among many completed ones gives Failed. No rows gives an empty optional, so an
// entry without transfers is not mistaken for a completed one. The ids keep the order of the rows
// passed in.
std::optional<td_core::EntryTransferStatus> entry_transfer_status(const std::string& entry_id,
                                                                  const std::vector<FileTransfer>& rows) {
    if (rows.empty()) return std::nullopt;
    td_core::EntryTransferStatus out;
    out.entry_id = entry_id;
    bool any_failed = false, any_transferring = false, any_pending = false;
    for (const auto& r : rows) {
        out.transfer_ids.push_back(r.transfer_id);
        if (r.status == FileTransferStatus::Failed) {
            // The first failed row gives the reason, even an absent one.
            if (!any_failed) out.failure_reason = r.failure_reason;
            any_failed = true;
        }
        any_transferring |= r.status == FileTransferStatus::Transferring;
        any_pending |= r.status == FileTransferStatus::Pending;
    }
    out.status = any_failed         ? FileTransferStatus::Failed
                 : any_transferring ? FileTransferStatus::Transferring
                 : any_pending      ? FileTransferStatus::Pending
                                    : FileTransferStatus::Completed;
    if (!any_failed) out.failure_reason.reset();
    return out;
}

}  // namespace rows

namespace {

using rows::kTransferColumns;
using rows::map_transfer;

InFlightTransfer in_flight(const FileTransfer& t) {
    return InFlightTransfer{t.transfer_id, t.entry_id, t.cached_path, t.status};
}

// The where text is pasted into the SQL, so it may also carry ORDER BY or LIMIT, while values
// belong in args, bound to the placeholders from left to right. This overload works on a
// connection the caller already holds, which lets fail_orphaned_in_flight read inside its own
// transaction.
template <class... Args>
Outcome<std::vector<FileTransfer>> select_rows(sql::Connection& conn, const std::string& where, const Args&... args) {
    TD_DB_TRY(auto s, conn.prepare(std::string("SELECT ") + kTransferColumns + " FROM file_transfer WHERE " + where));
    TD_DB_CHECK(s.bind_all(args...));
    return collect<FileTransfer>(s, map_transfer);
}

// Takes a connection from the pool just for this call; the rows are already copied into the vector
// when it is given up. Inside a transaction use the overload above, or the read may run on another
// connection.
template <class... Args>
Outcome<std::vector<FileTransfer>> select_rows(const DbPool& pool, const std::string& where, const Args&... args) {
    TD_DB_TRY(auto conn, pool.get());
    return select_rows(*conn, where, args...);
}

}  // namespace

// The size and hash columns are not set here; backfill_announce_metadata supplies them later. An
// empty list inserts nothing and succeeds, provided the pool yields a connection.
TransferTask<void> SqliteFileTransferRepository::insert_pending_transfers(const std::vector<td_core::PendingFileTransfer>& transfers) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.insert_pending_transfers", {"count", transfers.size()});
    auto entered = span.enter();
    auto job = [pool = pool_, transfers]() -> Outcome<void> {
        TD_DB_TRY(auto conn, pool.get());
        for (const auto& t : transfers) {
            TD_DB_TRY(auto s, conn->prepare("INSERT INTO file_transfer (transfer_id, entry_id, filename, status, "
                                            "source_device, cached_path, created_at_ms, updated_at_ms) "
                                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
            // created_at_ms is bound twice, so updated_at_ms starts equal to it and the pending
            // cutoff is measured from creation until something refreshes the row.
            TD_DB_CHECK(s.bind_all(t.transfer_id, t.entry_id, t.filename, "pending", t.source_device,
                                   t.cached_path.native(), t.created_at_ms, t.created_at_ms));
            TD_DB_CHECK(s.execute());
        }
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Leaves status and updated_at_ms alone, so learning the size and hash does not extend the time a
// transfer has before it expires.
TransferTask<void> SqliteFileTransferRepository::backfill_announce_metadata(const std::string& transfer_id,
                                                                    std::int64_t file_size,
                                                                    const std::string& content_hash) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.backfill_announce_metadata", {"transfer_id", transfer_id});
    auto entered = span.enter();
    auto job = [pool = pool_, transfer_id, file_size, content_hash]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "UPDATE file_transfer SET file_size = ?, content_hash = ? WHERE transfer_id = ?",
                                file_size, content_hash, transfer_id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// The status test in the WHERE clause makes the check and the change one atomic statement. A
// completed or failed row is left as it is and gives false, as does an unknown id. A row already
// transferring matches too, so repeated calls return true and refresh updated_at_ms.
TransferTask<bool> SqliteFileTransferRepository::mark_transferring(const std::string& transfer_id, std::int64_t now_ms) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.mark_transferring", {"transfer_id", transfer_id});
    auto entered = span.enter();
    auto job = [pool = pool_, transfer_id, now_ms]() -> Outcome<bool> {
        TD_DB_TRY(auto n, execute_one(pool,
                                      "UPDATE file_transfer SET status = ?, updated_at_ms = ? WHERE transfer_id = ? "
                                      "AND (status = ? OR status = ?)",
                                      "transferring", now_ms, transfer_id, "pending", "transferring"));
        return n > 0;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Moves only the timestamp, which keeps a slow but live transfer ahead of the cutoff in
// list_expired_in_flight. An unknown id is not reported.
TransferTask<void> SqliteFileTransferRepository::touch_transfer(const std::string& transfer_id, std::int64_t now_ms) {
    auto job = [pool = pool_, transfer_id, now_ms]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "UPDATE file_transfer SET updated_at_ms = ? WHERE transfer_id = ?", now_ms,
                                transfer_id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Returns whether a row with this id was there to update; the current status is not part of the
// condition.
TransferTask<bool> SqliteFileTransferRepository::mark_completed(const std::string& transfer_id,
                                                        const std::optional<std::string>& content_hash,
                                                        std::int64_t now_ms) {
    auto job = [pool = pool_, transfer_id, content_hash, now_ms]() -> Outcome<bool> {
        if (content_hash) {
            TD_DB_TRY(auto n, execute_one(pool,
                                          "UPDATE file_transfer SET status = ?, updated_at_ms = ?, content_hash = ? "
                                          "WHERE transfer_id = ?",
                                          "completed", now_ms, *content_hash, transfer_id));
            return n > 0;
        }
        // Without a new hash the column is left out of the statement, so one stored earlier by
        // backfill_announce_metadata survives instead of being overwritten with NULL.
        TD_DB_TRY(auto n, execute_one(pool, "UPDATE file_transfer SET status = ?, updated_at_ms = ? WHERE transfer_id = ?",
                                      "completed", now_ms, transfer_id));
        return n > 0;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Stores the reason that entry_transfer_status later reports for the entry. The row count is
// dropped, so an unknown id succeeds without effect.
TransferTask<void> SqliteFileTransferRepository::mark_failed(const std::string& transfer_id, const std::string& reason,
                                                     std::int64_t now_ms) {
    auto job = [pool = pool_, transfer_id, reason, now_ms]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool,
                                "UPDATE file_transfer SET status = ?, failure_reason = ?, updated_at_ms = ? "
                                "WHERE transfer_id = ?",
                                "failed", reason, now_ms, transfer_id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Only lists the rows; changing their status is left to the caller. Each status has its own
// cutoff, and the comparison is strict: with a pending cutoff of 1000, a pending row last updated
// at 999 is returned and one at 1000 is not.
TransferTask<std::vector<InFlightTransfer>> SqliteFileTransferRepository::list_expired_in_flight(
    std::int64_t pending_cutoff_ms, std::int64_t transferring_cutoff_ms) {
    auto job = [pool = pool_, pending_cutoff_ms, transferring_cutoff_ms]() -> Outcome<std::vector<InFlightTransfer>> {
        TD_DB_TRY(auto rows, select_rows(pool,
                                         "(status = ? AND updated_at_ms < ?) OR (status = ? AND updated_at_ms < ?)",
                                         "pending", pending_cutoff_ms, "transferring", transferring_cutoff_ms));
        std::vector<InFlightTransfer> out;
        for (const auto& r : rows) out.push_back(in_flight(r));
        return out;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

TransferTask<std::vector<InFlightTransfer>> SqliteFileTransferRepository::fail_orphaned_in_flight(const std::string& reason,
                                                                                          std::int64_t now_ms) {
    // Read and update under one write lock, so that every row failed is also returned (and its
    // cached file cleaned up by the caller). Immediate: a deferred transaction that reads and then
    // writes fails at once in WAL mode when another connection committed in between.
    auto job = [pool = pool_, reason, now_ms]() -> Outcome<std::vector<InFlightTransfer>> {
        TD_DB_TRY(auto conn, pool.get());
        // Declared after conn, so on an early return the transaction is destroyed first, while its
        // connection is still held.
        TD_DB_TRY(auto tx, sql::Transaction::begin(*conn, sql::Behavior::Immediate));
        TD_DB_TRY(auto rows, select_rows(*conn, "status = ? OR status = ?", "pending", "transferring"));
        std::vector<InFlightTransfer> out;
        // Built from the rows as read before the update, so the returned items carry their former
        // status, pending or transferring, and not failed.
        for (const auto& r : rows) out.push_back(in_flight(r));
        // Nothing has been written at this point, so there is nothing to commit.
        if (out.empty()) return out;
        {
            // The condition must stay the same as in the select above, or the returned list and
            // the failed rows would differ. The inner block destroys the statement before the
            // commit, since SQLite refuses to commit while a write statement is still unfinished.
            TD_DB_TRY(auto s, conn->prepare("UPDATE file_transfer SET status = ?, failure_reason = ?, updated_at_ms = ? "
                                            "WHERE status = ? OR status = ?"));
            TD_DB_CHECK(s.bind_all("failed", reason, now_ms, "pending", "transferring"));
            TD_DB_CHECK(s.execute());
        }
        // If the commit fails, the caller gets the error and not the list, so it does not act on
        // rows whose change was never stored.
        TD_DB_CHECK(tx.commit());
        return out;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Row order matters here because entry_transfer_status takes the failure reason from the first
// failed row. An entry with no transfers gives an empty optional.
TransferTask<std::optional<td_core::EntryTransferStatus>> SqliteFileTransferRepository::get_entry_transfer_status(
    const std::string& entry_id) {
    auto job = [pool = pool_, entry_id]() -> Outcome<std::optional<td_core::EntryTransferStatus>> {
        // Insertion order, which the rows' rowids keep, whichever index the lookup takes.
        TD_DB_TRY(auto found, select_rows(pool, "entry_id = ? ORDER BY rowid", entry_id));
        return rows::entry_transfer_status(entry_id, found);
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Has no ORDER BY, so unlike get_entry_transfer_status it promises no order. An unknown entry
// gives an empty vector, not an error.
TransferTask<std::vector<FileTransfer>> SqliteFileTransferRepository::list_transfers_for_entry(const std::string& entry_id) {
    auto job = [pool = pool_, entry_id] { return select_rows(pool, "entry_id = ?", entry_id); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Selects the single column it needs instead of going through map_transfer, so the other columns
// are neither read nor decoded. An unknown id gives an empty optional.
TransferTask<std::optional<std::string>> SqliteFileTransferRepository::get_entry_id_for_transfer(const std::string& transfer_id) {
    auto job = [pool = pool_, transfer_id]() -> Outcome<std::optional<std::string>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare("SELECT file_transfer.entry_id FROM file_transfer WHERE transfer_id = ? LIMIT ?"));
        TD_DB_CHECK(s.bind_all(transfer_id, std::int64_t{1}));
        TD_DB_TRY(bool row, s.step());
        if (!row) return std::nullopt;
        TD_DB_TRY(auto id, s.get_text(0));
        return std::optional<std::string>(std::move(id));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

TransferTask<std::optional<FileTransfer>> SqliteFileTransferRepository::get_transfer(const std::string& transfer_id) {
    auto job = [pool = pool_, transfer_id]() -> Outcome<std::optional<FileTransfer>> {
        // The LIMIT travels in the where text, with its value bound as the second placeholder, so
        // at most one row comes back.
        TD_DB_TRY(auto rows, select_rows(pool, "transfer_id = ? LIMIT ?", transfer_id, std::int64_t{1}));
        if (rows.empty()) return std::nullopt;
        return std::optional<FileTransfer>(std::move(rows.front()));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

}  // namespace td_infra::db::repositories
