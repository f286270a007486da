/*
 * Runs repository and blob-writer operations against a real SQLite database and checks the tracing
 * span their SQL ran in. A connection customizer turns statements into log events on the thread
 * that executes them, and the log capture collects those events together with their span. For each
 * table row the test runs the operation, picks the events whose SQL holds an expected fragment,
 * and compares the span's name, target, level and fields. The rows share one database and run in
 * order, so later operations work on what earlier ones stored.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>

#include "db_test_support.hpp"
#include "td_infra/blob/blob_writer.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/db/repositories/blob_repo.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_infra/db/repositories/migration_repo.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace db_span_test {

using namespace td_infra::db;
using namespace td_infra::db::testing;
using namespace td_infra::db::repositories;
using namespace td_core::clipboard;
using Fields = td_test::FieldTexts;

namespace {

// Every statement a pooled connection runs becomes a log event, so the test sees the span the
// statement ran in (the span follows the operation onto the blocking pool).
class TracingCustomizer final : public ConnectionCustomizer {
public:
    std::string_view name() const override { return "TracingCustomizer"; }
    tdlib::sqlite::Result<void> on_acquire(tdlib::sqlite::Connection& conn) const override {
        if (auto r = SqlitePragmaCustomizer().on_acquire(conn); !r) return r;
        // SQLITE_TRACE_STMT makes SQLite call back as a prepared statement starts to run, on the
        // running thread, so the event logged there is tied to the span current at that moment.
        // The callback keeps no state, hence the null context.
        sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &trace, nullptr);
        return {};
    }

private:
    static int trace(unsigned, void*, void* stmt, void*) {
        // For this trace event the third argument is the statement itself. sqlite3_sql returns the
        // text as it was prepared, with its placeholders, so bound values do not show up and the
        // fragments in the table can match on fixed SQL.
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        TD_TRACE("td_infra_test::sql", "statement", {"sql", sql ? sql : ""});
        return 0;
    }
};

// One row of the table: an operation, the fragment that identifies its statement, and the span
// that statement must run in. The parent members have defaults so that rows without a required
// parent can leave them out.
struct Case {
    std::string what;
    // Called when the loop reaches the row, not while the table is built, so it sees the database
    // as the rows before it left it.
    std::function<bool()> call;  // true when the operation succeeded
    // Statements without this part are skipped. If several statements contain it, all of them must
    // have run in the expected span.
    std::string statement;       // a part of the SQL it runs
    std::string span;
    std::string target;
    tdlib::log::Level level;
    Fields fields;
    // Empty means that the parent is not checked, not that the span must have none.
    std::string parent = {};  // the enclosing span, when there must be one
    Fields parent_fields = {};
};

// Field texts with the values no test can know in advance replaced by placeholders: a random id,
// and the keyed tag a content hash is logged as (checked for its form here).
Fields comparable(const tdlib::log::SpanData& span, const ContentHash& hash) {
    // This is a local copy, so putting in placeholders does not change the captured span.
    auto fields = td_test::span_fields(span);
    for (auto& [name, value] : fields) {
        if (name == "blob_id") value = "<id>";
        if (name == "content_hash") {
            // The form is the prefix plus 16 characters: 9 + 16 = 25.
            EXPECT_EQ(value.size(), std::string("blake3v1:").size() + 16) << value;
            EXPECT_EQ(value.rfind("blake3v1:", 0), 0u) << value;
            // Dropping the 9 characters of the prefix leaves the tag proper. It must not occur
            // anywhere in the hash text, so a tag that was merely a shortened hash would fail
            // here.
            EXPECT_EQ(hash.to_string().find(value.substr(9)), std::string::npos) << "the hash itself was logged";
            value = "<tag>";
        }
    }
    return fields;
}

class RepositorySpans : public ::testing::Test {
protected:
    RepositorySpans() {
        // The result is not needed yet; the call makes sure the capture exists before the pool
        // opens a connection.
        td_test::log_capture();
        auto options = fast_options();
        options.pool.customizer = std::make_shared<TracingCustomizer>();
        auto p = init_db_pool((dir / "tandrel.db").string(), options);
        // Fatal gtest assertions return from the enclosing function and cannot be used in a
        // constructor, so a failed setup is thrown instead.
        if (!p) throw std::runtime_error(p.error());
        pool.emplace(std::move(*p));
    }

    // Runs the operation to its end on the runtime and keeps only whether its result holds a
    // value, so operations with different result types fit the one function type in Case.
    template <class T>
    bool ok(boost::asio::awaitable<T> op) {
        return rt.block_on(std::move(op)).has_value();
    }

    // Members are destroyed in reverse order: the runtime first, then the pool, and last the
    // directory that holds the database file. Keep the declarations in this order.
    td_test::TempDir dir;
    std::optional<DbPool> pool;
    tdlib::async::Runtime rt{{.worker_threads = 2}};
};

// The value() call throws if create refuses the sample, so bad test data stops the test here. The
// id has to be the one the selection names, which is "a" below.
td_core::clipboard::SnapshotRepresentation inline_rep(const std::string& id) {
    return SnapshotRepresentation::create(td_core::RepresentationId(id), "text", "text/plain", 2, td_core::Bytes{1, 2},
                                          std::nullopt, PayloadState::Kind::Inline, std::nullopt)
        .value();
}

}  // namespace

TEST_F(RepositorySpans, OperationsRunInTheirNamedSpans) {
    SqliteClipboardEntryRepository entries{*pool};
    SqliteClipboardEventRepository events{*pool};
    // The blob writer and the direct query share this repository, so query_blob_by_hash looks up
    // the hash that write_if_absent has just stored.
    auto blobs = std::make_shared<SqliteBlobRepository>(*pool);
    auto clock = std::make_shared<tdlib::async::ManualClock>(1'700'000'000'000);
    auto store = std::make_shared<td_infra::blob::filesystem_store::FilesystemBlobStore>(dir / "blobs");
    td_infra::blob::blob_writer::BlobWriter writer{store, blobs, clock};
    SqliteFileTransferRepository transfers{*pool};
    SqliteMigrationRepository migration{*pool};

    HashBytes h{};
    h.fill(7);
    // The entry names this event by "ev1" and the selection names the entry by "n1", so the event
    // must be inserted before the entry is saved.
    const ClipboardEvent event{td_core::EventId("ev1"), 1000, td_core::DeviceId("dev"), SnapshotHash(h)};
    const ClipboardEntry entry{td_core::EntryId("n1"), td_core::EventId("ev1"), 5, 10, "title", 2};
    ClipboardSelection selection;
    selection.entry_id = td_core::EntryId("n1");
    selection.primary_rep_id = selection.preview_rep_id = selection.paste_rep_id = td_core::RepresentationId("a");
    // The span is expected to carry only the length of this text. Taking the length from the text
    // itself keeps the test independent of the hash format.
    const std::string snapshot_hash = event.snapshot_hash.to_string();
    // Two bytes, which is where the "size_bytes" of 2 in the write_if_absent row comes from, for
    // both the inner span and its parent.
    const std::vector<std::uint8_t> payload{'h', 'i'};
    const ContentHash content_hash(HashBytes{9});

    const std::string entry_target = "td_infra::db::repositories::clipboard_entry_repo";
    const std::string blob_target = "td_infra::db::repositories::blob_repo";
    const auto Info = tdlib::log::Level::Info;
    const auto Debug = tdlib::log::Level::Debug;
    // The order matters: the event comes before its entry, "n1" is listed, touched and looked up
    // while it exists, transfer "t1" is inserted before it is marked, the migration backup is
    // stored before it is counted, and the entry is deleted last. The closures capture locals by
    // reference, so the table must not outlive this function.
    const std::vector<Case> cases = {
        {"insert_event", [&] { return ok(events.insert_event(event, {inline_rep("a")})); }, "INSERT INTO clipboard_event",
         "infra.sqlite.insert_clipboard_event", "td_infra::db::repositories::clipboard_event_repo", Debug,
         {{"table", "clipboard_event"}, {"event_id", "ev1"}}},
        {"save_entry", [&] { return ok(entries.save_entry(entry, selection)); }, "INSERT INTO clipboard_entry",
         "infra.sqlite.insert_clipboard_entry", entry_target, Info,
         {{"operation", "save_entry"}, {"table", "clipboard_entry"}, {"entry_id", "n1"}}},
        {"list_entries", [&] { return ok(entries.list_entries(50, 3)); }, "FROM clipboard_entry ORDER BY",
         "infra.sqlite.query_clipboard_entries", entry_target, Info,
         {{"operation", "list_entries"}, {"table", "clipboard_entry"}, {"limit", "50"}, {"offset", "3"}}},
        {"touch_entry", [&] { return ok(entries.touch_entry(td_core::EntryId("n1"), 99)); }, "UPDATE clipboard_entry",
         "infra.sqlite.touch_clipboard_entry", entry_target, Info,
         {{"operation", "touch_entry"}, {"table", "clipboard_entry"}, {"entry_id", "n1"}, {"active_time_ms", "99"}}},
        {"find_entry_by_snapshot_hash", [&] { return ok(entries.find_entry_by_snapshot_hash(snapshot_hash)); },
         "JOIN clipboard_entry", "infra.sqlite.find_entry_by_snapshot_hash", entry_target, Info,
         {{"operation", "find_entry_by_snapshot_hash"},
          {"table", "clipboard_event + clipboard_entry"},
          {"snapshot_hash_len", std::to_string(snapshot_hash.size())}}},
        {"write_if_absent", [&] { return ok(writer.write_if_absent(content_hash, td_core::share_bytes(payload))); }, "INSERT INTO",
         "infra.sqlite.insert_blob", blob_target, Debug, {{"table", "blob"}, {"blob_id", "<id>"}, {"size_bytes", "2"}},
         "infra.blob.write_if_absent", {{"size_bytes", "2"}, {"content_hash", "<tag>"}}},
        {"query_blob_by_hash", [&] { return ok(blobs->query_blob_by_hash(content_hash)); }, "FROM blob WHERE",
         "infra.sqlite.query_blob_by_hash", blob_target, Debug, {{"table", "blob"}, {"content_hash", "<tag>"}}},
        {"insert_pending_transfers",
         [&] { return ok(transfers.insert_pending_transfers({{"t1", "n1", "f.txt", "dev", "/cache/t1", 100}})); },
         "INSERT INTO file_transfer", "infra.sqlite.insert_pending_transfers",
         "td_infra::db::repositories::file_transfer_repo", Debug, {{"count", "1"}}},
        {"mark_transferring", [&] { return ok(transfers.mark_transferring("t1", 200)); }, "UPDATE file_transfer",
         "infra.sqlite.mark_transferring", "td_infra::db::repositories::file_transfer_repo", Debug,
         {{"transfer_id", "t1"}}},
        {"upsert_migration_backup", [&] { return ok(migration.upsert_migration_backup({"ev1", "a", {1, 2, 3}})); },
         "INSERT INTO clipboard_migration_backup", "infra.sqlite.upsert_migration_backup",
         "td_infra::db::repositories::migration_repo", Debug,
         {{"event_id", "ev1"}, {"representation_id", "a"}, {"bytes", "3"}}},
        {"count_migration_backup", [&] { return ok(migration.count_migration_backup()); }, "COUNT(*)",
         "infra.sqlite.count_migration_backup", "td_infra::db::repositories::migration_repo", Debug, {}},
        {"delete_entry", [&] { return ok(entries.delete_entry(td_core::EntryId("n1"))); }, "DELETE FROM clipboard_entry",
         "infra.sqlite.delete_clipboard_entry", entry_target, Info,
         {{"operation", "delete_entry"}, {"table", "clipboard_entry"}, {"entry_id", "n1"}}},
    };

    auto& cap = td_test::log_capture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Throws away what was captured during setup or by the previous row, so that an old
        // statement cannot satisfy this one.
        cap.take();
        // A failure ends the whole test, because later rows need the data this operation should
        // have stored.
        ASSERT_TRUE(c.call());
        bool seen = false;
        for (const auto& ev : cap.take()) {
            if (ev.message != "statement" || ev.field("sql").find(c.statement) == std::string::npos) continue;
            seen = true;
            // Fatal because the span is dereferenced right below; a statement that ran outside any
            // span stops here.
            ASSERT_TRUE(ev.span) << ev.field("sql");
            EXPECT_EQ(ev.span->name, c.span);
            EXPECT_EQ(ev.span->target, c.target);
            EXPECT_EQ(ev.span->level, c.level);
            EXPECT_EQ(comparable(*ev.span, content_hash), c.fields);
            if (!c.parent.empty()) {
                ASSERT_TRUE(ev.span->parent);
                EXPECT_EQ(ev.span->parent->name, c.parent);
                EXPECT_EQ(comparable(*ev.span->parent, content_hash), c.parent_fields);
            }
        }
        // Without this check a row whose fragment matches nothing would pass, since the loop above
        // would have compared nothing.
        EXPECT_TRUE(seen) << "no statement with " << c.statement;
    }
}

}  // namespace db_span_test
