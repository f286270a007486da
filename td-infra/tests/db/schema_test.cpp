/*
 * Pins the database schema that the migrations produce, both its shape and its behaviour. One test
 * renders the tables, columns and indexes as text and compares them with a golden list, so a
 * migration that changes any of these needs the list changed with it. The other seeds a small set
 * of linked clipboard rows, then runs statements that must succeed or fail with an exact SQLite
 * message, checking the data after each. Those statements share one connection and their effects
 * accumulate, so their order is part of the test.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "db_test_support.hpp"

namespace db_schema_test {

using namespace td_infra::db;
using namespace td_infra::db::testing;

namespace {

// Tables with "name type notnull default pk" per column, then indexes with their columns.
std::string describe_schema(tdlib::sqlite::Connection& c) {
    // Tables and indexes are both sorted by name, so the text does not depend on the order in
    // which migrations created them. Columns keep their order in the table, which matters to
    // INSERT statements that give values without naming columns.
    std::ostringstream out;
    // The migration bookkeeping table is hidden here, but the index query below has no such
    // filter, so that table's automatic index does appear in the expected index list.
    auto tables = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                            "AND name != '__td_schema_migrations' ORDER BY name").value();
    std::vector<std::string> names;
    while (tables.step().value()) names.push_back(tables.get_text(0).value());
    for (const auto& t : names) {
        out << t << "\n";
        // The name notnull is quoted because NOTNULL is an operator in SQLite. A column without a
        // default has an SQL NULL in dflt_value, printed as the word NULL; a declared DEFAULT NULL
        // would look the same. The pk value is the column's place in the primary key counted from
        // 1, or 0 outside it, so search_posting shows 1, 2 and 3 for its three key columns.
        auto cols = c.prepare("SELECT name, type, \"notnull\", ifnull(dflt_value, 'NULL'), pk FROM pragma_table_info(?)").value();
        (void)cols.bind(1, t);
        while (cols.step().value()) {
            out << "  " << cols.get_text(0).value() << " " << cols.get_text(1).value() << " "
                << cols.get_i64(2).value() << " " << cols.get_text(3).value() << " " << cols.get_i64(4).value()
                << "\n";
        }
    }
    auto idx = c.prepare("SELECT m.name, m.tbl_name, (SELECT group_concat(name || CASE WHEN desc THEN ' DESC' ELSE '' END, ',') "
                         "FROM pragma_index_xinfo(m.name) WHERE key = 1) FROM sqlite_master m "
                         "WHERE type = 'index' ORDER BY m.name").value();
    while (idx.step().value()) {
        // The word index followed by a space marks where the tables end; the golden test cuts the
        // text at its first occurrence.
        out << "index " << idx.get_text(0).value() << " on " << idx.get_text(1).value() << " ("
            << idx.get_text(2).value() << ")\n";
    }
    return out.str();
}

// Read a line such as "pinned BOOLEAN 1 0 0" as not null, default 0, not in the primary key. Types
// are compared as declared, so BOOL and BOOLEAN, or INTEGER and BIGINT, count as different. Text
// defaults keep their SQL quotes, as in 'Staged'. The profile_id of search_index_meta shows 0 for
// not null although it is the key: SQLite lets such a key be nullable unless NOT NULL is declared.
constexpr const char* kGolden = R"(blob
  blob_id TEXT 1 NULL 1
  storage_path TEXT 1 NULL 0
  storage_backend TEXT 1 NULL 0
  size_bytes BIGINT 1 NULL 0
  content_hash TEXT 1 NULL 0
  encryption_algo TEXT 0 NULL 0
  created_at_ms BIGINT 1 NULL 0
  compressed_size BIGINT 0 NULL 0
blob_reference
  plaintext_hash TEXT 1 NULL 1
  digest TEXT 1 NULL 0
  created_at INTEGER 1 NULL 0
clipboard_entry
  entry_id TEXT 1 NULL 1
  event_id TEXT 1 NULL 0
  created_at_ms BIGINT 1 NULL 0
  title TEXT 0 NULL 0
  total_size BIGINT 1 NULL 0
  pinned BOOLEAN 1 0 0
  deleted_at_ms BIGINT 0 NULL 0
  active_time_ms BIGINT 1 0 0
clipboard_event
  event_id TEXT 1 NULL 1
  captured_at_ms BIGINT 1 NULL 0
  source_device TEXT 1 NULL 0
  snapshot_hash TEXT 1 NULL 0
clipboard_migration_backup
  event_id TEXT 1 NULL 1
  representation_id TEXT 1 NULL 2
  migration_ciphertext BLOB 1 NULL 0
clipboard_representation_thumbnail
  representation_id TEXT 1 NULL 1
  thumbnail_blob_id TEXT 1 NULL 0
  thumbnail_mime_type TEXT 1 NULL 0
  original_width INTEGER 1 NULL 0
  original_height INTEGER 1 NULL 0
  original_size_bytes BIGINT 1 NULL 0
  created_at_ms BIGINT 0 NULL 0
clipboard_selection
  entry_id TEXT 1 NULL 1
  primary_rep_id TEXT 1 NULL 0
  secondary_rep_ids TEXT 1 NULL 0
  preview_rep_id TEXT 1 NULL 0
  paste_rep_id TEXT 1 NULL 0
  policy_version TEXT 1 NULL 0
clipboard_snapshot_representation
  id TEXT 1 NULL 1
  event_id TEXT 1 NULL 0
  format_id TEXT 1 NULL 0
  mime_type TEXT 0 NULL 0
  size_bytes BIGINT 1 NULL 0
  inline_data BLOB 0 NULL 0
  blob_id TEXT 0 NULL 0
  payload_state TEXT 1 'Staged' 0
  last_error TEXT 0 NULL 0
file_transfer
  transfer_id TEXT 1 NULL 1
  entry_id TEXT 1 NULL 0
  filename TEXT 1 NULL 0
  file_size BIGINT 0 NULL 0
  content_hash TEXT 0 NULL 0
  status TEXT 1 'pending' 0
  source_device TEXT 1 NULL 0
  cached_path TEXT 0 NULL 0
  failure_reason TEXT 0 NULL 0
  created_at_ms BIGINT 1 NULL 0
  updated_at_ms BIGINT 1 NULL 0
file_transfer_events
  id INTEGER 1 NULL 1
  transfer_id TEXT 1 NULL 0
  sequence INTEGER 1 NULL 0
  event_type TEXT 1 NULL 0
  payload_json TEXT 1 NULL 0
  occurred_at_ms BIGINT 1 NULL 0
member_source
  device_id TEXT 1 NULL 1
  address TEXT 1 NULL 2
  seen_at INTEGER 1 NULL 0
peer_address
  device_id TEXT 1 NULL 1
  addr_blob BLOB 1 NULL 0
  observed_at INTEGER 1 NULL 0
search_document
  profile_id TEXT 1 NULL 1
  entry_id TEXT 1 NULL 2
  event_id TEXT 1 NULL 0
  active_time_ms BIGINT 1 NULL 0
  captured_at_ms BIGINT 1 NULL 0
  file_type TEXT 1 NULL 0
  file_extensions TEXT 1 NULL 0
  mime_type TEXT 1 NULL 0
  indexed_at_ms BIGINT 1 NULL 0
  index_version TEXT 1 NULL 0
  text_preview TEXT 0 NULL 0
search_index_meta
  profile_id TEXT 0 NULL 1
  index_version TEXT 1 NULL 0
  search_blocked BOOLEAN 1 0 0
  last_rebuild_started_at_ms BIGINT 0 NULL 0
  last_rebuild_completed_at_ms BIGINT 0 NULL 0
  caught_up_entry_rowid BIGINT 0 NULL 0
search_posting
  profile_id TEXT 1 NULL 1
  term_tag BLOB 1 NULL 2
  entry_id TEXT 1 NULL 3
  field_mask INTEGER 1 NULL 0
  term_freq INTEGER 1 NULL 0
space_member
  device_id TEXT 1 NULL 1
  device_name TEXT 1 NULL 0
  identity_fingerprint TEXT 1 NULL 0
  joined_at INTEGER 1 NULL 0
  sync_preferences TEXT 1 NULL 0
t_device
  id TEXT 1 NULL 1
  name TEXT 1 NULL 0
  platform TEXT 1 NULL 0
  is_local BOOL 1 NULL 0
  created_at BIGINT 1 NULL 0
trusted_peer
  peer_device_id TEXT 1 NULL 1
  local_device_id TEXT 1 NULL 0
  peer_fingerprint TEXT 1 NULL 0
  trusted_at INTEGER 1 NULL 0
)";

}  // namespace

TEST_F(MigratedDb, FinalSchemaMatchesTheGoldenList) {
    auto c = conn();
    const std::string schema = describe_schema(*c);
    // The cut relies on no table line containing "index " earlier. A name like index_version is
    // fine, as an underscore follows, but a column whose own name ended in index would move the
    // cut into the tables and break both comparisons.
    const std::string tables = schema.substr(0, schema.find("index "));
    EXPECT_EQ(tables, kGolden);
    const std::string indexes = schema.substr(schema.find("index "));
    // The sqlite_autoindex entries come from PRIMARY KEY and UNIQUE constraints, so they pin those
    // too: blob_2 on content_hash means that two blobs cannot share a hash. The id of
    // file_transfer_events has no entry because an INTEGER PRIMARY KEY is the rowid itself; the
    // automatic index listed for that table belongs to its unique pair of transfer_id and
    // sequence.
    EXPECT_EQ(indexes, R"(index idx_clipboard_event_time on clipboard_event (captured_at_ms DESC)
index idx_entry_active_time on clipboard_entry (active_time_ms DESC)
index idx_entry_time on clipboard_entry (created_at_ms DESC)
index idx_file_transfer_created on file_transfer (created_at_ms)
index idx_file_transfer_entry_id on file_transfer (entry_id)
index idx_file_transfer_entry_status on file_transfer (entry_id,status)
index idx_file_transfer_events_transfer_sequence on file_transfer_events (transfer_id,sequence)
index idx_file_transfer_status on file_transfer (status)
index idx_search_document_profile_active_time on search_document (profile_id,active_time_ms DESC)
index idx_search_document_profile_entry_keys on search_document (profile_id,entry_id,active_time_ms,captured_at_ms,file_type,file_extensions)
index idx_search_document_profile_file_type on search_document (profile_id,file_type)
index idx_search_document_profile_rank on search_document (profile_id,active_time_ms DESC,captured_at_ms DESC,file_type,file_extensions)
index idx_search_posting_profile_entry on search_posting (profile_id,entry_id)
index idx_snapshot_event on clipboard_snapshot_representation (event_id)
index idx_trusted_peer_local on trusted_peer (local_device_id)
index sqlite_autoindex___td_schema_migrations_1 on __td_schema_migrations (version)
index sqlite_autoindex_blob_1 on blob (blob_id)
index sqlite_autoindex_blob_2 on blob (content_hash)
index sqlite_autoindex_blob_reference_1 on blob_reference (plaintext_hash)
index sqlite_autoindex_clipboard_entry_1 on clipboard_entry (entry_id)
index sqlite_autoindex_clipboard_entry_2 on clipboard_entry (event_id)
index sqlite_autoindex_clipboard_event_1 on clipboard_event (event_id)
index sqlite_autoindex_clipboard_migration_backup_1 on clipboard_migration_backup (event_id,representation_id)
index sqlite_autoindex_clipboard_representation_thumbnail_1 on clipboard_representation_thumbnail (representation_id)
index sqlite_autoindex_clipboard_selection_1 on clipboard_selection (entry_id)
index sqlite_autoindex_clipboard_snapshot_representation_1 on clipboard_snapshot_representation (id)
index sqlite_autoindex_file_transfer_1 on file_transfer (transfer_id)
index sqlite_autoindex_file_transfer_events_1 on file_transfer_events (transfer_id,sequence)
index sqlite_autoindex_member_source_1 on member_source (device_id,address)
index sqlite_autoindex_peer_address_1 on peer_address (device_id)
index sqlite_autoindex_search_document_1 on search_document (profile_id,entry_id)
index sqlite_autoindex_search_index_meta_1 on search_index_meta (profile_id)
index sqlite_autoindex_search_posting_1 on search_posting (profile_id,term_tag,entry_id)
index sqlite_autoindex_space_member_1 on space_member (device_id)
index sqlite_autoindex_t_device_1 on t_device (id)
index sqlite_autoindex_trusted_peer_1 on trusted_peer (peer_device_id)
)");
    // Counts cannot be negative, so a sum of 0 means that both tables start empty.
    EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM t_device") + scalar(*c, "SELECT COUNT(*) FROM file_transfer_events"), 0);
}

// Each row: set-up statements, the statement under test, and the expected error (empty: succeeds),
// then a query whose integer result must follow.
struct ConstraintCase {
    const char* name;
    const char* statement;
    // Compared in full with SQLite's message, and never null, since the loop reads its first
    // character. For the CHECK constraints here the message quotes the expression, so rewording a
    // check in a migration changes the expected text as well.
    const char* error;
    // Runs whether the statement succeeded or failed; after a failure it shows that nothing was
    // changed.
    const char* check;
    std::int64_t expected;
};

TEST_F(MigratedDb, ForeignKeysCascadesAndChecks) {
    auto c = conn();
    // Event e1 has an inline representation r1 and a blob-backed r2; e2 has r3, on the same blob
    // b1. Entry n1 belongs to e1, and its selection names r1 in the columns for single ids. The
    // secondary ids are a plain text list without a foreign key, which is why zz, naming no
    // representation, is accepted.
    exec(*c, R"(
        INSERT INTO clipboard_event VALUES ('e1', 1, 'dev', 'h'), ('e2', 1, 'dev', 'h');
        INSERT INTO blob (blob_id, storage_path, storage_backend, size_bytes, content_hash, created_at_ms)
            VALUES ('b1', '/p', 'local_fs', 1, 'blake3v1:aa', 1);
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, inline_data, payload_state)
            VALUES ('r1', 'e1', 'text', 1, x'01', 'Inline');
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, blob_id, payload_state)
            VALUES ('r2', 'e1', 'png', 1, 'b1', 'BlobReady'), ('r3', 'e2', 'png', 1, 'b1', 'BlobReady');
        INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, total_size) VALUES ('n1', 'e1', 1, 1);
        INSERT INTO clipboard_selection VALUES ('n1', 'r1', 'r2,zz', 'r1', 'r1', 'v1');
        INSERT INTO clipboard_representation_thumbnail VALUES ('r2', 'b1', 'image/png', 1, 1, 1, NULL);
    )");
    // Order matters. Event e1 cannot be deleted while n1 refers to it; once the entry is deleted,
    // taking its selection along, the same statement succeeds and removes r1 and r2. Deleting b1
    // clears blob_id in r2 and r3 but leaves their state, hence 2; r4 also has no blob but is
    // Staged, so it is not counted. "SELECT 1" changes nothing and serves to look at the thumbnail
    // after that delete. The duplicate sequence comes in a two-row insert, and the count of 0
    // shows that its first row is undone too.
    const ConstraintCase cases[] = {
        {"event with entry", "DELETE FROM clipboard_event WHERE event_id = 'e1'", "FOREIGN KEY constraint failed",
         "SELECT COUNT(*) FROM clipboard_snapshot_representation WHERE event_id = 'e1'", 2},
        {"rep named by selection", "DELETE FROM clipboard_snapshot_representation WHERE id = 'r1'",
         "FOREIGN KEY constraint failed", "SELECT COUNT(*) FROM clipboard_snapshot_representation", 3},
        {"entry for unknown event", "INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, total_size) VALUES ('n2', 'nope', 1, 1)",
         "FOREIGN KEY constraint failed", "SELECT COUNT(*) FROM clipboard_entry", 1},
        {"second entry for event", "INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, total_size) VALUES ('n2', 'e1', 1, 1)",
         "UNIQUE constraint failed: clipboard_entry.event_id", "SELECT COUNT(*) FROM clipboard_entry", 1},
        {"both payloads", "INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, inline_data, blob_id) VALUES ('r9', 'e2', 'f', 1, x'00', 'b1')",
         "CHECK constraint failed: inline_data IS NULL OR blob_id IS NULL", "SELECT COUNT(*) FROM clipboard_snapshot_representation", 3},
        {"unknown state", "INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, payload_state) VALUES ('r9', 'e2', 'f', 1, 'staged')",
         "CHECK constraint failed: payload_state IN ('Inline', 'BlobReady', 'Staged', 'Processing', 'Failed', 'Lost')",
         "SELECT COUNT(*) FROM clipboard_snapshot_representation", 3},
        {"neither payload is fine", "INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes) VALUES ('r4', 'e2', 'f', 1)",
         "", "SELECT COUNT(*) FROM clipboard_snapshot_representation WHERE id = 'r4' AND payload_state = 'Staged'", 1},
        {"blob delete nulls refs", "DELETE FROM blob WHERE blob_id = 'b1'", "",
         "SELECT COUNT(*) FROM clipboard_snapshot_representation WHERE blob_id IS NULL AND payload_state = 'BlobReady'", 2},
        {"thumbnail survives", "SELECT 1", "", "SELECT COUNT(*) FROM clipboard_representation_thumbnail", 1},
        {"entry delete cascades to selection", "DELETE FROM clipboard_entry WHERE entry_id = 'n1'", "",
         "SELECT COUNT(*) FROM clipboard_selection", 0},
        {"event delete cascades to reps", "DELETE FROM clipboard_event WHERE event_id = 'e1'", "",
         "SELECT COUNT(*) FROM clipboard_snapshot_representation WHERE event_id = 'e1'", 0},
        {"short term tag", "INSERT INTO search_posting VALUES ('p', randomblob(31), 'n', 1, 1)",
         "CHECK constraint failed: length(term_tag) = 32", "SELECT COUNT(*) FROM search_posting", 0},
        {"zero term freq", "INSERT INTO search_posting VALUES ('p', randomblob(32), 'n', 1, 0)",
         "CHECK constraint failed: term_freq > 0", "SELECT COUNT(*) FROM search_posting", 0},
        {"duplicate event sequence", "INSERT INTO file_transfer_events (transfer_id, sequence, event_type, payload_json, occurred_at_ms) VALUES ('t', 1, 'x', '{}', 1), ('t', 1, 'y', '{}', 2)",
         "UNIQUE constraint failed: file_transfer_events.transfer_id, file_transfer_events.sequence",
         "SELECT COUNT(*) FROM file_transfer_events", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Runs outside any explicit transaction, so a successful statement takes effect at once
        // and the following cases see it.
        auto r = c->execute_batch(k.statement);
        if (*k.error == '\0') {
            // GoogleTest evaluates the streamed text only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            // An unexpected success ends the whole test here, as the rows it changed would make
            // the later counts meaningless.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, k.error);
        }
        EXPECT_EQ(scalar(*c, k.check), k.expected);
    }
}

}  // namespace db_schema_test
