/*
 * Exercises the file transfer and migration backup repositories against a real migrated SQLite
 * file, so constraints, null handling and update conditions come from the actual schema and
 * queries. Each test gets its own database through the fixture, seeds rows through the repository,
 * and uses raw SQL to force states directly. It then runs the awaitable operations to completion
 * one at a time and checks both the returned value and the stored row. Many checks depend on
 * earlier steps in the same test, so the order of statements matters.
 */
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_infra/db/repositories/migration_repo.hpp"

namespace db_file_transfer_test {

using namespace td_infra::db;
using namespace td_infra::db::testing;
using namespace td_infra::db::repositories;
using td_core::FileTransferStatus;

namespace {

// Derives the file name and cached path from the id, so pending("a") carries "a.txt" and
// "/cache/a". The default time of 100 is the baseline that later checks such as "completed:100"
// use to show a row was left untouched.
td_core::PendingFileTransfer pending(std::string id, std::string entry = "e", std::int64_t at = 100) {
    return td_core::PendingFileTransfer{id, entry, id + ".txt", "dev", "/cache/" + id, at};
}

class TransferRepo : public MigratedDb {
protected:
    // Joins status and update time into one string, for example "failed:9", so a single comparison
    // catches a change to either.
    std::string status(const std::string& id) {
        auto conn = pool->get().value();
        return text(*conn, "SELECT status || ':' || updated_at_ms FROM file_transfer WHERE transfer_id = '" + id + "'");
    }
    // Writes the column directly, bypassing the repository's transition rules and leaving
    // updated_at_ms and failure_reason as they were. It can also store a value that has no
    // matching enum member.
    void set_status(const std::string& id, const std::string& s) {
        auto conn = pool->get().value();
        exec(*conn, "UPDATE file_transfer SET status = '" + s + "' WHERE transfer_id = '" + id + "'");
    }
    SqliteFileTransferRepository repo{*pool};
};

}  // namespace

TEST_F(TransferRepo, InsertStopsAtTheFirstFailureAndKeepsEarlierRows) {
    ASSERT_TRUE(block_on(repo.insert_pending_transfers({})));
    // The second "a" breaks the unique constraint, so "c" is never inserted, while the first "a"
    // stays stored: the batch is not rolled back as a whole.
    auto r = block_on(repo.insert_pending_transfers({pending("a"), pending("a"), pending("c")}));
    EXPECT_EQ(r.error().message(), "UNIQUE constraint failed: file_transfer.transfer_id");
    EXPECT_TRUE(block_on(repo.get_transfer("a")).value().has_value());
    EXPECT_FALSE(block_on(repo.get_transfer("c")).value().has_value());

    auto t = block_on(repo.get_transfer("a")).value().value();
    EXPECT_EQ(t.status, FileTransferStatus::Pending);
    EXPECT_EQ(t.file_size, std::nullopt);
    EXPECT_EQ(t.content_hash, std::nullopt);
    EXPECT_EQ(t.failure_reason, std::nullopt);
    // Both times start from the single timestamp given in the pending transfer.
    EXPECT_EQ(t.created_at_ms, t.updated_at_ms);
    EXPECT_EQ(t.cached_path, "/cache/a");
    EXPECT_EQ(block_on(repo.get_entry_id_for_transfer("a")).value(), "e");
    // An unknown id is a successful lookup with no value, not an error.
    EXPECT_EQ(block_on(repo.get_entry_id_for_transfer("zz")).value(), std::nullopt);
}

TEST_F(TransferRepo, StatusTransitions) {
    ASSERT_TRUE(block_on(repo.insert_pending_transfers({pending("p"), pending("t"), pending("c"), pending("f")})));
    set_status("t", "transferring");
    set_status("c", "completed");
    set_status("f", "failed");
    struct Case {
        const char* id;
        bool transferring_result;
        const char* after;
    };
    // Only pending and transferring rows accept the change, and repeating it on a transferring row
    // still moves the time from 100 to 200. Finished rows return false and keep 100.
    const Case cases[] = {
        {"p", true, "transferring:200"},
        {"t", true, "transferring:200"},
        {"c", false, "completed:100"},
        {"f", false, "failed:100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(block_on(repo.mark_transferring(c.id, 200)).value(), c.transferring_result);
        EXPECT_EQ(status(c.id), c.after);
    }
    // A missing row also gives false, so callers cannot tell it from a row that is already
    // finished.
    EXPECT_FALSE(block_on(repo.mark_transferring("none", 200)).value());

    // Completion has no status condition; without a hash the stored one stays.
    ASSERT_TRUE(block_on(repo.backfill_announce_metadata("f", 55, "h-old")));
    EXPECT_TRUE(block_on(repo.mark_completed("f", std::nullopt, 300)).value());
    EXPECT_EQ(block_on(repo.get_transfer("f"))->value().content_hash, "h-old");
    EXPECT_TRUE(block_on(repo.mark_completed("f", "h-new", 301)).value());
    EXPECT_EQ(block_on(repo.get_transfer("f"))->value().content_hash, "h-new");
    EXPECT_FALSE(block_on(repo.mark_completed("none", std::nullopt, 1)).value());

    // Metadata backfill on a completed row changes neither status nor time.
    ASSERT_TRUE(block_on(repo.backfill_announce_metadata("f", 77, "h2")));
    auto f = block_on(repo.get_transfer("f")).value().value();
    EXPECT_EQ(f.file_size, 77);
    EXPECT_EQ(status("f"), "completed:301");

    // The row was completed until now, so marking a failure overrides a finished state too.
    ASSERT_TRUE(block_on(repo.mark_failed("c", "disk full", 400)));
    EXPECT_EQ(block_on(repo.get_transfer("c"))->value().failure_reason, "disk full");
    ASSERT_TRUE(block_on(repo.touch_transfer("c", 500)));
    EXPECT_EQ(status("c"), "failed:500");
    // Unlike mark_transferring and mark_completed, these three report plain success even when no
    // row matches the id.
    for (auto op : {0, 1, 2}) {
        auto r = op == 0 ? block_on(repo.mark_failed("none", "x", 1))
                 : op == 1 ? block_on(repo.touch_transfer("none", 1))
                           : block_on(repo.backfill_announce_metadata("none", 1, "h"));
        EXPECT_TRUE(r.has_value());
    }
}

TEST_F(TransferRepo, ExpiryCutOffIsStrict) {
    ASSERT_TRUE(block_on(repo.insert_pending_transfers(
        {pending("at-cutoff", "e", 1000), pending("older", "e", 999), pending("t-old", "e", 10), pending("done", "e", 1)})));
    set_status("t-old", "transferring");
    set_status("done", "completed");
    // The first cut-off applies to pending rows and the second to transferring ones. Pending 999
    // is below 1000 and transferring 10 is below 11, so both are listed; pending 1000 equals its
    // limit and is not. The completed row is left out despite its time of 1.
    auto expired = block_on(repo.list_expired_in_flight(1000, 11)).value();
    std::vector<std::string> ids;
    for (const auto& t : expired) ids.push_back(t.transfer_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"older", "t-old"}));
    // Lowering the second cut-off to 10 makes "t-old" equal to it, which leaves only "older".
    EXPECT_TRUE(block_on(repo.list_expired_in_flight(1000, 10)).value().size() == 1);
}

TEST_F(TransferRepo, FailOrphanedReturnsEveryRowItFails) {
    EXPECT_TRUE(block_on(repo.fail_orphaned_in_flight("orphaned", 9)).value().empty());
    ASSERT_TRUE(block_on(repo.insert_pending_transfers({pending("p"), pending("t"), pending("c"), pending("odd")})));
    set_status("t", "transferring");
    set_status("c", "completed");
    set_status("odd", "weird");
    auto orphans = block_on(repo.fail_orphaned_in_flight("orphaned: app restarted while transfer was in-flight", 9)).value();
    ASSERT_EQ(orphans.size(), 2u);
    std::sort(orphans.begin(), orphans.end(), [](auto& a, auto& b) { return a.transfer_id < b.transfer_id; });
    // The returned rows carry the status held before the call, while the stored rows already read
    // "failed:9".
    EXPECT_EQ(orphans[0], (td_core::InFlightTransfer{"p", "e", "/cache/p", FileTransferStatus::Pending}));
    EXPECT_EQ(orphans[1].status, FileTransferStatus::Transferring);
    EXPECT_EQ(status("p"), "failed:9");
    EXPECT_EQ(status("t"), "failed:9");
    EXPECT_EQ(status("c"), "completed:100");
    EXPECT_EQ(status("odd"), "weird:100");  // read as pending elsewhere, never failed here
    EXPECT_EQ(block_on(repo.get_transfer("odd"))->value().status, FileTransferStatus::Pending);
    EXPECT_EQ(block_on(repo.get_transfer("p"))->value().failure_reason,
              "orphaned: app restarted while transfer was in-flight");
}

TEST_F(TransferRepo, EntryAggregate) {
    EXPECT_EQ(block_on(repo.get_entry_transfer_status("none")).value(), std::nullopt);
    EXPECT_TRUE(block_on(repo.list_transfers_for_entry("none")).value().empty());
    ASSERT_TRUE(block_on(repo.insert_pending_transfers(
        {pending("a1", "A"), pending("a2", "A"), pending("b1", "B"), pending("b2", "B"), pending("c1", "C"),
         pending("c2", "C")})));
    set_status("a1", "completed");
    set_status("b1", "failed");
    set_status("b2", "transferring");
    ASSERT_TRUE(block_on(repo.mark_failed("c2", "second reason", 5)));
    set_status("c1", "failed");  // first failed row in query order, without a reason

    auto a = block_on(repo.get_entry_transfer_status("A")).value().value();
    EXPECT_EQ(a.status, FileTransferStatus::Pending);
    EXPECT_EQ(a.transfer_ids, (std::vector<std::string>{"a1", "a2"}));
    auto b = block_on(repo.get_entry_transfer_status("B")).value().value();
    // A failed transfer outranks one still transferring, whereas entry A shows that a pending one
    // outranks a completed one.
    EXPECT_EQ(b.status, FileTransferStatus::Failed);
    auto c = block_on(repo.get_entry_transfer_status("C")).value().value();
    EXPECT_EQ(c.status, FileTransferStatus::Failed);
    // The reason comes from the first failed row even when that row has none; "second reason" on
    // c2 is not used as a fallback.
    EXPECT_EQ(c.failure_reason, std::nullopt);
    EXPECT_EQ(block_on(repo.list_transfers_for_entry("C")).value().size(), 2u);

    auto conn = pool->get().value();
    exec(*conn, "UPDATE file_transfer SET cached_path = NULL WHERE transfer_id = 'a2'");
    // A null path in the database is read as an empty string rather than reported as an error.
    EXPECT_EQ(block_on(repo.get_transfer("a2"))->value().cached_path, "");
}

class BackupRepo : public MigratedDb {
protected:
    SqliteMigrationRepository repo{*pool};
};

TEST_F(BackupRepo, BackupSetAndInlineData) {
    EXPECT_TRUE(block_on(repo.list_main_inline_representations()).value().empty());
    EXPECT_EQ(block_on(repo.count_migration_backup()).value(), 0u);
    ASSERT_TRUE(block_on(repo.discard_migration_backup()));

    auto conn = pool->get().value();
    // The first insert names no columns, so it must supply a value for every column of
    // clipboard_event in table order. Row r2 omits inline_data, which leaves it null for the
    // checks below.
    exec(*conn, R"(
        INSERT INTO clipboard_event VALUES ('e', 1, 'd', 'h');
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, inline_data, payload_state)
            VALUES ('r1', 'e', 'f', 1, x'0102', 'Inline');
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, payload_state)
            VALUES ('r2', 'e', 'f', 1, 'Staged');
    )");
    EXPECT_EQ(block_on(repo.list_main_inline_representations()).value(),
              (std::vector<td_core::InlineRepresentationRow>{{"e", "r1"}}));
    EXPECT_EQ(block_on(repo.read_main_inline_data("e", "r1")).value(), (td_core::Bytes{1, 2}));
    EXPECT_EQ(block_on(repo.read_main_inline_data("e", "none")).value(), std::nullopt);
    // An existing row with null data is an error, while a missing row above is an empty result.
    auto null_data = block_on(repo.read_main_inline_data("e", "r2"));
    EXPECT_EQ(null_data.error().to_string(), "storage failure: Unexpected null for non-null column");

    ASSERT_TRUE(block_on(repo.upsert_migration_backup({"e", "r1", {9}})));
    // The same event and representation pair replaces the stored bytes, so the count stays at 1.
    ASSERT_TRUE(block_on(repo.upsert_migration_backup({"e", "r1", {8, 8}})));
    EXPECT_EQ(block_on(repo.count_migration_backup()).value(), 1u);
    EXPECT_EQ(block_on(repo.list_migration_backup()).value(), (std::vector<td_core::MigrationBackup>{{"e", "r1", {8, 8}}}));

    ASSERT_TRUE(block_on(repo.update_main_inline_data("e", "r1", {7})));
    // Updating a representation that does not exist succeeds and leaves r1 with the bytes just
    // written.
    ASSERT_TRUE(block_on(repo.update_main_inline_data("e", "none", {7})));
    EXPECT_EQ(block_on(repo.read_main_inline_data("e", "r1")).value(), (td_core::Bytes{7}));

    ASSERT_TRUE(block_on(repo.discard_migration_backup()));
    EXPECT_EQ(block_on(repo.count_migration_backup()).value(), 0u);
    EXPECT_TRUE(block_on(repo.list_migration_backup()).value().empty());
}

}  // namespace db_file_transfer_test
