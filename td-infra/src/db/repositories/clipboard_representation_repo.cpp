/*
 * Turns rows of clipboard_snapshot_representation into SnapshotRepresentation records and runs the
 * reads and updates on that table. Reading has two stages: read_rep_row takes the columns as they
 * are, then into_representation checks the state and builds the record; query_reps joins the two,
 * and the batch history code calls them directly. Blob id and mime type change through single
 * UPDATE statements, while update_processing_result checks and rewrites a row under one write lock
 * and then reads it back.
 */
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "db/repositories/history_rows.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::clipboard::PayloadState;
using td_core::clipboard::ProcessingUpdateOutcome;
using td_core::clipboard::SnapshotRepresentation;

namespace rows {

// ---- representations ----

const char* const kRepColumns =
    "id, event_id, format_id, mime_type, size_bytes, inline_data, blob_id, payload_state, last_error";

// The column numbers follow the order of kRepColumns, so the two have to change together; the
// batch reads also rely on id in column 0 and event_id in column 1. No value is judged here: an
// unknown state passes and is refused later by into_representation.
Outcome<RepresentationRow> read_rep_row(const sql::Statement& s) {
    RepresentationRow r;
    TD_DB_TRY(r.id, s.get_text(0));
    TD_DB_TRY(r.event_id, s.get_text(1));
    TD_DB_TRY(r.format_id, s.get_text(2));
    // Columns that may be NULL go through the optional getters, so NULL becomes an empty optional
    // instead of an error.
    TD_DB_TRY(r.mime_type, s.get_opt_text(3));
    TD_DB_TRY(r.size_bytes, s.get_i64(4));
    TD_DB_TRY(r.inline_data, s.get_opt_blob(5));
    TD_DB_TRY(r.blob_id, s.get_opt_text(6));
    TD_DB_TRY(r.payload_state, s.get_text(7));
    TD_DB_TRY(r.last_error, s.get_opt_text(8));
    return r;
}

// Takes the row by value and moves its fields out. The state text has to match the table exactly,
// case included: Staged is accepted, while staged fails with "unknown payload_state: staged". The
// event id does not go into the record, so a caller that needs it has to keep it.
Outcome<SnapshotRepresentation> into_representation(RepresentationRow row) {
    static constexpr std::pair<std::string_view, PayloadState::Kind> kStates[] = {
        {"Inline", PayloadState::Kind::Inline},   {"BlobReady", PayloadState::Kind::BlobReady},
        {"Staged", PayloadState::Kind::Staged},   {"Processing", PayloadState::Kind::Processing},
        {"Failed", PayloadState::Kind::Failed},   {"Lost", PayloadState::Kind::Lost},
    };
    std::optional<PayloadState> state;
    for (const auto& [text, kind] : kStates) {
        if (row.payload_state != text) continue;
        // Failed is the one state built with a text of its own, so it is refused without
        // last_error. The text is copied here because the record takes last_error as well further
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
    auto rep = SnapshotRepresentation::create(td_core::RepresentationId(std::move(row.id)), std::move(row.format_id),
                                              std::move(row.mime_type), row.size_bytes, std::move(row.inline_data),
                                              std::move(blob_id), std::move(*state), std::move(row.last_error));
    // The record's own rules in create can still refuse the values; only the message of that error
    // is passed on.
    if (!rep) return std::unexpected(rep.error().message);
    return std::move(*rep);
}

// Marks a message as coming from the database. The batch code uses it too, which keeps such errors
// apart from mapping errors there as well.
std::string database_error(const std::string& m) { return fmt::format("Database error: {}", m); }

}  // namespace rows

namespace {

using rows::database_error;
using rows::into_representation;
using rows::kRepColumns;
using rows::read_rep_row;
using rows::RepresentationRow;

// Runs a representation SELECT: pool errors unchanged, statement and read failures as
// "Database error: {}", mapping failures with the mapping's text.
template <class... Args>
Outcome<std::vector<SnapshotRepresentation>> query_reps(const DbPool& pool, const std::string& where,
                                                        const Args&... args) {
    TD_DB_TRY(auto conn, pool.get());
    // The where text is pasted into the statement and may carry a tail such as ORDER BY or LIMIT.
    // Values belong in args, which are bound to the question marks from left to right.
    auto stmt = conn->prepare(fmt::format("SELECT {} FROM clipboard_snapshot_representation WHERE {}", kRepColumns, where));
    if (!stmt) return std::unexpected(database_error(stmt.error().message));
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(database_error(b.error().message));
    std::vector<RepresentationRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(database_error(more.error().message));
        if (!*more) break;
        auto row = read_rep_row(*stmt);
        if (!row) return std::unexpected(database_error(row.error()));
        rows.push_back(std::move(*row));
    }
    std::vector<SnapshotRepresentation> out;
    // Mapping begins after the last row is read. If row 1 has an unknown state and reading row 2
    // fails, the caller gets the database error and not the mapping error. The first row that does
    // not map fails the whole call.
    for (auto& row : rows) {
        TD_DB_TRY(auto rep, into_representation(std::move(row)));
        out.push_back(std::move(rep));
    }
    return out;
}

// Reduces a list to at most one record: an error passes through and an empty list becomes an empty
// optional. The callers bind a limit of 1, so no further row is dropped here.
Outcome<std::optional<SnapshotRepresentation>> first_of(Outcome<std::vector<SnapshotRepresentation>> reps) {
    if (!reps) return std::unexpected(std::move(reps.error()));
    if (reps->empty()) return std::nullopt;
    return std::move(reps->front());
}

// The would-be row must keep the record's rules; checked before anything is written.
std::optional<std::string> refuse_update(const PayloadState& new_state, bool has_inline_after, bool has_blob_after,
                                         const std::optional<std::string>& last_error) {
    // Gives the reason for a refusal, or nothing when the update may go ahead. States in the
    // default branch require no data, so they pass with or without content.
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

// Moves a representation to new_state if its stored state is one of expected. First come refusals
// based on the arguments alone, then a lookup that tells a missing row from a wrong state, then
// the check and update in one transaction, and last a fresh read. NotFound and StateMismatch are
// ordinary results, not errors.
Outcome<ProcessingUpdateOutcome> update_processing_job(const DbPool& pool, const std::string& rep_id,
                                                       const std::vector<std::string>& expected,
                                                       const std::optional<std::string>& blob_id,
                                                       const PayloadState& new_state,
                                                       const std::optional<std::string>& last_error) {
    // Refusals that need no row.
    if (new_state.is(PayloadState::Kind::Failed) && !last_error) {
        return std::unexpected(std::string("payload_state Failed requires last_error"));
    }
    // A given blob id makes the update below clear inline_data, so the row could not keep the
    // bytes that Inline needs.
    if (blob_id && new_state.is(PayloadState::Kind::Inline)) {
        return std::unexpected(std::string("payload_state Inline requires inline_data"));
    }
    {
        // This connection goes at the end of the block, before the next one is taken, so the job
        // holds one at a time. A row deleted after this lookup is reported as StateMismatch,
        // because the later check merely finds no match.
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
        // Gives true when the row was updated and false when no row has the id in an expected
        // state. A return before the commit leaves tx to roll back.
        auto step3 = [&]() -> Outcome<bool> {
            // Immediate: the check of the row and its update happen under one write lock, so the
            // update stays atomic and exactly one of several racing callers wins.
            if (auto r = sql::Transaction::begin(*conn, sql::Behavior::Immediate); !r) {
                return std::unexpected(database_error(r.error().message));
            } else {
                auto tx = std::move(*r);
                // The same condition ends both the SELECT and the UPDATE, so the two accept the
                // same states.
                const std::string cond = sql::in_condition("payload_state", expected.size());
                auto check = conn->prepare("SELECT inline_data IS NOT NULL, blob_id IS NOT NULL FROM "
                                           "clipboard_snapshot_representation WHERE id = ? AND " + cond);
                if (!check) return std::unexpected(database_error(check.error().message));
                if (auto b = check->bind(1, rep_id); !b) return std::unexpected(database_error(b.error().message));
                // Parameter 1 is the id, so the states start at 2: three expected states take 2, 3
                // and 4.
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    if (auto b = check->bind(static_cast<int>(i + 2), expected[i]); !b) {
                        return std::unexpected(database_error(b.error().message));
                    }
                }
                auto row = check->step();
                if (!row) return std::unexpected(database_error(row.error().message));
                if (!*row) return false;
                auto has_inline = check->get_bool(0);
                if (!has_inline) return std::unexpected(database_error(has_inline.error().message));
                auto has_blob = check->get_bool(1);
                if (!has_blob) return std::unexpected(database_error(has_blob.error().message));
                (void)check->reset();
                // Judges the row as it will be after the update. With a blob id, inline_data will
                // be cleared and blob_id set, whatever the row holds now; without one, both
                // columns stay and the stored flags count. A move to BlobReady without a blob id
                // therefore passes only if the row already has one.
                if (auto why = refuse_update(new_state, blob_id ? false : *has_inline, blob_id ? true : *has_blob,
                                             last_error)) {
                    return std::unexpected(*why);
                }
                // Both texts set last_error, so the value passed in replaces an earlier one. The
                // content columns are written only when a blob id is given.
                std::string update = blob_id ? "UPDATE clipboard_snapshot_representation SET payload_state = ?, "
                                               "last_error = ?, inline_data = ?, blob_id = ? WHERE id = ? AND "
                                             : "UPDATE clipboard_snapshot_representation SET payload_state = ?, "
                                               "last_error = ? WHERE id = ? AND ";
                auto up = conn->prepare(update + cond);
                if (!up) return std::unexpected(database_error(up.error().message));
                int i = 0;
                // The counter numbers the parameters in the order of the text. With a blob id and
                // two expected states, the state is 1, last_error 2, inline_data 3, blob_id 4, the
                // id 5, and the expected states 6 and 7; without a blob id, the id is 3 and the
                // states are 4 and 5.
                auto bind = [&](const auto& v) { return up->bind(++i, v); };
                sql::Result<void> b = bind(std::string(payload_state_text(new_state)));
                // Each bind runs only if those before it succeeded, so b ends up holding the first
                // failure.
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
                // Until this commit, other connections still see the old row.
                if (auto c = tx.commit(); !c) return std::unexpected(database_error(c.error().message));
                return *changed > 0;
            }
        };
        TD_DB_TRY(bool changed, step3());
        if (!changed) return ProcessingUpdateOutcome{ProcessingUpdateOutcome::Kind::StateMismatch, std::nullopt};
    }
    // Reads on a connection of its own after the commit, so the result shows the row as it is now,
    // which another writer may have changed since. If the row has gone by then, the call returns
    // an error although its update was committed.
    TD_DB_TRY(auto back, first_of(query_reps(pool, "id = ? LIMIT ?", rep_id, std::int64_t{1})));
    if (!back) return std::unexpected(fmt::format("Representation disappeared after update: {}", rep_id));
    return ProcessingUpdateOutcome{ProcessingUpdateOutcome::Kind::Updated, std::move(*back)};
}

}  // namespace

// Gives the text stored in payload_state. The names have to agree with the table in
// into_representation and with the literal in list_staged_ids, or rows written with them would be
// refused or missed on reading.
std::string_view payload_state_text(const PayloadState& state) { return state.name(); }

// Both ids have to match the same row, so a representation that exists under another event comes
// back as empty.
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

// When several rows share the blob, one of them is returned, and no order is given that says
// which.
Task<std::optional<SnapshotRepresentation>> SqliteRepresentationRepository::get_representation_by_blob_id(
    const td_core::BlobId& blob_id) {
    auto job = [pool = pool_, id = blob_id.str()] {
        return first_of(query_reps(pool, "blob_id = ? LIMIT ?", id, std::int64_t{1}));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Overwrites a blob id that is already there; update_blob_id_if_none is the variant that keeps it.
// The payload state is not touched.
Task<void> SqliteRepresentationRepository::update_blob_id(const td_core::RepresentationId& representation_id,
                                                          const td_core::BlobId& blob_id) {
    auto job = [pool = pool_, id = representation_id.str(), blob = blob_id.str()]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "UPDATE clipboard_snapshot_representation SET blob_id = ? WHERE id = ?", blob, id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// The test for NULL and the write are one statement, so of several callers racing for the same row
// only one can set the blob id.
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
        // False covers two cases: no row has this id, or the row already has a blob id.
        return *changed == 1;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Expected states are compared by their stored text alone, so an expected Failed matches a failed
// row whatever its error text is. The job gets its own copies of all arguments, which arrive as
// references.
Task<ProcessingUpdateOutcome> SqliteRepresentationRepository::update_processing_result(
    const td_core::RepresentationId& representation_id, const std::vector<PayloadState>& expected_states,
    const std::optional<td_core::BlobId>& blob_id, const PayloadState& new_state,
    const std::optional<std::string>& last_error) {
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

Task<std::vector<SnapshotRepresentation>> SqliteRepresentationRepository::get_representations_for_event(
    const td_core::EventId& event_id) {
    // Insertion order, which the rows' rowids keep.
    auto job = [pool = pool_, ev = event_id.str()] { return query_reps(pool, "event_id = ? ORDER BY rowid", ev); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Reads only the ids and maps no record, so a staged row that into_representation would refuse is
// still listed. The ids come in no stated order.
Task<std::vector<td_core::RepresentationId>> SqliteRepresentationRepository::list_staged_ids() {
    auto job = [pool = pool_]() -> Outcome<std::vector<td_core::RepresentationId>> {
        TD_DB_TRY(auto conn, pool.get());
        auto stmt = conn->prepare("SELECT id FROM clipboard_snapshot_representation WHERE payload_state = 'Staged'");
        if (!stmt) return std::unexpected(database_error(stmt.error().message));
        std::vector<td_core::RepresentationId> out;
        for (;;) {
            auto more = stmt->step();
            if (!more) return std::unexpected(database_error(more.error().message));
            if (!*more) break;
            auto id = stmt->get_text(0);
            if (!id) return std::unexpected(database_error(id.error().message));
            out.emplace_back(std::move(*id));
        }
        return out;
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

// Replaces the mime type whatever it was before. The parameter is a plain string, so this method
// cannot set the column back to NULL.
Task<void> SqliteRepresentationRepository::update_mime_type(const td_core::RepresentationId& representation_id,
                                                            const std::string& mime_type) {
    auto job = [pool = pool_, id = representation_id.str(), mime = mime_type]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "UPDATE clipboard_snapshot_representation SET mime_type = ? WHERE id = ?", mime, id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

}  // namespace td_infra::db::repositories
