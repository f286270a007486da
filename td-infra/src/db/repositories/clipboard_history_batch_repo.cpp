/*
 * Serves pages of clipboard history with their totals and previews, and deletes many entries at
 * once, using IN-list statements that cover a whole chunk of keys. Each public method copies its
 * arguments into a job, which takes a connection from the pool and goes through run_job. A page is
 * built in steps that cannot be reordered: entries give the selection keys, selections give the
 * preview ids, and mapped previews give the keys for thumbnails and transfers. A failed lookup is
 * stored in the page item it belongs to, while a failed delete step undoes the whole batch.
 */
#include "td_infra/db/repositories/clipboard_history_batch_repo.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "db/repositories/history_rows.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::clipboard::ClipboardEntry;
using td_core::clipboard::SnapshotRepresentation;
using td_core::ports::HistoryDeleteTarget;
using td_core::ports::HistoryEntryKey;
using td_core::ports::HistoryPageItem;
using tdlib::error::Error;

namespace {

constexpr std::string_view kTarget = "td_infra::db::repositories::clipboard_history_batch_repo";

// The longest IN list of one statement. Lists are padded up to a power of two (the last key
// repeated, which changes nothing) so that only a few statement texts exist to be kept prepared.
constexpr std::size_t kMaxInList = 512;

// The entries of the list's order and bound (the LIMIT bound first), joined as a page looks them
// up: the selection of the entry, and its preview representation within the entry's event.
constexpr const char* kCountedRows =
    "FROM (SELECT entry_id, event_id FROM clipboard_entry ORDER BY clipboard_entry.active_time_ms DESC LIMIT ?) AS e "
    "JOIN clipboard_selection AS s ON s.entry_id = e.entry_id "
    "JOIN clipboard_snapshot_representation AS r ON r.id = s.preview_rep_id AND r.event_id = e.event_id";

// SQLite integers are signed, so larger values stop at the maximum instead of wrapping. A limit of
// 18446744073709551615 becomes 9223372036854775807; a plain cast would give -1, which SQLite reads
// as no limit.
std::int64_t to_i64(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// Rounds n up to a power of two and then cuts it to the limit. With a limit of 512, 5 keys take 8
// slots and 188 take 256; with a limit of 100, 70 keys take 100 slots rather than 128. The result
// is never below n while n is at most the limit, which the chunking in for_each_in ensures.
std::size_t in_list_size(std::size_t n, std::size_t limit) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return std::min(p, limit);
}

// Runs `select` (its "{}" the IN list's placeholders) over `keys`, a chunk at a time on a kept
// statement. `on_row` reads each row and fails only when the row cannot be told apart; the chunk's
// keys then go to `on_failure` with the message, as they do when the statement itself fails.
template <class OnRow, class OnFailure>
void for_each_in(sql::Connection& conn, std::string_view select, const std::vector<std::string>& keys, OnRow on_row,
                 OnFailure on_failure) {
    // The connection's own variable limit wins when it is below kMaxInList. The inner max keeps a
    // zero or negative answer from turning into a huge unsigned number, and a limit of at least 1
    // keeps the loop below moving forward.
    const std::size_t limit = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(conn.max_variables(), 1)), 1,
                                                      kMaxInList);
    // Empty keys run no statement and call neither callback. With a limit of 512, 700 keys run as
    // chunks of 512 and 188.
    for (std::size_t at = 0; at < keys.size(); at += limit) {
        const std::span<const std::string> chunk(keys.data() + at, std::min(limit, keys.size() - at));
        auto run = [&]() -> Outcome<void> {
            const std::size_t slots = in_list_size(chunk.size(), limit);
            // The select text goes through fmt here, so a caller that has already formatted it
            // once has to write the placeholder as doubled braces.
            TD_DB_TRY(auto s, conn.prepare_cached(fmt::format(fmt::runtime(select), sql::placeholders(slots))));
            for (std::size_t i = 0; i < slots; ++i) {
                // SQLite numbers parameters from 1. For 5 keys in 8 slots, parameters 6 to 8 get
                // the fifth key again.
                TD_DB_CHECK(s->bind(static_cast<int>(i + 1), chunk[std::min(i, chunk.size() - 1)]));
            }
            for (;;) {
                TD_DB_TRY(bool row, s->step());
                if (!row) return {};
                TD_DB_CHECK(on_row(*s));
            }
        };
        // A failure ends this chunk only, and later chunks still run. Rows that on_row took before
        // the failure stay with the caller, so on_failure has to overwrite or drop them, or the
        // caller has to give up the whole result.
        if (auto r = run(); !r) on_failure(chunk, r.error());
    }
}

template <class T>
using Lookup = td_core::ports::Lookup<T>;

// Builds the failed side of a Lookup. It must stay distinct from an empty optional, which means
// that the query worked and found nothing.
template <class T>
Lookup<T> lookup_error(std::string message) {
    return std::unexpected(Error::msg(std::move(message)));
}

// Runs one list statement and then four IN-list passes. An error from the pool, the transaction or
// the entry list fails the whole call; an error in a later pass goes into the field of the items
// it touches, and the rest of the page is still returned.
Outcome<std::vector<HistoryPageItem>> read_page_job(const DbPool& pool, std::int64_t limit, std::int64_t offset) {
    TD_DB_TRY(auto conn, pool.get());
    // One snapshot for every statement of the page.
    TD_DB_TRY(auto tx, sql::Transaction::begin(*conn));
    std::vector<HistoryPageItem> page;
    {
        TD_DB_TRY(auto s, conn->prepare_cached(rows::list_entries_sql()));
        TD_DB_CHECK(s->bind_all(limit, offset));
        TD_DB_TRY(auto entries, collect<ClipboardEntry>(*s, rows::map_entry));
        page.reserve(entries.size());
        // The lookup fields start at their default values, and a pass that finds nothing for an
        // item leaves its field that way.
        for (auto& e : entries) page.push_back(HistoryPageItem{std::move(e), {}, {}, {}, {}});
    }
    std::vector<std::string> entry_ids;
    for (const auto& item : page) entry_ids.push_back(item.entry.entry_id.str());

    // Selections: the texts first, mapped afterwards, as the single lookup does.
    std::unordered_map<std::string, Outcome<std::vector<std::string>>> selection_columns;
    // Column 0 is taken as the entry id here, so kSelectionColumns has to begin with it. The
    // doubled braces leave this format call as the plain pair that for_each_in fills.
    for_each_in(
        *conn, fmt::format("SELECT {} FROM clipboard_selection WHERE entry_id IN ({{}})", rows::kSelectionColumns),
        entry_ids,
        [&](const sql::Statement& s) -> Outcome<void> {
            TD_DB_TRY(auto id, s.get_text(0));
            // A row that cannot be read is kept as an error under its own entry, and the callback
            // still succeeds. Returning the error instead would spread it to every entry of the
            // chunk.
            selection_columns.insert_or_assign(id, rows::read_selection_columns(s));
            return {};
        },
        [&](std::span<const std::string> chunk, const std::string& message) {
            // Replaces whatever the chunk had stored before it failed, so all its entries report
            // the failure alike.
            for (const auto& id : chunk) selection_columns.insert_or_assign(id, std::unexpected(message));
        });
    std::vector<std::string> preview_ids;
    for (auto& item : page) {
        auto found = selection_columns.find(item.entry.entry_id.str());
        if (found == selection_columns.end()) continue;  // no selection: none
        if (!found->second) {
            rows::log_selection_query_failure(found->first, found->second.error());
            item.selection = lookup_error<td_core::clipboard::ClipboardSelection>(found->second.error());
            continue;
        }
        auto sel = rows::selection_from_columns(std::move(*found->second));
        if (!sel) {
            item.selection = lookup_error<td_core::clipboard::ClipboardSelection>(sel.error());
            continue;
        }
        // Taken before sel is moved into the item below. Only selections that map add a preview
        // id, so a failed one leads to no further lookup.
        preview_ids.push_back(sel->preview_rep_id.str());
        item.selection = std::optional(std::move(*sel));
    }

    // Preview representations, by id and event.
    std::map<std::pair<std::string, std::string>, Outcome<rows::RepresentationRow>> rep_rows;
    // The statement selects by id alone, but the map key carries the event id too. A row with the
    // right id under another event is stored and never matched, so that item keeps an empty
    // preview.
    for_each_in(
        *conn,
        fmt::format("SELECT {} FROM clipboard_snapshot_representation WHERE id IN ({{}})", rows::kRepColumns),
        preview_ids,
        [&](const sql::Statement& s) -> Outcome<void> {
            TD_DB_TRY(auto id, s.get_text(0));
            TD_DB_TRY(auto event_id, s.get_text(1));
            auto row = rows::read_rep_row(s);
            if (row) {
                rep_rows.insert_or_assign({id, event_id}, std::move(*row));
            } else {
                rep_rows.insert_or_assign({id, event_id}, std::unexpected(rows::database_error(row.error())));
            }
            return {};
        },
        [&](std::span<const std::string> chunk, const std::string& message) {
            // The chunk holds only representation ids while the map needs the event as well, so
            // the page is walked to find the items concerned. Items without a selection asked for
            // no preview and are passed over.
            for (auto& item : page) {
                if (!item.selection || !*item.selection) continue;
                const auto& id = (*item.selection)->preview_rep_id.str();
                if (std::find(chunk.begin(), chunk.end(), id) == chunk.end()) continue;
                item.preview = lookup_error<SnapshotRepresentation>(rows::database_error(message));
                // Drops a row stored before the failure, so the map agrees with the error just set
                // on the item.
                rep_rows.erase({id, item.entry.event_id.str()});
            }
        });
    std::vector<std::string> thumbnail_ids;
    std::vector<std::string> transfer_entry_ids;
    for (auto& item : page) {
        // The three tests skip a failed selection, an absent one, and a preview whose statement
        // failed in the pass above. An error already set is thereby left alone.
        if (!item.selection || !*item.selection || !item.preview) continue;
        auto found = rep_rows.find({(*item.selection)->preview_rep_id.str(), item.entry.event_id.str()});
        if (found == rep_rows.end()) continue;  // no such representation in this event: none
        if (!found->second) {
            item.preview = lookup_error<SnapshotRepresentation>(found->second.error());
            continue;
        }
        auto rep = rows::into_representation(std::move(*found->second));
        if (!rep) {
            item.preview = lookup_error<SnapshotRepresentation>(rep.error());
            continue;
        }
        // The key is read before rep moves into the item. Thumbnails and transfers are looked up
        // only for items whose preview mapped, so an item without a preview gets neither.
        thumbnail_ids.push_back(rep->id().str());
        transfer_entry_ids.push_back(item.entry.entry_id.str());
        item.preview = std::optional(std::move(*rep));
    }

    // Thumbnails of the previews.
    std::unordered_map<std::string, Lookup<td_core::clipboard::RepresentationThumbnail>> thumbnails;
    for_each_in(
        *conn,
        fmt::format("SELECT {} FROM clipboard_representation_thumbnail WHERE representation_id IN ({{}})",
                    rows::kThumbnailColumns),
        thumbnail_ids,
        [&](const sql::Statement& s) -> Outcome<void> {
            TD_DB_TRY(auto id, s.get_text(0));
            // As with selections, a row that fails to read touches only its own representation,
            // while a failed statement marks the whole chunk.
            auto t = rows::read_thumbnail(s);
            if (t) {
                thumbnails.insert_or_assign(id, std::optional(std::move(*t)));
            } else {
                thumbnails.insert_or_assign(id, lookup_error<td_core::clipboard::RepresentationThumbnail>(
                                                    rows::database_error(t.error())));
            }
            return {};
        },
        [&](std::span<const std::string> chunk, const std::string& message) {
            for (const auto& id : chunk) {
                thumbnails.insert_or_assign(
                    id, lookup_error<td_core::clipboard::RepresentationThumbnail>(rows::database_error(message)));
            }
        });

    // Transfer rows in insertion order, gathered per entry.
    std::unordered_map<std::string, Outcome<std::vector<td_core::FileTransfer>>> transfers;
    for_each_in(
        *conn,
        fmt::format("SELECT {} FROM file_transfer WHERE file_transfer.entry_id IN ({{}}) ORDER BY file_transfer.rowid",
                    rows::kTransferColumns),
        transfer_entry_ids,
        [&](const sql::Statement& s) -> Outcome<void> {
            TD_DB_TRY(auto entry_id, s.get_text(1));
            // The first row of an entry creates its list and later rows append to the same one,
            // which keeps the rowid order of the statement.
            auto& rows_of = transfers.try_emplace(entry_id, std::vector<td_core::FileTransfer>{}).first->second;
            if (!rows_of) return {};  // the first failing row decides
            auto t = rows::map_transfer(s);
            if (t) {
                rows_of->push_back(std::move(*t));
            } else {
                rows_of = std::unexpected(std::move(t.error()));
            }
            return {};
        },
        [&](std::span<const std::string> chunk, const std::string& message) {
            // A half-filled list gives way to the error, because a status worked out from part of
            // an entry's transfers could be wrong.
            for (const auto& id : chunk) transfers.insert_or_assign(id, std::unexpected(message));
        });

    for (auto& item : page) {
        if (!item.preview || !*item.preview) continue;
        // Copied rather than moved, so a second item with the same representation would still find
        // its thumbnail.
        if (auto t = thumbnails.find((*item.preview)->id().str()); t != thumbnails.end()) item.thumbnail = t->second;
        const auto& entry_id = item.entry.entry_id.str();
        auto t = transfers.find(entry_id);
        if (t == transfers.end()) continue;
        if (!t->second) {
            item.transfer = std::unexpected(Error::msg(t->second.error()));
        } else {
            // The list holds at least one row here: an entry without transfers has no key in the
            // map and was skipped above.
            item.transfer = rows::entry_transfer_status(entry_id, *t->second);
        }
    }
    // Nothing was written; the commit ends the snapshot. If it fails, the call fails too, even
    // though every row has been read.
    TD_DB_CHECK(tx.commit());
    return page;
}

// Finds each entry's event and then the representations of those events, in one transaction so
// that both reads see the same state. Targets come back in the order of entry_ids, and an id
// without an entry is left out instead of failing the call.
Outcome<std::vector<HistoryDeleteTarget>> get_delete_targets_job(const DbPool& pool,
                                                                 const std::vector<std::string>& entry_ids) {
    TD_DB_TRY(auto conn, pool.get());
    TD_DB_TRY(auto tx, sql::Transaction::begin(*conn));
    std::unordered_map<std::string, std::string> event_of;
    std::optional<std::string> failed;
    for_each_in(
        *conn, "SELECT entry_id, event_id FROM clipboard_entry WHERE entry_id IN ({})", entry_ids,
        [&](const sql::Statement& s) -> Outcome<void> {
            TD_DB_TRY(auto id, s.get_text(0));
            TD_DB_TRY(auto event_id, s.get_text(1));
            event_of.insert_or_assign(std::move(id), std::move(event_id));
            return {};
        },
        [&](std::span<const std::string>, const std::string& message) {
            if (!failed) failed = message;
        });
    // Fails the whole call, because the entries of an unread chunk would otherwise look the same
    // as entries that do not exist.
    if (failed) return std::unexpected(*failed);

    std::vector<std::string> event_ids;
    for (const auto& id : entry_ids) {
        if (auto e = event_of.find(id); e != event_of.end()) event_ids.push_back(e->second);
    }
    // Rows first, mapped afterwards: the first row that does not map fails its event's list.
    std::unordered_map<std::string, Outcome<std::vector<rows::RepresentationRow>>> reps;
    for_each_in(
        *conn,
        fmt::format("SELECT {} FROM clipboard_snapshot_representation WHERE event_id IN ({{}}) ORDER BY rowid",
                    rows::kRepColumns),
        event_ids,
        [&](const sql::Statement& s) -> Outcome<void> {
            TD_DB_TRY(auto event_id, s.get_text(1));
            auto& of_event = reps.try_emplace(event_id, std::vector<rows::RepresentationRow>{}).first->second;
            if (!of_event) return {};
            auto row = rows::read_rep_row(s);
            if (row) {
                of_event->push_back(std::move(*row));
            } else {
                of_event = std::unexpected(rows::database_error(row.error()));
            }
            return {};
        },
        [&](std::span<const std::string> chunk, const std::string& message) {
            for (const auto& id : chunk) reps.insert_or_assign(id, std::unexpected(rows::database_error(message)));
        });
    // The mapping below works on rows already in memory, so the transaction can end first.
    TD_DB_CHECK(tx.commit());

    std::vector<HistoryDeleteTarget> out;
    out.reserve(event_ids.size());
    for (const auto& id : entry_ids) {
        auto e = event_of.find(id);
        if (e == event_of.end()) continue;
        // Begins with an empty list, which stays for an event without representations. That counts
        // as success, not as an error.
        HistoryDeleteTarget target{{td_core::EntryId(id), td_core::EventId(e->second)}, std::vector<SnapshotRepresentation>{}};
        auto r = reps.find(e->second);
        if (r != reps.end() && !r->second) {
            target.representations = std::unexpected(Error::msg(r->second.error()));
        } else if (r != reps.end()) {
            for (auto& row : *r->second) {
                auto rep = rows::into_representation(std::move(row));
                if (!rep) {
                    // One row that does not map replaces the whole list with its error. The break
                    // is needed because there is no longer a list to push into.
                    target.representations = std::unexpected(Error::msg(rep.error()));
                    break;
                }
                target.representations->push_back(std::move(*rep));
            }
        }
        out.push_back(std::move(target));
    }
    return out;
}

// Foreign keys switched off on this connection while it is held, back on when it goes (after the
// transaction: the switch is ignored inside one).
class ForeignKeysOff {
public:
    // Only remembers the connection. The switch itself is in apply, which can return an error
    // where a constructor has no return value, and the destructor turns the checks on even if
    // apply failed.
    explicit ForeignKeysOff(sql::Connection& conn) : conn_(conn) {}
    sql::Result<void> apply() { return conn_.execute_batch("PRAGMA foreign_keys = OFF"); }
    ~ForeignKeysOff() { (void)conn_.execute_batch("PRAGMA foreign_keys = ON"); }
    ForeignKeysOff(const ForeignKeysOff&) = delete;
    ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

private:
    // Not owned: the connection has to outlive this object.
    sql::Connection& conn_;
};

// Deletes entries with their selections, events and representations in one transaction and returns
// the ids that existed. The order of the declarations matters, since locals are destroyed in
// reverse: tx goes first and rolls back unless committed, then unchecked restores the foreign key
// checks outside the transaction, and conn goes last.
Outcome<std::vector<td_core::EntryId>> delete_entries_job(const DbPool& pool, const std::vector<std::string>& entry_ids,
                                                         const std::vector<std::string>& event_ids) {
    TD_DB_TRY(auto conn, pool.get());
    // The selection's representation columns have no index: SQLite would check every deleted
    // representation with three scans of the selections. The batch checks its references itself
    // instead, with one scan per IN list, and fails as the database would.
    ForeignKeysOff unchecked(*conn);
    TD_DB_CHECK(unchecked.apply());
    // Immediate: the write lock is taken up front, so a busy database waits here, not half-way.
    TD_DB_TRY(auto tx, sql::Transaction::begin(*conn, sql::Behavior::Immediate));
    std::optional<std::string> failed;
    // Keeps the first message. Each later step tests failed before it starts, so a failed step is
    // the last one to run.
    auto fail = [&](std::span<const std::string>, const std::string& message) {
        if (!failed) failed = message;
    };
    auto no_rows = [](const sql::Statement&) -> Outcome<void> { return {}; };
    // Turns a found row into a failure: for_each_in passes the error on to fail. The text is the
    // one SQLite itself gives for a broken reference.
    auto referenced = [&](const sql::Statement&) -> Outcome<void> {
        return std::unexpected(std::string("FOREIGN KEY constraint failed"));
    };
    // Inside the write transaction: exactly the entries this call removes (a racing single delete
    // may have taken some since their targets were read).
    std::vector<td_core::EntryId> removed;
    for_each_in(
        *conn, "SELECT entry_id FROM clipboard_entry WHERE entry_id IN ({})", entry_ids,
        [&](const sql::Statement& s) -> Outcome<void> {
            TD_DB_TRY(auto id, s.get_text(0));
            removed.emplace_back(std::move(id));
            return {};
        },
        fail);
    // The order of the single delete: selections, entries, then each event with its representations.
    if (!failed) for_each_in(*conn, "DELETE FROM clipboard_selection WHERE entry_id IN ({})", entry_ids, no_rows, fail);
    if (!failed) for_each_in(*conn, "DELETE FROM clipboard_entry WHERE entry_id IN ({})", entry_ids, no_rows, fail);
    // What is left must not point at the events going or at their representations.
    if (!failed) {
        // Runs after the entries are deleted, so only entries that stay can match. If entries A
        // and B share event V and only A is to go, B is found here, the call fails, and the
        // rollback puts A back.
        for_each_in(*conn, "SELECT 1 FROM clipboard_entry WHERE event_id IN ({}) LIMIT 1", event_ids, referenced, fail);
    }
    if (!failed) {
        // The set going holds the representations about to be deleted. Selections of the given
        // entries are already gone at this point, so a hit in one of the three columns comes from
        // a selection that stays.
        for_each_in(*conn,
                    "WITH going(id) AS (SELECT id FROM clipboard_snapshot_representation WHERE event_id IN ({})) "
                    "SELECT 1 FROM clipboard_selection WHERE primary_rep_id IN going OR preview_rep_id IN going "
                    "OR paste_rep_id IN going LIMIT 1",
                    event_ids, referenced, fail);
    }
    if (!failed) {
        for_each_in(*conn, "DELETE FROM clipboard_snapshot_representation WHERE event_id IN ({})", event_ids, no_rows,
                    fail);
    }
    if (!failed) for_each_in(*conn, "DELETE FROM clipboard_event WHERE event_id IN ({})", event_ids, no_rows, fail);
    if (failed) return std::unexpected(*failed);  // the transaction rolls back as it goes
    TD_DB_CHECK(tx.commit());
    return removed;
}

}  // namespace

// The job captures the pool and the converted bounds by value, so it depends on nothing the caller
// holds.
td_core::ports::Task<std::vector<HistoryPageItem>> SqliteClipboardHistoryBatchRepository::read_page(
    std::uint64_t limit, std::uint64_t offset) {
    auto span = TD_INFO_SPAN(kTarget, "infra.sqlite.read_history_page", {"limit", limit}, {"offset", offset});
    auto entered = span.enter();
    auto job = [pool = pool_, limit = to_i64(limit), offset = to_i64(offset)] {
        return read_page_job(pool, limit, offset);
    };
    co_return co_await run_job<Error>(std::move(job));
}

// The limit cuts the entries before the joins drop those without a selection or a matching
// preview. With a limit of 10 and two such entries among the ten, items is 8.
td_core::ports::Task<td_core::ports::HistoryTotals> SqliteClipboardHistoryBatchRepository::page_totals(
    std::uint64_t limit) {
    auto span = TD_INFO_SPAN(kTarget, "infra.sqlite.history_page_totals", {"limit", limit});
    auto entered = span.enter();
    auto job = [pool = pool_, limit = to_i64(limit)]() -> Outcome<td_core::ports::HistoryTotals> {
        TD_DB_TRY(auto conn, pool.get());
        // Built once, so the statement cache meets the same text on each call. SUM over no rows is
        // NULL, which COALESCE turns into 0.
        static const std::string counted = std::string("SELECT COUNT(*), COALESCE(SUM(r.size_bytes), 0) ") + kCountedRows;
        TD_DB_TRY(auto s, conn->prepare_cached(counted));
        TD_DB_CHECK(s->bind_all(limit));
        TD_DB_TRY(bool row, s->step());
        td_core::ports::HistoryTotals totals;
        if (row) {
            TD_DB_TRY(totals.items, s->get_i64(0));
            TD_DB_TRY(totals.size_bytes, s->get_i64(1));
        }
        // A single step leaves the statement unfinished. The reset ends its read, so the cached
        // statement does not keep a read lock on the database.
        TD_DB_CHECK(s->reset());
        return totals;
    };
    co_return co_await run_job<Error>(std::move(job));
}

// Uses the same join as page_totals, so for one limit and unchanged data it returns as many
// previews as that method counts.
td_core::ports::Task<std::vector<td_core::ports::HistoryPreview>> SqliteClipboardHistoryBatchRepository::read_previews(
    std::uint64_t limit) {
    auto span = TD_INFO_SPAN(kTarget, "infra.sqlite.history_previews", {"limit", limit});
    auto entered = span.enter();
    auto job = [pool = pool_, limit = to_i64(limit)]() -> Outcome<std::vector<td_core::ports::HistoryPreview>> {
        TD_DB_TRY(auto conn, pool.get());
        static const std::string previews = std::string("SELECT r.id, e.event_id, r.size_bytes, r.inline_data ") + kCountedRows;
        TD_DB_TRY(auto s, conn->prepare_cached(previews));
        TD_DB_CHECK(s->bind_all(limit));
        std::vector<td_core::ports::HistoryPreview> out;
        for (;;) {
            TD_DB_TRY(bool row, s->step());
            if (!row) break;
            td_core::ports::HistoryPreview p;
            TD_DB_TRY(auto rep_id, s->get_text(0));
            TD_DB_TRY(auto event_id, s->get_text(1));
            p.representation_id = td_core::RepresentationId(std::move(rep_id));
            p.event_id = td_core::EventId(std::move(event_id));
            TD_DB_TRY(p.size_bytes, s->get_i64(2));
            // A NULL column leaves inline_data unset, while a stored blob of zero bytes sets it to
            // an empty value, so the two stay distinct.
            if (!s->is_null(3)) {
                TD_DB_TRY(auto data, s->get_blob(3));
                p.inline_data.emplace(data.begin(), data.end());
            }
            out.push_back(std::move(p));
        }
        TD_DB_CHECK(s->reset());
        return out;
    };
    co_return co_await run_job<Error>(std::move(job));
}

// The ids become strings owned by the job, since entry_ids is only a reference to the caller's
// list.
td_core::ports::Task<std::vector<HistoryDeleteTarget>> SqliteClipboardHistoryBatchRepository::get_delete_targets(
    const std::vector<td_core::EntryId>& entry_ids) {
    auto span = TD_INFO_SPAN(kTarget, "infra.sqlite.get_delete_targets", {"entries", entry_ids.size()});
    auto entered = span.enter();
    std::vector<std::string> ids;
    ids.reserve(entry_ids.size());
    for (const auto& id : entry_ids) ids.push_back(id.str());
    auto job = [pool = pool_, ids = std::move(ids)] { return get_delete_targets_job(pool, ids); };
    co_return co_await run_job<Error>(std::move(job));
}

// Splits the keys into two lists that the job uses separately: selections and entries go by the
// first, representations and events by the second. The job does not compare the pairs with the
// stored ones, so each key has to carry the event its entry really has.
td_core::ports::Task<std::vector<td_core::EntryId>> SqliteClipboardHistoryBatchRepository::delete_entries(
    const std::vector<HistoryEntryKey>& entries) {
    auto span = TD_INFO_SPAN(kTarget, "infra.sqlite.delete_entries", {"entries", entries.size()});
    auto entered = span.enter();
    std::vector<std::string> entry_ids, event_ids;
    for (const auto& e : entries) {
        entry_ids.push_back(e.entry_id.str());
        event_ids.push_back(e.event_id.str());
    }
    auto job = [pool = pool_, entry_ids = std::move(entry_ids), event_ids = std::move(event_ids)] {
        return delete_entries_job(pool, entry_ids, event_ids);
    };
    co_return co_await run_job<Error>(std::move(job));
}

}  // namespace td_infra::db::repositories
