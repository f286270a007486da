/*
 * Stores and reads clipboard history in SQLite: entries, selections, events, payload
 * representations and thumbnails. The repository methods towards the end pack their arguments into
 * a job and await it through run_job; the job takes a pool connection, binds values and maps rows
 * by column position, so the column lists and the functions that read them must keep the same
 * order. Failures travel as strings in Outcome, and a missing row is usually an empty optional
 * rather than an error. Writes of several statements share one transaction. A processing update
 * goes through only if the stored payload_state is one the caller expects.
 */
#include "td_infra/db/repositories/clipboard_history.hpp"

#include <limits>

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "db/repositories/history_rows.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::clipboard::ClipboardEntry;
using td_core::clipboard::ClipboardEvent;
using td_core::clipboard::ClipboardSelection;
using td_core::clipboard::PayloadState;
using td_core::clipboard::ProcessingUpdateOutcome;
using td_core::clipboard::RepresentationThumbnail;
using td_core::clipboard::SnapshotRepresentation;

namespace {

constexpr std::string_view kSelectionTarget = "td_infra::db::repositories::clipboard_selection_repo";
constexpr std::string_view kEntryTarget = "td_infra::db::repositories::clipboard_entry_repo";
constexpr std::string_view kEventTarget = "td_infra::db::repositories::clipboard_event_repo";

// The span of one entry operation; the caller records its key arguments after these two.
tdlib::log::Span entry_span(std::string_view name, std::string_view operation,
                            std::string_view table = "clipboard_entry") {
    return TD_INFO_SPAN(kEntryTarget, name, {"operation", operation}, {"table", table});
}

// Clamps instead of casting: a value above 9223372036854775807 becomes that maximum. A plain cast
// would make 18446744073709551615 into -1, and SQLite takes a negative LIMIT as no limit at all.
std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// Rolls back after a failed statement; a failing ROLLBACK's error replaces the statement's.
std::string rolled_back(sql::Connection& conn, std::string error) {
    // SQLite ends a transaction by itself on some errors, such as a full disk. A ROLLBACK sent
    // after that would fail with its own message and hide the one that explains the failure.
    if (!conn.in_transaction()) return error;
    if (auto r = conn.execute_batch("ROLLBACK"); !r) return r.error().message;
    return error;
}

}  // namespace

namespace rows {

// ---- entries ----

const char* const kEntryColumns =
    "clipboard_entry.entry_id, clipboard_entry.event_id, clipboard_entry.created_at_ms, "
    "clipboard_entry.active_time_ms, clipboard_entry.title, clipboard_entry.total_size, "
    "clipboard_entry.pinned, clipboard_entry.deleted_at_ms";

// The text is built on the first call and kept for the life of the process, so callers get a
// reference that stays valid and prepare_cached sees the same string each time. The most recently
// active entries come first.
const std::string& list_entries_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM clipboard_entry ORDER BY clipboard_entry.active_time_ms DESC LIMIT ? OFFSET ?", kEntryColumns);
    return sql;
}

// Reads by position in the order of kEntryColumns, from 0 for entry_id to 7 for deleted_at_ms, so
// a change to that list needs the same change here. The ids are read into plain strings first and
// wrapped once all reads have succeeded.
Outcome<ClipboardEntry> map_entry(const sql::Statement& s) {
    ClipboardEntry e;
    TD_DB_TRY(auto entry_id, s.get_text(0));
    TD_DB_TRY(auto event_id, s.get_text(1));
    TD_DB_TRY(e.created_at_ms, s.get_i64(2));
    TD_DB_TRY(e.active_time_ms, s.get_i64(3));
    TD_DB_TRY(e.title, s.get_opt_text(4));
    TD_DB_TRY(e.total_size, s.get_i64(5));
    // pinned and deleted_at_ms are not copied into the entry, but they are still read, so a read
    // error in either one fails the mapping.
    TD_DB_TRY([[maybe_unused]] bool pinned, s.get_bool(6));
    TD_DB_TRY([[maybe_unused]] auto deleted_at_ms, s.get_opt_i64(7));
    e.entry_id = td_core::EntryId(std::move(entry_id));
    e.event_id = td_core::EventId(std::move(event_id));
    return e;
}

}  // namespace rows

namespace {

using rows::database_error;
using rows::into_representation;
using rows::kEntryColumns;
using rows::kRepColumns;
using rows::map_entry;
using rows::read_rep_row;
using rows::RepresentationRow;

// Ids a, b and c give "a,b,c", a single id gives itself and an empty list gives an empty string.
// parse_secondary_rep_ids splits the text at the commas again, so an id must not contain one.
std::string join_ids(const std::vector<td_core::RepresentationId>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += ids[i].str();
    }
    return out;
}

// Writes the entry and its selection together, so neither row exists without the other after a
// failure. BEGIN stands outside body: if it fails there is no transaction to undo and the error
// returns directly. Failures after it go through rolled_back.
Outcome<void> save_entry_job(const DbPool& pool, const ClipboardEntry& entry, const ClipboardSelection& sel) {
    const std::string secondary = join_ids(sel.secondary_rep_ids);
    TD_DB_TRY(auto conn, pool.get());
    TD_DB_CHECK(conn->execute_batch("BEGIN"));
    auto body = [&]() -> Outcome<void> {
        TD_DB_TRY(auto ins, conn->prepare("INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, "
                                          "active_time_ms, title, total_size, pinned) VALUES (?, ?, ?, ?, ?, ?, ?)"));
        // A new entry starts unpinned, whatever the caller holds. deleted_at_ms is not named in
        // the INSERT and takes its schema default.
        TD_DB_CHECK(ins.bind_all(entry.entry_id.str(), entry.event_id.str(), entry.created_at_ms,
                                 entry.active_time_ms, entry.title, entry.total_size, false));
        TD_DB_CHECK(ins.execute());
        TD_DB_TRY(auto sel_ins, conn->prepare("INSERT INTO clipboard_selection (entry_id, primary_rep_id, "
                                              "secondary_rep_ids, preview_rep_id, paste_rep_id, policy_version) "
                                              "VALUES (?, ?, ?, ?, ?, ?)"));
        // The policy version is the fixed text v1 and is not taken from the selection.
        // selection_from_columns refuses any other text, so the two places must change together.
        TD_DB_CHECK(sel_ins.bind_all(sel.entry_id.str(), sel.primary_rep_id.str(), secondary,
                                     sel.preview_rep_id.str(), sel.paste_rep_id.str(), "v1"));
        TD_DB_CHECK(sel_ins.execute());
        return {};
    };
    if (auto r = body(); !r) return std::unexpected(rolled_back(*conn, r.error()));
    // A COMMIT that fails because the database is busy leaves the transaction open, so it needs
    // the same rollback as a failed statement before the connection is let go.
    if (auto r = conn->execute_batch("COMMIT"); !r) return std::unexpected(rolled_back(*conn, r.error().message));
    return {};
}

// An id with no row gives an empty optional, not an error. LIMIT is bound to 1, so the collected
// list holds at most one entry and its front is the whole result.
Outcome<std::optional<ClipboardEntry>> get_entry_job(const DbPool& pool, const std::string& entry_id) {
    TD_DB_TRY(auto conn, pool.get());
    TD_DB_TRY(auto s, conn->prepare(fmt::format(
                          "SELECT {} FROM clipboard_entry WHERE (clipboard_entry.entry_id = ?) LIMIT ?", kEntryColumns)));
    TD_DB_CHECK(s.bind_all(entry_id, std::int64_t{1}));
    TD_DB_TRY(auto rows, collect<ClipboardEntry>(s, map_entry));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// The cached prepare fits here because the SQL text is the same on each call and only the two
// bound numbers differ. list_entries has already clamped both to the signed range. An offset past
// the last row gives an empty list.
Outcome<std::vector<ClipboardEntry>> list_entries_job(const DbPool& pool, std::int64_t limit, std::int64_t offset) {
    TD_DB_TRY(auto conn, pool.get());
    TD_DB_TRY(auto s, conn->prepare_cached(rows::list_entries_sql()));
    TD_DB_CHECK(s->bind_all(limit, offset));
    return collect<ClipboardEntry>(*s, map_entry);
}

// One-row, one-column lookup of an optional text.
Outcome<std::optional<std::string>> first_text(sql::Statement& s) {
    // A failed step and a step without a row are kept apart: the first is an error, the second an
    // empty optional. A row whose text can't be read is an error too, so an empty optional means
    // that nothing matched.
    TD_DB_TRY(bool row, s.step());
    if (!row) return std::nullopt;
    TD_DB_TRY(auto v, s.get_text(0));
    return std::optional<std::string>(std::move(v));
}

}  // namespace

namespace rows {

// ---- representations ----

const char* const kRepColumns =
    "id, event_id, format_id, mime_type, size_bytes, inline_data, blob_id, payload_state, last_error";

// Copies one row into plain fields by position, in the order of kRepColumns, and stops at the
// first column that fails. It keeps the SQLite error type so that query_reps can give read
// failures the "Database error: " prefix and leave mapping failures without it. mime_type,
// inline_data, blob_id and last_error may be NULL; the other columns are read as required values.
sql::Result<RepresentationRow> read_rep_row(const sql::Statement& s) {
    RepresentationRow r;
    auto fail = [](const sql::Error& e) { return std::unexpected(e); };
    if (auto v = s.get_text(0); v) r.id = std::move(*v); else return fail(v.error());
    if (auto v = s.get_text(1); v) r.event_id = std::move(*v); else return fail(v.error());
    if (auto v = s.get_text(2); v) r.format_id = std::move(*v); else return fail(v.error());
    if (auto v = s.get_opt_text(3); v) r.mime_type = std::move(*v); else return fail(v.error());
    if (auto v = s.get_i64(4); v) r.size_bytes = *v; else return fail(v.error());
    if (auto v = s.get_opt_blob(5); v) r.inline_data = std::move(*v); else return fail(v.error());
    if (auto v = s.get_opt_text(6); v) r.blob_id = std::move(*v); else return fail(v.error());
    if (auto v = s.get_text(7); v) r.payload_state = std::move(*v); else return fail(v.error());
    if (auto v = s.get_opt_text(8); v) r.last_error = std::move(*v); else return fail(v.error());
    return r;
}

// Turns a raw row into a checked representation. The row is taken by value so that its strings and
// bytes can be moved out instead of copied. The stored state must match a table name exactly,
// including case: "staged" fails with "unknown payload_state: staged".
Outcome<SnapshotRepresentation> into_representation(RepresentationRow row) {
    // These texts must equal the ones payload_state_text puts into the database. A state that is
    // written but has no line here makes its rows unreadable.
    static constexpr std::pair<std::string_view, PayloadState::Kind> kStates[] = {
        {"Inline", PayloadState::Kind::Inline},   {"BlobReady", PayloadState::Kind::BlobReady},
        {"Staged", PayloadState::Kind::Staged},   {"Processing", PayloadState::Kind::Processing},
        {"Failed", PayloadState::Kind::Failed},   {"Lost", PayloadState::Kind::Lost},
    };
    std::optional<PayloadState> state;
    for (const auto& [text, kind] : kStates) {
        if (row.payload_state != text) continue;
        // A Failed state is built around its message, so a NULL last_error can't be mapped. The
        // message is copied here, not moved, because row.last_error is handed to create further
        // down.
        if (kind == PayloadState::Kind::Failed) {
            if (!row.last_error) return std::unexpected(std::string("payload_state Failed requires last_error"));
            state = PayloadState::failed(*row.last_error);
        } else {
            state = PayloadState(kind);
        }
        break;
    }
    if (!state) return std::unexpected(fmt::format("unknown payload_state: {}", row.payload_state));
    std::optional<td_core::BlobId> blob_id;
    if (row.blob_id) blob_id = td_core::BlobId(std::move(*row.blob_id));
    // create can refuse the combination of fields, and its message goes out without a prefix. Most
    // of the row has been moved from by this point, so row must not be read after the call.
    auto rep = SnapshotRepresentation::create(td_core::RepresentationId(std::move(row.id)), std::move(row.format_id),
                                              std::move(row.mime_type), row.size_bytes, std::move(row.inline_data),
                                              std::move(blob_id), std::move(*state), std::move(row.last_error));
    if (!rep) return std::unexpected(rep.error().message);
    return std::move(*rep);
}

std::string database_error(const std::string& m) { return fmt::format("Database error: {}", m); }

}  // namespace rows

namespace {

// Runs a representation SELECT: pool errors unchanged, statement and read failures as
// "Database error: {}", mapping failures with the mapping's text.
template <class... Args>
Outcome<std::vector<SnapshotRepresentation>> query_reps(const DbPool& pool, const std::string& where,
                                                        const Args&... args) {
    TD_DB_TRY(auto conn, pool.get());
    // The condition becomes part of the SQL text, so it must be a fixed fragment from the code.
    // Values come in through args, one for each question mark and in the same order. The fragment
    // may go beyond a condition: callers append "LIMIT ?" or "ORDER BY rowid".
    auto stmt = conn->prepare(fmt::format("SELECT {} FROM clipboard_snapshot_representation WHERE {}", kRepColumns, where));
    if (!stmt) return std::unexpected(database_error(stmt.error().message));
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(database_error(b.error().message));
    // The rows are all read before the first one is mapped. A read error in a later row is
    // therefore reported ahead of a mapping error in an earlier one.
    std::vector<RepresentationRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(database_error(more.error().message));
        if (!*more) break;
        auto row = read_rep_row(*stmt);
        if (!row) return std::unexpected(database_error(row.error().message));
        rows.push_back(std::move(*row));
    }
    std::vector<SnapshotRepresentation> out;
    for (auto& row : rows) {
        // One row that can't be mapped fails the whole query; the representations already
        // converted are dropped and no partial list is returned.
        TD_DB_TRY(auto rep, into_representation(std::move(row)));
        out.push_back(std::move(rep));
    }
    return out;
}

// Narrows a list to its first element for queries that bind LIMIT to 1. An error passes through
// unchanged, and an empty list becomes an empty optional.
Outcome<std::optional<SnapshotRepresentation>> first_of(Outcome<std::vector<SnapshotRepresentation>> reps) {
    if (!reps) return std::unexpected(std::move(reps.error()));
    if (reps->empty()) return std::nullopt;
    return std::move(reps->front());
}

// The would-be row must keep the record's rules; checked before anything is written.
std::optional<std::string> refuse_update(const PayloadState& new_state, bool has_inline_after, bool has_blob_after,
                                         const std::optional<std::string>& last_error) {
    // An empty result lets the update go on; a text is the reason to refuse it. Staged, Processing
    // and Lost ask for nothing. The rules for BlobReady, Inline and Failed guard against writing a
    // row whose state has no payload or message behind it.
    switch (new_state.kind()) {
        case PayloadState::Kind::Inline:
            if (!has_inline_after) return "payload_state Inline requires inline_data";
            break;
        case PayloadState::Kind::BlobReady:
            if (!has_blob_after) return "payload_state BlobReady requires blob_id";
            break;
        case PayloadState::Kind::Failed:
            if (!last_error) return "payload_state Failed requires last_error";
            break;
        default:
            break;
    }
    return std::nullopt;
}

// A compare-and-set on payload_state in three stages: look the row up, check and update it in one
// transaction, then read it back. A missing row gives NotFound and an unexpected state gives
// StateMismatch; neither is an error. With expected states Staged and Processing and a stored
// BlobReady, the check finds no row, nothing is written and the caller gets StateMismatch.
Outcome<ProcessingUpdateOutcome> update_processing_job(const DbPool& pool, const std::string& rep_id,
                                                       const std::vector<std::string>& expected,
                                                       const std::optional<std::string>& blob_id,
                                                       const PayloadState& new_state,
                                                       const std::optional<std::string>& last_error) {
    // Refusals that need no row.
    if (new_state.is(PayloadState::Kind::Failed) && !last_error) {
        return std::unexpected(std::string("payload_state Failed requires last_error"));
    }
    // Passing a blob id clears inline_data in the update below, so the row could not satisfy
    // Inline afterwards. The request contradicts itself whatever is stored, and it is refused
    // before a connection is taken.
    if (blob_id && new_state.is(PayloadState::Kind::Inline)) {
        return std::unexpected(std::string("payload_state Inline requires inline_data"));
    }
    {
        // This lookup separates an unknown id from a known one in the wrong state, which the
        // conditional query further down can't do. The block ends the life of this connection
        // handle before the next one is taken, so the job does not hold two at once.
        TD_DB_TRY(auto conn, pool.get());
        auto s = conn->prepare("SELECT event_id FROM clipboard_snapshot_representation WHERE id = ? LIMIT ?");
        if (!s) return std::unexpected(database_error(s.error().message));
        if (auto b = s->bind_all(rep_id, std::int64_t{1}); !b) return std::unexpected(database_error(b.error().message));
        auto row = s->step();
        if (!row) return std::unexpected(database_error(row.error().message));
        if (!*row) return ProcessingUpdateOutcome{ProcessingUpdateOutcome::Kind::NotFound, std::nullopt};
    }
    {
        TD_DB_TRY(auto conn, pool.get());
        // Gives true when the row was updated, false when it no longer matches, and an error
        // otherwise. A return ahead of the commit drops tx and with it the transaction.
        auto step3 = [&]() -> Outcome<bool> {
            // Immediate: the check of the row and its update happen under one write lock, so the
            // update stays atomic and exactly one of several racing callers wins.
            if (auto r = sql::Transaction::begin(*conn, sql::Behavior::Immediate); !r) {
                return std::unexpected(database_error(r.error().message));
            } else {
                auto tx = std::move(*r);
                // The check and the update share this condition, so they select by the same rule.
                // It takes one bound value for each expected state, placed after the id in both
                // statements.
                const std::string cond = sql::in_condition("payload_state", expected.size());
                auto check = conn->prepare("SELECT inline_data IS NOT NULL, blob_id IS NOT NULL FROM "
                                           "clipboard_snapshot_representation WHERE id = ? AND " + cond);
                if (!check) return std::unexpected(database_error(check.error().message));
                if (auto b = check->bind(1, rep_id); !b) return std::unexpected(database_error(b.error().message));
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    // SQLite numbers parameters from 1 and the id holds number 1, so expected[0]
                    // goes to 2 and expected[1] to 3.
                    if (auto b = check->bind(static_cast<int>(i + 2), expected[i]); !b) {
                        return std::unexpected(database_error(b.error().message));
                    }
                }
                auto row = check->step();
                if (!row) return std::unexpected(database_error(row.error().message));
                // The id existed a moment ago, so no row here normally means that its state is not
                // an expected one. A row deleted since the first lookup ends up as a mismatch too.
                if (!*row) return false;
                // The query asks only whether the two columns are NULL, so a large inline payload
                // is not loaded just to be checked.
                const bool has_inline = check->get_i64(0).value_or(0) != 0;
                const bool has_blob = check->get_i64(1).value_or(0) != 0;
                (void)check->reset();
                // The flags describe the row after the update. With a blob id, inline_data will be
                // NULL and blob_id set; without one, both columns stay as they are. A move to
                // BlobReady without a blob id therefore passes only if the row already has one.
                if (auto why = refuse_update(new_state, blob_id ? false : has_inline, blob_id ? true : has_blob,
                                             last_error)) {
                    return std::unexpected(*why);
                }
                // Both forms write last_error, so passing none clears an older message. Only the
                // form with a blob id touches inline_data and blob_id, and it does so in one
                // statement, so the bytes do not stay behind next to the blob.
                std::string update = blob_id ? "UPDATE clipboard_snapshot_representation SET payload_state = ?, "
                                               "last_error = ?, inline_data = ?, blob_id = ? WHERE id = ? AND "
                                             : "UPDATE clipboard_snapshot_representation SET payload_state = ?, "
                                               "last_error = ? WHERE id = ? AND ";
                auto up = conn->prepare(update + cond);
                if (!up) return std::unexpected(database_error(up.error().message));
                int i = 0;
                // Numbers the placeholders as they are bound, so the calls must follow the order
                // of the question marks. With a blob id and two expected states that is state 1,
                // last_error 2, inline_data 3, blob_id 4, id 5, expected states 6 and 7. Without a
                // blob id, the id is 3 and the expected states are 4 and 5.
                auto bind = [&](const auto& v) { return up->bind(++i, v); };
                sql::Result<void> b = bind(std::string(payload_state_text(new_state)));
                // After a failed bind the remaining ones are skipped, so b still holds the first
                // error when it is tested below.
                if (b) b = bind(last_error);
                if (b && blob_id) b = up->bind_null(++i);
                if (b && blob_id) b = bind(*blob_id);
                if (b) b = bind(rep_id);
                for (const auto& e : expected) {
                    if (b) b = bind(e);
                }
                if (!b) return std::unexpected(database_error(b.error().message));
                auto changed = up->execute();
                if (!changed) return std::unexpected(database_error(changed.error().message));
                (void)up->reset();
                if (auto c = tx.commit(); !c) return std::unexpected(database_error(c.error().message));
                return *changed > 0;
            }
        };
        TD_DB_TRY(bool changed, step3());
        if (!changed) return ProcessingUpdateOutcome{ProcessingUpdateOutcome::Kind::StateMismatch, std::nullopt};
    }
    // The read-back runs after the commit, on a connection taken anew, and gives the caller the
    // full stored row, including columns the update did not touch. Another writer may have acted
    // in between. If the row is gone by then, the result is an error and not NotFound, because the
    // update itself was committed.
    TD_DB_TRY(auto back, first_of(query_reps(pool, "id = ? LIMIT ?", rep_id, std::int64_t{1})));
    if (!back) return std::unexpected(fmt::format("Representation disappeared after update: {}", rep_id));
    return ProcessingUpdateOutcome{ProcessingUpdateOutcome::Kind::Updated, std::move(*back)};
}

// ---- selections ----

Outcome<std::vector<td_core::RepresentationId>> parse_secondary_rep_ids(const std::string& text,
                                                                        const std::string& entry_id) {
    // Undoes join_ids but tolerates whitespace around the ids: "a, b" gives a and b. Empty pieces
    // are errors, counted from position 0: "a,,b" fails at position 1, and so does "a,", because
    // the text after the last comma is a piece as well.
    std::vector<td_core::RepresentationId> out;
    // A fixed set of ASCII whitespace. std::isspace would depend on the locale and must not be
    // given a negative char, which bytes outside ASCII can be.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto trim = [&](std::string_view s) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
        return s;
    };
    // An entry without secondary ids is stored as an empty text. It has to be caught ahead of the
    // loop, which would report it as an empty token at position 0.
    if (trim(text).empty()) return out;
    std::string_view rest = text;
    for (std::size_t position = 0;; ++position) {
        const auto comma = rest.find(',');
        // For the last piece comma is npos, and substr then takes everything that is left, so the
        // end of the text needs no case of its own.
        const auto piece = trim(rest.substr(0, comma));
        if (piece.empty()) {
            return std::unexpected(fmt::format("Empty token at position {} in secondary_rep_ids for entry {}",
                                               position, entry_id));
        }
        out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

namespace rows {

// selection_from_columns addresses these by index: 0 entry_id, 1 primary, 2 secondary, 3 preview,
// 4 paste, 5 policy_version. A new or moved column means changing the indexes there and the loop
// bound in read_selection_columns.
const char* const kSelectionColumns =
    "entry_id, primary_rep_id, secondary_rep_ids, preview_rep_id, paste_rep_id, policy_version";

// Fetches the six columns as required texts without interpreting them. Because reading is separate
// from selection_from_columns, a caller can treat a database failure differently from a row with
// bad content.
Outcome<std::vector<std::string>> read_selection_columns(const sql::Statement& s) {
    std::vector<std::string> cols;
    for (int i = 0; i < 6; ++i) {
        TD_DB_TRY(auto v, s.get_text(i));
        cols.push_back(std::move(v));
    }
    return cols;
}

// The vector must hold all six texts in the order of kSelectionColumns. The checks that can fail
// come first because their messages quote c[0], which is moved into the selection afterwards. A
// wrong secondary list is reported ahead of a wrong policy version.
Outcome<ClipboardSelection> selection_from_columns(std::vector<std::string> c) {
    ClipboardSelection sel;
    TD_DB_TRY(sel.secondary_rep_ids, parse_secondary_rep_ids(c[2], c[0]));
    if (c[5] != "v1") return std::unexpected(fmt::format("Invalid policy_version '{}' for entry {}", c[5], c[0]));
    sel.entry_id = td_core::EntryId(std::move(c[0]));
    sel.primary_rep_id = td_core::RepresentationId(std::move(c[1]));
    sel.preview_rep_id = td_core::RepresentationId(std::move(c[3]));
    sel.paste_rep_id = td_core::RepresentationId(std::move(c[4]));
    return sel;
}

void log_selection_query_failure(const std::string& entry_id, const std::string& error) {
    TD_ERROR(kSelectionTarget,
             fmt::format("Failed to query clipboard_selection for entry_id '{}': {}", entry_id, error).c_str());
}

}  // namespace rows

namespace {

// Gives a selection, an empty optional when the entry has no row, or an error. The lambda gathers
// failures from the pool, prepare, bind, step and read into one value, so a single log call covers
// them.
Outcome<std::optional<ClipboardSelection>> get_selection_job(const DbPool& pool, const std::string& entry_id) {
    // Row texts are read inside the query step; mapping them is the later step, not logged.
    auto query = [&]() -> Outcome<std::optional<std::vector<std::string>>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare(fmt::format("SELECT {} FROM clipboard_selection WHERE entry_id = ? LIMIT ?",
                                                    rows::kSelectionColumns)));
        TD_DB_CHECK(s.bind_all(entry_id, std::int64_t{1}));
        TD_DB_TRY(bool row, s.step());
        if (!row) return std::nullopt;
        TD_DB_TRY(auto cols, rows::read_selection_columns(s));
        return std::optional<std::vector<std::string>>(std::move(cols));
    };
    auto cols = query();
    if (!cols) {
        rows::log_selection_query_failure(entry_id, cols.error());
        return std::unexpected(std::move(cols.error()));
    }
    // cols wraps an optional inside an Outcome: the first star opens the Outcome, the second the
    // optional. An empty optional means that the query worked and found no row.
    if (!*cols) return std::nullopt;
    TD_DB_TRY(auto sel, rows::selection_from_columns(std::move(**cols)));
    return std::optional<ClipboardSelection>(std::move(sel));
}

}  // namespace

// ---- thumbnails ----

namespace rows {

const char* const kThumbnailColumns =
    "representation_id, thumbnail_blob_id, thumbnail_mime_type, original_width, original_height, "
    "original_size_bytes, created_at_ms";

// Reads the seven columns first and judges them afterwards, in the order of kThumbnailColumns.
// created_at_ms is the one column that may be NULL. The values are moved out only after the loop
// has found no error.
sql::Result<RepresentationThumbnail> read_thumbnail(const sql::Statement& s) {
    RepresentationThumbnail t;
    auto id = s.get_text(0);
    auto blob = s.get_text(1);
    auto mime = s.get_text(2);
    auto w = s.get_i32(3);
    auto h = s.get_i32(4);
    auto size = s.get_i64(5);
    auto created = s.get_opt_i64(6);
    // The list has a null pointer for a good column and the address of the error for a bad one, so
    // the leftmost failure is returned. The addresses stay valid because the results are locals
    // that outlive the loop.
    for (const sql::Error* e : {id ? nullptr : &id.error(), blob ? nullptr : &blob.error(),
                                mime ? nullptr : &mime.error(), w ? nullptr : &w.error(), h ? nullptr : &h.error(),
                                size ? nullptr : &size.error(), created ? nullptr : &created.error()}) {
        if (e != nullptr) return std::unexpected(*e);
    }
    t.representation_id = td_core::RepresentationId(std::move(*id));
    t.thumbnail_blob_id = td_core::BlobId(std::move(*blob));
    t.thumbnail_mime_type = std::move(*mime);
    t.original_width = *w;
    t.original_height = *h;
    t.original_size_bytes = *size;
    t.created_at_ms = *created;
    return t;
}

}  // namespace rows

namespace {

// The inner lambda keeps the SQLite error type so that the "Database error: " prefix is added in
// one place. A failure to get a connection returns before the lambda runs and carries no such
// prefix. A representation without a thumbnail gives an empty optional.
Outcome<std::optional<RepresentationThumbnail>> get_thumbnail_job(const DbPool& pool, const std::string& rep_id) {
    TD_DB_TRY(auto conn, pool.get());
    auto run = [&]() -> sql::Result<std::optional<RepresentationThumbnail>> {
        auto s = conn->prepare(fmt::format(
            "SELECT {} FROM clipboard_representation_thumbnail WHERE representation_id = ? LIMIT ?",
            rows::kThumbnailColumns));
        if (!s) return std::unexpected(s.error());
        if (auto b = s->bind_all(rep_id, std::int64_t{1}); !b) return std::unexpected(b.error());
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        auto t = rows::read_thumbnail(*s);
        if (!t) return std::unexpected(t.error());
        return std::optional<RepresentationThumbnail>(std::move(*t));
    };
    auto r = run();
    if (!r) return std::unexpected(database_error(r.error().message));
    return std::move(*r);
}

}  // namespace

// Gives the text that is stored in the payload_state column and compared with the expected states
// of a processing update. It has to agree with the table in into_representation; changing a name
// would cut off the rows already stored under it.
std::string_view payload_state_text(const PayloadState& state) { return state.name(); }

// ---- port faces: one blocking job each ----

Task<void> SqliteClipboardEntryRepository::save_entry(const ClipboardEntry& entry, const ClipboardSelection& selection) {
    auto span = entry_span("infra.sqlite.insert_clipboard_entry", "save_entry");
    span.record("entry_id", entry.entry_id.str());
    auto entered = span.enter();
    // The job owns copies of both objects, so it does not depend on how long the caller's
    // references stay valid.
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
    // The clamped numbers go to the query, while the span keeps the limit and offset as the caller
    // gave them.
    auto job = [pool = pool_, limit = to_i64(limit), offset = to_i64(offset)] {
        return list_entries_job(pool, limit, offset);
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// False means that no entry has this id. SQLite counts the rows an UPDATE matches, so writing the
// time already stored still gives true. The new time is written as given, even if it is earlier
// than the stored one.
Task<bool> SqliteClipboardEntryRepository::touch_entry(const td_core::EntryId& entry_id, std::int64_t active_time_ms) {
    auto span = entry_span("infra.sqlite.touch_clipboard_entry", "touch_entry");
    span.record("entry_id", entry_id.str());
    span.record("active_time_ms", active_time_ms);
    auto entered = span.enter();
    auto job = [pool = pool_, id = entry_id.str(), active_time_ms]() -> Outcome<bool> {
        TD_DB_TRY(auto changed, execute_one(pool, "UPDATE clipboard_entry SET active_time_ms = ? "
                                                  "WHERE (clipboard_entry.entry_id = ?)", active_time_ms, id));
        return changed > 0;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// The statement names only clipboard_entry; a selection has its own delete_selection. The row
// count is dropped, so deleting an unknown id succeeds.
Task<void> SqliteClipboardEntryRepository::delete_entry(const td_core::EntryId& entry_id) {
    auto span = entry_span("infra.sqlite.delete_clipboard_entry", "delete_entry");
    span.record("entry_id", entry_id.str());
    auto entered = span.enter();
    auto job = [pool = pool_, id = entry_id.str()]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "DELETE FROM clipboard_entry WHERE (clipboard_entry.entry_id = ?)", id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// An empty result means either that no event has this hash or that the events with it have no
// entry. If several entries match, one is returned, and the choice is left to SQLite because the
// query sets no order.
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

// Stores the event row and then one row for each representation, all in one transaction. An empty
// list stores the event alone. The row builders are moved into the job, which leaves it
// independent of the caller's objects.
Task<void> SqliteClipboardEventRepository::insert_event(const ClipboardEvent& event,
                                                        const std::vector<SnapshotRepresentation>& representations) {
    auto span = TD_DEBUG_SPAN(kEventTarget, "infra.sqlite.insert_clipboard_event", {"table", "clipboard_event"},
                              {"event_id", event.event_id.str()});
    auto entered = span.enter();
    // Every text is made before a connection is taken.
    std::vector<sql::InsertBuilder> rows;
    for (const auto& rep : representations) {
        sql::InsertBuilder b("clipboard_snapshot_representation");
        b.value("id", rep.id().str()).value("event_id", event.event_id.str()).value("format_id", rep.format_id());
        b.optional("mime_type", rep.mime_type());
        b.value("size_bytes", rep.size_bytes());
        b.optional("inline_data", rep.inline_data());
        if (rep.blob_id()) b.value("blob_id", rep.blob_id()->str());
        b.value("payload_state", std::string(payload_state_text(rep.payload_state())));
        // The message carried by a Failed state takes precedence over the representation's own
        // last_error. into_representation needs the column filled to read such a row back.
        if (rep.payload_state().is(PayloadState::Kind::Failed)) {
            b.value("last_error", rep.payload_state().last_error());
        } else {
            b.optional("last_error", rep.last_error());
        }
        rows.push_back(std::move(b));
    }
    auto job = [pool = pool_, event_id = event.event_id.str(), captured = event.captured_at_ms,
                device = event.source_device.str(), hash = event.snapshot_hash.to_string(),
                rows = std::move(rows)]() -> Outcome<void> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_CHECK(conn->execute_batch("BEGIN"));
        auto body = [&]() -> Outcome<void> {
            TD_DB_TRY(auto s, conn->prepare("INSERT INTO clipboard_event (event_id, captured_at_ms, source_device, "
                                            "snapshot_hash) VALUES (?, ?, ?, ?)"));
            TD_DB_CHECK(s.bind_all(event_id, captured, device, hash));
            TD_DB_CHECK(s.execute());
            for (const auto& row : rows) {
                TD_DB_TRY(auto ins, row.prepare(*conn));
                TD_DB_CHECK(ins.execute());
            }
            TD_DB_CHECK(conn->execute_batch("COMMIT"));
            return {};
        };
        // COMMIT runs inside body, so a failed commit reaches this rollback as well. Unlike
        // rolled_back, this path ignores a failing ROLLBACK and returns the first error.
        if (auto r = body(); !r) {
            if (conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
            return r;
        }
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<void> SqliteClipboardEventRepository::delete_event(const td_core::EventId& event_id) {
    auto span = TD_DEBUG_SPAN(kEventTarget, "infra.sqlite.delete_clipboard_event", {"table", "clipboard_event"},
                              {"event_id", event_id.str()});
    auto entered = span.enter();
    auto job = [pool = pool_, id = event_id.str()]() -> Outcome<void> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_CHECK(conn->execute_batch("BEGIN"));
        auto body = [&]() -> Outcome<void> {
            // Representations go first, so none is left pointing at a missing event. If the second
            // statement fails, the rollback brings back the rows the first one removed. An id that
            // matches nothing still ends in success.
            for (const char* q : {"DELETE FROM clipboard_snapshot_representation WHERE event_id = ?",
                                  "DELETE FROM clipboard_event WHERE event_id = ?"}) {
                TD_DB_TRY(auto s, conn->prepare(q));
                TD_DB_CHECK(s.bind_all(id));
                TD_DB_CHECK(s.execute());
            }
            TD_DB_CHECK(conn->execute_batch("COMMIT"));
            return {};
        };
        if (auto r = body(); !r) {
            if (conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
            return r;
        }
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Both ids have to match: a representation that exists under a different event gives an empty
// optional, not an error.
Task<std::optional<SnapshotRepresentation>> SqliteRepresentationRepository::get_representation(
    const td_core::EventId& event_id, const td_core::RepresentationId& representation_id) {
    auto job = [pool = pool_, ev = event_id.str(), id = representation_id.str()] {
        return first_of(query_reps(pool, "event_id = ? AND id = ? LIMIT ?", ev, id, std::int64_t{1}));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<std::optional<SnapshotRepresentation>> SqliteRepresentationRepository::get_representation_by_id(
    const td_core::RepresentationId& representation_id) {
    auto job = [pool = pool_, id = representation_id.str()] {
        return first_of(query_reps(pool, "id = ? LIMIT ?", id, std::int64_t{1}));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Several representations may carry the same blob id as far as this query is concerned; it returns
// one of them without setting an order.
Task<std::optional<SnapshotRepresentation>> SqliteRepresentationRepository::get_representation_by_blob_id(
    const td_core::BlobId& blob_id) {
    auto job = [pool = pool_, id = blob_id.str()] {
        return first_of(query_reps(pool, "blob_id = ? LIMIT ?", id, std::int64_t{1}));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Replaces whatever blob id is stored and leaves payload_state and inline_data as they are. An
// unknown id is not reported. update_blob_id_if_none keeps an existing id and tells whether it
// wrote.
Task<void> SqliteRepresentationRepository::update_blob_id(const td_core::RepresentationId& representation_id,
                                                          const td_core::BlobId& blob_id) {
    auto job = [pool = pool_, id = representation_id.str(), blob = blob_id.str()]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "UPDATE clipboard_snapshot_representation SET blob_id = ? WHERE id = ?", blob, id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// The NULL test and the write are one statement, so of two racing callers only one gets true.
// False covers both an unknown id and a blob id that is already set; the caller can't tell which.
Task<bool> SqliteRepresentationRepository::update_blob_id_if_none(const td_core::RepresentationId& representation_id,
                                                                  const td_core::BlobId& blob_id) {
    auto job = [pool = pool_, id = representation_id.str(), blob = blob_id.str()]() -> Outcome<bool> {
        TD_DB_TRY(auto conn, pool.get());
        auto run = [&]() -> sql::Result<std::int64_t> {
            auto s = conn->prepare(
                "UPDATE clipboard_snapshot_representation SET blob_id = ? WHERE id = ? AND blob_id IS NULL");
            if (!s) return std::unexpected(s.error());
            if (auto b = s->bind_all(blob, id); !b) return std::unexpected(b.error());
            return s->execute();
        };
        auto changed = run();
        if (!changed) return std::unexpected(database_error(changed.error().message));
        return *changed == 1;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<ProcessingUpdateOutcome> SqliteRepresentationRepository::update_processing_result(
    const td_core::RepresentationId& representation_id, const std::vector<PayloadState>& expected_states,
    const std::optional<td_core::BlobId>& blob_id, const PayloadState& new_state,
    const std::optional<std::string>& last_error) {
    // The expected states are compared as stored texts against payload_state alone; the stored
    // last_error plays no part in the match. The texts are copied into strings because the job
    // must own them.
    std::vector<std::string> expected;
    for (const auto& s : expected_states) expected.emplace_back(payload_state_text(s));
    std::optional<std::string> blob;
    if (blob_id) blob = blob_id->str();
    auto job = [pool = pool_, id = representation_id.str(), expected = std::move(expected), blob = std::move(blob),
                new_state, last_error] {
        return update_processing_job(pool, id, expected, blob, new_state, last_error);
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// An unknown event and an event without representations both give an empty list. One row that
// can't be mapped fails the whole call.
Task<std::vector<SnapshotRepresentation>> SqliteRepresentationRepository::get_representations_for_event(
    const td_core::EventId& event_id) {
    // Insertion order, which the rows' rowids keep.
    auto job = [pool = pool_, ev = event_id.str()] { return query_reps(pool, "event_id = ? ORDER BY rowid", ev); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// The count of changed rows is dropped, so an id without a row also ends in success.
Task<void> SqliteRepresentationRepository::update_mime_type(const td_core::RepresentationId& representation_id,
                                                            const std::string& mime_type) {
    auto job = [pool = pool_, id = representation_id.str(), mime = mime_type]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "UPDATE clipboard_snapshot_representation SET mime_type = ? WHERE id = ?", mime, id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<std::optional<ClipboardSelection>> SqliteClipboardSelectionRepository::get_selection(
    const td_core::EntryId& entry_id) {
    auto job = [pool = pool_, id = entry_id.str()] { return get_selection_job(pool, id); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Removes the selection and leaves the entry row to delete_entry. Having no selection to remove is
// not an error.
Task<void> SqliteClipboardSelectionRepository::delete_selection(const td_core::EntryId& entry_id) {
    auto job = [pool = pool_, id = entry_id.str()]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "DELETE FROM clipboard_selection WHERE entry_id = ?", id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<std::optional<RepresentationThumbnail>> SqliteThumbnailRepository::get_thumbnail(
    const td_core::RepresentationId& representation_id) {
    auto job = [pool = pool_, id = representation_id.str()] { return get_thumbnail_job(pool, id); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// The builder pairs each column name with its value, so the order here need not follow
// kThumbnailColumns. Width and height are widened to 64 bits for binding, and read_thumbnail takes
// them back as 32-bit numbers. The finished builder is moved into the job, so t is not needed once
// the job exists.
Task<void> SqliteThumbnailRepository::insert_thumbnail(const RepresentationThumbnail& t) {
    sql::InsertBuilder b("clipboard_representation_thumbnail");
    b.value("representation_id", t.representation_id.str())
        .value("thumbnail_blob_id", t.thumbnail_blob_id.str())
        .value("thumbnail_mime_type", t.thumbnail_mime_type)
        .value("original_width", std::int64_t{t.original_width})
        .value("original_height", std::int64_t{t.original_height})
        .value("original_size_bytes", t.original_size_bytes)
        .optional("created_at_ms", t.created_at_ms);
    auto job = [pool = pool_, b = std::move(b)] { return execute_insert(pool, b); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

}  // namespace td_infra::db::repositories
