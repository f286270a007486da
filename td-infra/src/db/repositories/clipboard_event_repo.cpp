/*
 * Writes and removes a clipboard event together with its representation rows, each operation
 * inside one SQLite transaction. Both methods turn their arguments into owned texts and numbers,
 * capture these in a job lambda, and await the job through run_job, so the job holds no reference
 * to the caller's objects. Within a job the order is connection, transaction, statements, commit.
 * A step that fails returns before the commit, so an event is stored or deleted with its
 * representations or not at all.
 */
#include "td_infra/db/repositories/clipboard_event_repo.hpp"

#include "td_infra/db/repositories/clipboard_representation_repo.hpp"

#include "db/repo_support.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::clipboard::ClipboardEvent;
using td_core::clipboard::PayloadState;
using td_core::clipboard::SnapshotRepresentation;

namespace {

constexpr std::string_view kEventTarget = "td_infra::db::repositories::clipboard_event_repo";

}  // namespace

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
        // With no blob the column is left out of the INSERT and takes its schema default.
        if (rep.blob_id()) b.value("blob_id", rep.blob_id()->str());
        b.value("payload_state", std::string(payload_state_text(rep.payload_state())));
        // For a Failed state the message held by the state itself is stored, not the
        // representation's own last_error. Rows read back as Failed must have this column filled.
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
        // Any early return rolls the transaction back.
        TD_DB_TRY(auto tx, sql::Transaction::begin(*conn));
        TD_DB_TRY(auto s, conn->prepare("INSERT INTO clipboard_event (event_id, captured_at_ms, source_device, "
                                        "snapshot_hash) VALUES (?, ?, ?, ?)"));
        TD_DB_CHECK(s.bind_all(event_id, captured, device, hash));
        TD_DB_CHECK(s.execute());
        // The event row goes in first, so a representation row never precedes the event its
        // event_id points to. An empty list stores the event alone.
        for (const auto& row : rows) {
            TD_DB_TRY(auto ins, row.prepare(*conn));
            TD_DB_CHECK(ins.execute());
        }
        TD_DB_CHECK(tx.commit());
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
        TD_DB_TRY(auto tx, sql::Transaction::begin(*conn));
        // Children go before the parent, so no representation is left pointing at a deleted event.
        // An unknown id removes nothing and still succeeds, because the row counts are not looked
        // at.
        for (const char* q : {"DELETE FROM clipboard_snapshot_representation WHERE event_id = ?",
                              "DELETE FROM clipboard_event WHERE event_id = ?"}) {
            TD_DB_TRY(auto s, conn->prepare(q));
            TD_DB_CHECK(s.bind_all(id));
            TD_DB_CHECK(s.execute());
        }
        TD_DB_CHECK(tx.commit());
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

}  // namespace td_infra::db::repositories
