/*
 * Saves, reads, touches and deletes clipboard entries in SQLite, and finds an entry through the
 * snapshot hash of its event. The public methods open a log span, copy their arguments into a
 * closure and pass it to run_job, which runs the SQL as one blocking job. Saving writes the entry
 * and its selection in one transaction, so neither row is kept without the other. Entry queries
 * share kEntryColumns and map_entry, whose column order must match. Missing entries are reported
 * as an empty optional, false or a count of 0, not as errors.
 */
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"

#include <limits>

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "db/repositories/history_rows.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::clipboard::ClipboardEntry;
using td_core::clipboard::ClipboardSelection;

namespace {

constexpr std::string_view kEntryTarget = "td_infra::db::repositories::clipboard_entry_repo";

// The span of one entry operation; the caller records its key arguments after these two.
tdlib::log::Span entry_span(std::string_view name, std::string_view operation,
                            std::string_view table = "clipboard_entry") {
    return TD_INFO_SPAN(kEntryTarget, name, {"operation", operation}, {"table", table});
}

// Clamps instead of casting, because SQLite treats a negative LIMIT as no limit and a negative
// OFFSET as 0. The largest uint64 value would cast to -1; here it becomes 9223372036854775807.
std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// Rolls back after a failed statement; a failing ROLLBACK's error replaces the statement's.
std::string rolled_back(sql::Transaction& tx, std::string error) {
    // The original error is returned only once the rollback has succeeded.
    if (auto r = tx.rollback(); !r) return r.error().message;
    return error;
}

}  // namespace

namespace rows {

// ---- entries ----

const char* const kEntryColumns =
    "clipboard_entry.entry_id, clipboard_entry.event_id, clipboard_entry.created_at_ms, "
    "clipboard_entry.active_time_ms, clipboard_entry.title, clipboard_entry.total_size, "
    "clipboard_entry.pinned, clipboard_entry.deleted_at_ms";

// The text is built on the first call and then shared, so the returned reference stays valid for
// later calls. Most recently active entries come first; entries with equal active_time_ms have no
// defined order among themselves.
const std::string& list_entries_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM clipboard_entry ORDER BY clipboard_entry.active_time_ms DESC LIMIT ? OFFSET ?", kEntryColumns);
    return sql;
}

// Reads columns by position in the order of kEntryColumns, so both must be edited together. A
// failed read returns at once and the partly filled entry is dropped.
Outcome<ClipboardEntry> map_entry(const sql::Statement& s) {
    ClipboardEntry e;
    TD_DB_TRY(auto entry_id, s.get_text(0));
    TD_DB_TRY(auto event_id, s.get_text(1));
    TD_DB_TRY(e.created_at_ms, s.get_i64(2));
    TD_DB_TRY(e.active_time_ms, s.get_i64(3));
    TD_DB_TRY(e.title, s.get_opt_text(4));
    TD_DB_TRY(e.total_size, s.get_i64(5));
    // Pinned and deleted_at_ms are read but not carried into the ClipboardEntry; a failed read of
    // either still fails the row.
    TD_DB_TRY([[maybe_unused]] bool pinned, s.get_bool(6));
    TD_DB_TRY([[maybe_unused]] auto deleted_at_ms, s.get_opt_i64(7));
    e.entry_id = td_core::EntryId(std::move(entry_id));
    e.event_id = td_core::EventId(std::move(event_id));
    return e;
}

}  // namespace rows

namespace {

using rows::kEntryColumns;
using rows::map_entry;

// Ids "a" and "b" give "a,b", and an empty list gives an empty string. Nothing is escaped, so the
// text can be split back into the same ids only if none of them contains a comma.
std::string join_ids(const std::vector<td_core::RepresentationId>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += ids[i].str();
    }
    return out;
}

// Inserts the entry first and its selection second, inside one transaction. A failure at either
// insert or at the commit rolls back, so the caller can treat an error as nothing saved. The
// transaction is declared after the connection and is therefore destroyed before the connection is
// released.
Outcome<void> save_entry_job(const DbPool& pool, const ClipboardEntry& entry, const ClipboardSelection& sel) {
    const std::string secondary = join_ids(sel.secondary_rep_ids);
    TD_DB_TRY(auto conn, pool.get());
    TD_DB_TRY(auto tx, sql::Transaction::begin(*conn));
    // The macros return from this lambda, not from the job, so a failed statement still reaches
    // the rollback below. Leaving the lambda also destroys both statements before the commit or
    // rollback.
    auto body = [&]() -> Outcome<void> {
        TD_DB_TRY(auto ins, conn->prepare("INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, "
                                          "active_time_ms, title, total_size, pinned) VALUES (?, ?, ?, ?, ?, ?, ?)"));
        // A new entry starts unpinned, whatever the caller passes; deleted_at_ms is not named and
        // takes its default.
        TD_DB_CHECK(ins.bind_all(entry.entry_id.str(), entry.event_id.str(), entry.created_at_ms,
                                 entry.active_time_ms, entry.title, entry.total_size, false));
        TD_DB_CHECK(ins.execute());
        TD_DB_TRY(auto sel_ins, conn->prepare("INSERT INTO clipboard_selection (entry_id, primary_rep_id, "
                                              "secondary_rep_ids, preview_rep_id, paste_rep_id, policy_version) "
                                              "VALUES (?, ?, ?, ?, ?, ?)"));
        // The policy version is the fixed text "v1", not a value from the selection. The
        // selection's own entry_id is bound as given and is not compared with the entry's.
        TD_DB_CHECK(sel_ins.bind_all(sel.entry_id.str(), sel.primary_rep_id.str(), secondary,
                                     sel.preview_rep_id.str(), sel.paste_rep_id.str(), "v1"));
        TD_DB_CHECK(sel_ins.execute());
        return {};
    };
    if (auto r = body(); !r) return std::unexpected(rolled_back(tx, r.error()));
    // A failed COMMIT can leave an SQLite transaction open, for example when the database is busy,
    // so it needs a rollback too before the connection returns to the pool.
    if (auto r = tx.commit(); !r) return std::unexpected(rolled_back(tx, r.error().message));
    return {};
}

Outcome<std::optional<ClipboardEntry>> get_entry_job(const DbPool& pool, const std::string& entry_id) {
    TD_DB_TRY(auto conn, pool.get());
    TD_DB_TRY(auto s, conn->prepare(fmt::format(
                          "SELECT {} FROM clipboard_entry WHERE (clipboard_entry.entry_id = ?) LIMIT ?", kEntryColumns)));
    TD_DB_CHECK(s.bind_all(entry_id, std::int64_t{1}));
    // The limit of 1 means collect yields no row or one row, so taking the front loses nothing.
    TD_DB_TRY(auto rows, collect<ClipboardEntry>(s, map_entry));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

Outcome<std::vector<ClipboardEntry>> list_entries_job(const DbPool& pool, std::int64_t limit, std::int64_t offset) {
    TD_DB_TRY(auto conn, pool.get());
    // prepare_cached gives a handle that is dereferenced to reach the statement, unlike prepare. A
    // limit of 0 or an offset past the end gives an empty vector, not an error.
    TD_DB_TRY(auto s, conn->prepare_cached(rows::list_entries_sql()));
    TD_DB_CHECK(s->bind_all(limit, offset));
    return collect<ClipboardEntry>(*s, map_entry);
}

// One-row, one-column lookup of an optional text.
Outcome<std::optional<std::string>> first_text(sql::Statement& s) {
    // Steps once and ignores further rows; no row gives nullopt, while a failed step or read gives
    // an error.
    TD_DB_TRY(bool row, s.step());
    if (!row) return std::nullopt;
    TD_DB_TRY(auto v, s.get_text(0));
    return std::optional<std::string>(std::move(v));
}

}  // namespace

Task<void> SqliteClipboardEntryRepository::save_entry(const ClipboardEntry& entry, const ClipboardSelection& selection) {
    auto span = entry_span("infra.sqlite.insert_clipboard_entry", "save_entry");
    span.record("entry_id", entry.entry_id.str());
    auto entered = span.enter();
    // Entry and selection are copied into the closure, so the job does not depend on the caller's
    // objects while it runs on a blocking thread.
    auto job = [pool = pool_, entry, selection] { return save_entry_job(pool, entry, selection); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<std::optional<ClipboardEntry>> SqliteClipboardEntryRepository::get_entry(const td_core::EntryId& entry_id) {
    auto span = entry_span("infra.sqlite.query_clipboard_entry", "get_entry");
    span.record("entry_id", entry_id.str());
    auto entered = span.enter();
    auto job = [pool = pool_, id = entry_id.str()] { return get_entry_job(pool, id); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<std::vector<ClipboardEntry>> SqliteClipboardEntryRepository::list_entries(std::uint64_t limit, std::uint64_t offset) {
    auto span = entry_span("infra.sqlite.query_clipboard_entries", "list_entries");
    span.record("limit", limit);
    span.record("offset", offset);
    auto entered = span.enter();
    // The span recorded the values as requested; the captures of the same names hold the clamped
    // ones used in the SQL.
    auto job = [pool = pool_, limit = to_i64(limit), offset = to_i64(offset)] {
        return list_entries_job(pool, limit, offset);
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<bool> SqliteClipboardEntryRepository::touch_entry(const td_core::EntryId& entry_id, std::int64_t active_time_ms) {
    auto span = entry_span("infra.sqlite.touch_clipboard_entry", "touch_entry");
    span.record("entry_id", entry_id.str());
    span.record("active_time_ms", active_time_ms);
    auto entered = span.enter();
    auto job = [pool = pool_, id = entry_id.str(), active_time_ms]() -> Outcome<bool> {
        TD_DB_TRY(auto changed, execute_one(pool, "UPDATE clipboard_entry SET active_time_ms = ? "
                                                  "WHERE (clipboard_entry.entry_id = ?)", active_time_ms, id));
        // False means no entry has this id. SQLite counts a matched row even when the new value
        // equals the old one, so touching twice with the same time still gives true.
        return changed > 0;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<std::uint64_t> SqliteClipboardEntryRepository::delete_entry(const td_core::EntryId& entry_id) {
    auto span = entry_span("infra.sqlite.delete_clipboard_entry", "delete_entry");
    span.record("entry_id", entry_id.str());
    auto entered = span.enter();
    auto job = [pool = pool_, id = entry_id.str()]() -> Outcome<std::uint64_t> {
        // An unknown id removes nothing and returns 0. SQLite's change count covers the rows
        // deleted by the statement itself, not rows removed through foreign key actions.
        TD_DB_TRY(auto removed, execute_one(pool, "DELETE FROM clipboard_entry WHERE (clipboard_entry.entry_id = ?)", id));
        return static_cast<std::uint64_t>(removed);
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<std::optional<td_core::EntryId>> SqliteClipboardEntryRepository::find_entry_by_snapshot_hash(
    const std::string& snapshot_hash) {
    // The hash of copied content is never logged, only its length.
    auto span = entry_span("infra.sqlite.find_entry_by_snapshot_hash", "find_entry_by_snapshot_hash",
                           "clipboard_event + clipboard_entry");
    span.record("snapshot_hash_len", snapshot_hash.size());
    auto entered = span.enter();
    // One join: the entry of any event with this hash, not only of the first event found.
    auto job = [pool = pool_, hash = snapshot_hash]() -> Outcome<std::optional<td_core::EntryId>> {
        TD_DB_TRY(auto conn, pool.get());
        // If events e1 and e2 share the hash and just e2 has an entry, the inner join skips e1 and
        // returns the entry of e2. With several matching entries, which one comes back is not
        // defined.
        TD_DB_TRY(auto s, conn->prepare("SELECT clipboard_entry.entry_id FROM clipboard_event JOIN clipboard_entry "
                                        "ON clipboard_entry.event_id = clipboard_event.event_id "
                                        "WHERE (clipboard_event.snapshot_hash = ?) LIMIT ?"));
        TD_DB_CHECK(s.bind_all(hash, std::int64_t{1}));
        TD_DB_TRY(auto id, first_text(s));
        if (!id) return std::nullopt;
        return td_core::EntryId(std::move(*id));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

}  // namespace td_infra::db::repositories
