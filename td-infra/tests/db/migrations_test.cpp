/*
 * Runs the schema migrations on new files and on databases stopped at a chosen step, then checks
 * the recorded keys, the error texts and what became of older rows. The data tests follow one
 * path: migrate_up_to brings a plain connection to step n, raw SQL inserts rows in the layout of
 * that step, the next step runs and queries read the outcome. Inserts without a column list fit
 * just that step, so the step number and the values must change together. run_pending_migrations
 * applies what is not yet recorded and returns those keys, while init_db_pool does the whole
 * start, including directories and repair.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "db_test_support.hpp"
#include "td_test/child_process.hpp"

namespace db_migrations_test {

using namespace td_infra::db;
using namespace td_infra::db::testing;

namespace {

// Counts rows whatever their key, so a key that belongs to no embedded migration counts as well.
std::int64_t recorded_keys(tdlib::sqlite::Connection& c) {
    return scalar(c, "SELECT COUNT(*) FROM __td_schema_migrations");
}

}  // namespace

TEST(Migrations, VersionKeysAreTheDigitsBeforeTheFirstUnderscoreInTextOrder) {
    // The hyphens are dropped and the name after the underscore is ignored, which leaves date and
    // time as one run of digits.
    EXPECT_EQ(version_key("2026-01-09-141527_clipboard_core"), "20260109141527");
    ASSERT_EQ(embedded_migrations().size(), 24u);
    // Steps are numbered from 1, so the loop ends by comparing 23 with 24. Strictly rising keys
    // also rule out duplicates, which would make one of two migrations look already applied.
    for (std::size_t i = 1; i < 24; ++i) EXPECT_LT(key_of(i), key_of(i + 1));
    EXPECT_EQ(key_of(11), "20260315000002");
}

TEST(Migrations, FreshFileAppliesAllThenNothingAndCreatesTheDirectoryChain) {
    td_test::TempDir dir;
    // Neither "a" nor "b" exists yet, so the start has to create both levels.
    const auto path = (dir / "a" / "b" / "tandrel.db").string();
    {
        auto pool = init_db_pool(path, fast_options());
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto c = pool->get().value();
        EXPECT_EQ(recorded_keys(*c), 24);
        EXPECT_EQ(text(*c, "SELECT MIN(version) FROM __td_schema_migrations"), key_of(1));
        // run_on comes from its default.
        EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM __td_schema_migrations WHERE run_on IS NULL"), 0);
        // Nothing left to do is a success with an empty list.
        EXPECT_EQ(run_pending_migrations(*c).value().size(), 0u);
    }
    auto again = init_db_pool(path, fast_options());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(recorded_keys(*again->get().value()), 24);

    // The journal mode is asked for by a separate process because WAL is a setting kept in the
    // database file; a mode held by the pool's connections alone would not show up there. The
    // check needs the sqlite3 command at this path.
    auto shown = td_test::run_child({.argv = {"/usr/bin/sqlite3", path, "PRAGMA journal_mode;"}});
    EXPECT_EQ(shown.out, "wal\n");
}

TEST(Migrations, TenRecordedKeysApplyExactlyTheOthers) {
    td_test::TempDir dir;
    auto c = open_plain((dir / "db").string());
    migrate_up_to(c, 10);
    EXPECT_EQ(recorded_keys(c), 10);
    auto applied = run_pending_migrations(c).value();
    ASSERT_EQ(applied.size(), 14u);
    // The first key applied is that of step 11 and the last, at index 13, that of step 24, so the
    // order is checked as well as the number.
    for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(applied[i], key_of(11 + i));
    // Keys of unknown migrations are ignored.
    exec(c, "INSERT INTO __td_schema_migrations (version) VALUES ('29990101000000')");
    EXPECT_TRUE(run_pending_migrations(c).value().empty());
}

TEST(Migrations, FailingMigrationKeepsEarlierOnesAndFailsStartWithNestedText) {
    td_test::TempDir dir;
    const auto path = (dir / "tandrel.db").string();
    {
        // The connection is closed before the pool opens the same file.
        auto c = open_plain(path);
        migrate_up_to(c, 10);
        // The table migration 13 creates exists although its key is not recorded.
        exec(c, "CREATE TABLE file_transfer_events (x INTEGER)");
    }
    auto pool = init_db_pool(path, fast_options());
    ASSERT_FALSE(pool.has_value());
    // Three layers show in the text: the start, the migration run with the key of step 13, and
    // SQLite's own message.
    EXPECT_EQ(pool.error(),
              "Failed to initialize DB: Migration failed: Failed to run 20260417000001 with: "
              "table file_transfer_events already exists");

    // A plain connection is used to look at the file, because another init_db_pool would try to
    // migrate it again.
    auto c = open_plain(path);
    EXPECT_EQ(recorded_keys(c), 12);  // 11 and 12 stay committed
    // search_document shows that the work of step 12 was kept and not just its key; space_member
    // belongs to step 14, which must not run after the failure of 13.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'search_document'"), 1);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'space_member'"), 0);
    // The next start tries the same migration again.
    exec(c, "DROP TABLE file_transfer_events");
    // With the obstacle gone, the first key applied is that of the failed step, so the failure
    // left no record that would make it be skipped.
    EXPECT_EQ(run_pending_migrations(c).value().front(), key_of(13));
}

TEST(Migrations, MigrationTwelveToleratesExistingSearchTables) {
    td_test::TempDir dir;
    auto c = open_plain((dir / "db").string());
    migrate_up_to(c, 11);
    // One of the tables of step 12 is put there beforehand. Unlike step 13, whose existing table
    // stops the start, this step must accept it and go on to the end.
    exec(c, "CREATE TABLE search_index_meta (profile_id TEXT PRIMARY KEY, index_version TEXT NOT NULL, "
            "search_blocked BOOLEAN NOT NULL DEFAULT 0, last_rebuild_started_at_ms BIGINT, "
            "last_rebuild_completed_at_ms BIGINT)");
    EXPECT_TRUE(run_pending_migrations(c).has_value());
    EXPECT_EQ(recorded_keys(c), 24);
}

TEST(Migrations, StartFailsBeforeAnythingWhenTheDirectoryCannotBeCreated) {
    td_test::TempDir dir;
    // A regular file stands where a directory would be needed, so creating "sub" under it fails
    // with the system's "Not a directory".
    td_test::write_file(dir / "file", "x");
    auto pool = init_db_pool((dir / "file" / "sub" / "tandrel.db").string(), fast_options());
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error(), "Failed to create DB directory: Not a directory");

    // The byte 0xff cannot occur in UTF-8. The path is refused with a text of its own and without
    // the prefix of the directory error.
    auto bad = init_db_pool((dir / "bad\xff.db").string(), fast_options());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Invalid database path");
}

// ---- data steps of the migrations on legacy rows ----

TEST(MigrationData, PayloadStateRebuildKeepsRowsAndSelections) {
    td_test::TempDir dir;
    auto c = open_plain((dir / "db").string());
    migrate_up_to(c, 2);
    // At step 2 a representation has seven columns and no payload_state. One row carries inline
    // bytes and the other just a blob id, the two cases from which the state has to be derived.
    exec(c, R"(
        INSERT INTO clipboard_event VALUES ('e1', 1, 'dev', 'h');
        INSERT INTO blob VALUES ('b1', '/p', 'local_fs', 3, 'blake3v1:00', NULL, 1);
        INSERT INTO clipboard_snapshot_representation VALUES ('r1', 'e1', 'text', 'text/plain', 2, x'6869', NULL);
        INSERT INTO clipboard_snapshot_representation VALUES ('r2', 'e1', 'png', NULL, 3, NULL, 'b1');
        INSERT INTO clipboard_entry VALUES ('n1', 'e1', 5, 'title', 5, 0, NULL);
        INSERT INTO clipboard_selection VALUES ('n1', 'r1', 'r2', 'r2', 'r1', 'v1');
    )");
    migrate_up_to(c, 3);
    // Inline data gives "Inline", and a blob id without inline data gives "BlobReady".
    EXPECT_EQ(text(c, "SELECT payload_state FROM clipboard_snapshot_representation WHERE id = 'r1'"), "Inline");
    EXPECT_EQ(text(c, "SELECT payload_state FROM clipboard_snapshot_representation WHERE id = 'r2'"), "BlobReady");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM clipboard_snapshot_representation WHERE last_error IS NOT NULL"), 0);
    // The columns are joined into one string, so r1, r2, r2, r1 and v1 must all have survived in
    // their places; a NULL in one of them would turn the whole result into NULL.
    EXPECT_EQ(text(c, "SELECT primary_rep_id || secondary_rep_ids || preview_rep_id || paste_rep_id || "
                      "policy_version FROM clipboard_selection WHERE entry_id = 'n1'"),
              "r1r2r2r1v1");
    // The helper table that carries the selections over the rebuild must not stay behind.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'clipboard_selection_backup'"), 0);
    // The rebuilt table accepts a row with neither inline data nor blob id.
    exec(c, "INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes) "
            "VALUES ('r3', 'e1', 'f', 0)");
}

TEST(MigrationData, ActiveTimeIsFilledFromCreationTime) {
    td_test::TempDir dir;
    auto c = open_plain((dir / "db").string());
    migrate_up_to(c, 5);
    // The two creation times differ, so filling in one fixed value could not satisfy both rows.
    exec(c, R"(
        INSERT INTO clipboard_event VALUES ('e1', 1, 'dev', 'h'), ('e2', 1, 'dev', 'h');
        INSERT INTO clipboard_entry VALUES ('n1', 'e1', 111, NULL, 1, 0, NULL), ('n2', 'e2', 222, NULL, 1, 0, NULL);
    )");
    migrate_up_to(c, 6);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM clipboard_entry WHERE active_time_ms = created_at_ms"), 2);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_entry_active_time'"), 1);
}

TEST(MigrationData, BlobFormatUpgradeDropsBlobsAndStartupRepairMarksTheirRowsLost) {
    td_test::TempDir dir;
    const auto path = (dir / "tandrel.db").string();
    {
        auto c = open_plain(path);
        migrate_up_to(c, 7);
        // r1 depends on a blob and r2 holds its data inline, so the upgrade should harm the first
        // alone.
        exec(c, R"(
            INSERT INTO clipboard_event VALUES ('e1', 1, 'dev', 'h');
            INSERT INTO blob VALUES ('b1', '/p', 'local_fs', 3, 'blake3v1:00', NULL, 1);
            INSERT INTO clipboard_snapshot_representation VALUES
                ('r1', 'e1', 'png', NULL, 3, NULL, 'b1', 'BlobReady', NULL),
                ('r2', 'e1', 'txt', NULL, 1, x'00', NULL, 'Inline', NULL);
        )");
        migrate_up_to(c, 8);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM blob"), 0);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_table_info('blob') WHERE name = 'compressed_size' "
                            "AND \"notnull\" = 0"),
                  1);
        // Kept exactly: the row is left BlobReady with its blob id cleared.
        EXPECT_EQ(text(c, "SELECT payload_state || ':' || quote(blob_id) FROM clipboard_snapshot_representation "
                          "WHERE id = 'r1'"),
                  "BlobReady:NULL");
    }
    for (int start = 0; start < 2; ++start) {  // the repair runs at every start and is idempotent
        // The first round also applies steps 9 to 24 to this file, so the repair works on rows
        // that have gone through the later steps. The second round finds the row already marked
        // and must leave the same result.
        auto pool = init_db_pool(path, fast_options());
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto c = pool->get().value();
        EXPECT_EQ(text(*c, "SELECT payload_state || ':' || last_error FROM clipboard_snapshot_representation "
                           "WHERE id = 'r1'"),
                  std::string("Lost:") + std::string(kLegacyBlobDroppedError));
        // The row with inline data does not depend on a blob and must keep its state through the
        // repair.
        EXPECT_EQ(text(*c, "SELECT payload_state FROM clipboard_snapshot_representation WHERE id = 'r2'"), "Inline");
    }
}

TEST(MigrationData, FileTransferRebuildDerivesEntryIdFromBatch) {
    td_test::TempDir dir;
    auto c = open_plain((dir / "db").string());
    migrate_up_to(c, 10);
    // t1 has no batch id and t2 has 'batch', the two cases for the new entry_id.
    exec(c, R"(
        INSERT INTO file_transfer VALUES ('t1', 'a.txt', 10, 'h1', 'completed', 'dev', NULL, '/c/a', 1, 2);
        INSERT INTO file_transfer VALUES ('t2', 'b.txt', 20, 'h2', 'pending', 'dev', 'batch', NULL, 3, 4);
    )");
    migrate_up_to(c, 11);
    // Without a batch the transfer id itself becomes the entry id, hence "t1". The failure reason
    // has no older value to take over and stays NULL.
    EXPECT_EQ(text(c, "SELECT entry_id || '|' || file_size || '|' || content_hash || '|' || "
                      "quote(failure_reason) || '|' || status FROM file_transfer WHERE transfer_id = 't1'"),
              "t1|10|h1|NULL|completed");
    // The batch id becomes the entry id. The closing "34" is the two times 3 and 4 written one
    // after the other.
    EXPECT_EQ(text(c, "SELECT entry_id || '|' || quote(cached_path) || '|' || created_at_ms || updated_at_ms "
                      "FROM file_transfer WHERE transfer_id = 't2'"),
              "batch|NULL|34");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_file_transfer_batch'"), 0);
}

TEST(MigrationData, SpaceMemberCopiesTrustedDevicesWithJsonBooleans) {
    td_test::TempDir dir;
    auto c = open_plain((dir / "db").string());
    migrate_up_to(c, 13);
    // The settings cover none at all, some with false and the number 1, and some with the number
    // 0. The pending device holds text that is not JSON; the step succeeds only if it leaves that
    // text unread.
    exec(c, R"(
        INSERT INTO paired_device (peer_id, pairing_state, identity_fingerprint, paired_at, device_name, sync_settings)
        VALUES
          ('d-null', 'Trusted', 'ABCD1234EFGH5678', 100, 'Laptop', NULL),
          ('d-some', 'Trusted', 'fp2', 200, 'Desk',
           '{"auto_sync":false,"content_types":{"text":true,"image":false,"link":1},"sync_frequency":"x"}'),
          ('d-zero', 'Trusted', 'fp3', 300, 'Zero', '{"auto_sync":0,"content_types":{"file":0}}'),
          ('d-pend', 'Pending', 'fp4', 400, 'Other', 'not json');
    )");
    migrate_up_to(c, 14);

    const std::string all_true =
        R"({"send_enabled":true,"receive_enabled":true,)"
        R"("send_content_types":{"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true},)"
        R"("receive_content_types":{"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true}})";
    // A device without settings gets everything switched on in both directions.
    EXPECT_EQ(text(c, "SELECT sync_preferences FROM space_member WHERE device_id = 'd-null'"), all_true);
    EXPECT_EQ(text(c, "SELECT device_name || '|' || identity_fingerprint || '|' || joined_at FROM space_member "
                      "WHERE device_id = 'd-null'"),
              "Laptop|ABCD1234EFGH5678|100");

    // auto_sync false switches off both sending and receiving, and the content types are copied to
    // both directions. The number 1 for link becomes true, the kinds not named (file,
    // code_snippet, rich_text) default to true, and sync_frequency is not carried over.
    const std::string some =
        R"({"send_enabled":false,"receive_enabled":false,)"
        R"("send_content_types":{"text":true,"image":false,"link":true,"file":true,"code_snippet":true,"rich_text":true},)"
        R"("receive_content_types":{"text":true,"image":false,"link":true,"file":true,"code_snippet":true,"rich_text":true}})";
    EXPECT_EQ(text(c, "SELECT sync_preferences FROM space_member WHERE device_id = 'd-some'"), some);
    // json_type tells a JSON false from the number 0, which would be reported as "integer".
    EXPECT_EQ(text(c, "SELECT json_type(sync_preferences, '$.send_enabled') || ',' || "
                      "json_type(sync_preferences, '$.receive_content_types.image') || ',' || "
                      "json_type(sync_preferences, '$.send_content_types.text') FROM space_member "
                      "WHERE device_id = 'd-some'"),
              "false,false,true");
    // Here the old values were the number 0, and they must have become real booleans.
    EXPECT_EQ(text(c, "SELECT json_type(sync_preferences, '$.send_enabled') || ',' || "
                      "json_type(sync_preferences, '$.send_content_types.file') FROM space_member "
                      "WHERE device_id = 'd-zero'"),
              "false,false");
    // Three of the four devices were trusted; the pending one gets no member row.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM space_member"), 3);

    // After step 16 the old table is gone and the members remain. trusted_peer starts empty, so
    // the old devices are not carried into it.
    migrate_up_to(c, 16);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'paired_device'"), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM space_member"), 3);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM trusted_peer"), 0);
}

TEST(MigrationData, SpaceMemberFailsOnBrokenSettingsOfATrustedDevice) {
    td_test::TempDir dir;
    auto c = open_plain((dir / "db").string());
    migrate_up_to(c, 13);
    exec(c, "INSERT INTO paired_device (peer_id, pairing_state, identity_fingerprint, paired_at, sync_settings) "
            "VALUES ('d', 'Trusted', 'fp', 1, '{broken')");
    // Called directly and not through init_db_pool, so the error text lacks the two outer prefixes
    // of a failed start.
    auto r = run_pending_migrations(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to run 20260418000001 with: malformed JSON");
    // The failed step leaves neither its key nor its table, so it can be tried again from the
    // state after step 13.
    EXPECT_EQ(recorded_keys(c), 13);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'space_member'"), 0);
}

}  // namespace db_migrations_test
