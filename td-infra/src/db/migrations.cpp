/*
 * Brings a SQLite database up to the current schema by running the embedded scripts that its
 * migrations table does not list yet. run_pending_migrations reads the recorded keys, sorts the
 * remaining scripts by key and applies each in one transaction with the row that records it. A
 * failure therefore leaves the database at the last finished script, and the next run resumes
 * there. Later scripts alter, copy or drop what earlier ones made, so the order matters, and an
 * edit to a script does not reach databases that have already recorded it. A separate repair step
 * corrects representations whose blob reference is gone.
 */
#include "td_infra/db/migrations.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

namespace td_infra::db {

namespace {

namespace sql = tdlib::sqlite;

// Plain CREATE TABLE: the recorded key keeps the script from running twice, and a second run would
// fail on the existing table. No foreign key in these scripts refers to this table; other tables
// hold device ids as plain text.
constexpr std::string_view kCreateDevice = R"sql(
CREATE TABLE t_device (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    is_local BOOL NOT NULL,
    created_at BIGINT NOT NULL
);
)sql";

// Deleting an event removes its representations, and deleting an entry removes its selection. The
// references from entry to event, and from selection to representations, have no delete action:
// with foreign keys enforced, the entry has to go before its event. secondary_rep_ids is plain
// text, so no key checks the ids in it. UNIQUE allows one entry per event and one blob row per
// content hash. The CHECK on representations wants exactly one of inline data and blob id;
// kAddPayloadState relaxes it to at most one, so that a row can exist before its bytes have a
// place.
constexpr std::string_view kClipboardCore = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE clipboard_event (
    event_id TEXT PRIMARY KEY NOT NULL,
    captured_at_ms BIGINT NOT NULL,
    source_device TEXT NOT NULL,
    snapshot_hash TEXT NOT NULL
);
CREATE INDEX idx_clipboard_event_time ON clipboard_event (captured_at_ms DESC);

CREATE TABLE blob (
    blob_id TEXT PRIMARY KEY NOT NULL,
    storage_path TEXT NOT NULL,
    storage_backend TEXT NOT NULL,
    size_bytes BIGINT NOT NULL,
    content_hash TEXT NOT NULL UNIQUE,
    encryption_algo TEXT,
    created_at_ms BIGINT NOT NULL
);

CREATE TABLE clipboard_snapshot_representation (
    id TEXT PRIMARY KEY NOT NULL,
    event_id TEXT NOT NULL,
    format_id TEXT NOT NULL,
    mime_type TEXT,
    size_bytes BIGINT NOT NULL,
    inline_data BLOB,
    blob_id TEXT,
    FOREIGN KEY (event_id) REFERENCES clipboard_event (event_id) ON DELETE CASCADE,
    FOREIGN KEY (blob_id) REFERENCES blob (blob_id) ON DELETE SET NULL,
    CHECK ((inline_data IS NOT NULL AND blob_id IS NULL) OR (inline_data IS NULL AND blob_id IS NOT NULL))
);
CREATE INDEX idx_snapshot_event ON clipboard_snapshot_representation (event_id);

CREATE TABLE clipboard_entry (
    entry_id TEXT PRIMARY KEY NOT NULL,
    event_id TEXT NOT NULL UNIQUE,
    created_at_ms BIGINT NOT NULL,
    title TEXT,
    total_size BIGINT NOT NULL,
    pinned BOOLEAN NOT NULL DEFAULT 0,
    deleted_at_ms BIGINT,
    FOREIGN KEY (event_id) REFERENCES clipboard_event (event_id)
);
CREATE INDEX idx_entry_time ON clipboard_entry (created_at_ms DESC);

CREATE TABLE clipboard_selection (
    entry_id TEXT PRIMARY KEY NOT NULL,
    primary_rep_id TEXT NOT NULL,
    secondary_rep_ids TEXT NOT NULL,
    preview_rep_id TEXT NOT NULL,
    paste_rep_id TEXT NOT NULL,
    policy_version TEXT NOT NULL,
    FOREIGN KEY (entry_id) REFERENCES clipboard_entry (entry_id) ON DELETE CASCADE,
    FOREIGN KEY (primary_rep_id) REFERENCES clipboard_snapshot_representation (id),
    FOREIGN KEY (preview_rep_id) REFERENCES clipboard_snapshot_representation (id),
    FOREIGN KEY (paste_rep_id) REFERENCES clipboard_snapshot_representation (id)
);
)sql";

// The selection table refers to representation ids, so it is parked in a plain copy while the
// representation table is rebuilt, then re-created and refilled.
constexpr std::string_view kAddPayloadState = R"sql(
CREATE TABLE clipboard_selection_backup AS
    SELECT entry_id, primary_rep_id, secondary_rep_ids, preview_rep_id, paste_rep_id, policy_version
    FROM clipboard_selection;
DROP TABLE clipboard_selection;

CREATE TABLE clipboard_snapshot_representation_rebuild (
    id TEXT PRIMARY KEY NOT NULL,
    event_id TEXT NOT NULL,
    format_id TEXT NOT NULL,
    mime_type TEXT,
    size_bytes BIGINT NOT NULL,
    inline_data BLOB,
    blob_id TEXT,
    payload_state TEXT NOT NULL DEFAULT 'Staged',
    last_error TEXT,
    FOREIGN KEY (event_id) REFERENCES clipboard_event (event_id) ON DELETE CASCADE,
    FOREIGN KEY (blob_id) REFERENCES blob (blob_id) ON DELETE SET NULL,
    CHECK (inline_data IS NULL OR blob_id IS NULL),
    CHECK (payload_state IN ('Inline', 'BlobReady', 'Staged', 'Processing', 'Failed', 'Lost'))
);
INSERT INTO clipboard_snapshot_representation_rebuild
    (id, event_id, format_id, mime_type, size_bytes, inline_data, blob_id, payload_state, last_error)
SELECT id, event_id, format_id, mime_type, size_bytes, inline_data, blob_id,
    CASE WHEN inline_data IS NOT NULL THEN 'Inline'
         WHEN blob_id IS NOT NULL THEN 'BlobReady'
         ELSE 'Staged' END,
    NULL
FROM clipboard_snapshot_representation;
DROP TABLE clipboard_snapshot_representation;
ALTER TABLE clipboard_snapshot_representation_rebuild RENAME TO clipboard_snapshot_representation;
CREATE INDEX idx_snapshot_event ON clipboard_snapshot_representation (event_id);

CREATE TABLE clipboard_selection (
    entry_id TEXT PRIMARY KEY NOT NULL,
    primary_rep_id TEXT NOT NULL,
    secondary_rep_ids TEXT NOT NULL,
    preview_rep_id TEXT NOT NULL,
    paste_rep_id TEXT NOT NULL,
    policy_version TEXT NOT NULL,
    FOREIGN KEY (entry_id) REFERENCES clipboard_entry (entry_id) ON DELETE CASCADE,
    FOREIGN KEY (primary_rep_id) REFERENCES clipboard_snapshot_representation (id),
    FOREIGN KEY (preview_rep_id) REFERENCES clipboard_snapshot_representation (id),
    FOREIGN KEY (paste_rep_id) REFERENCES clipboard_snapshot_representation (id)
);
INSERT INTO clipboard_selection
    (entry_id, primary_rep_id, secondary_rep_ids, preview_rep_id, paste_rep_id, policy_version)
SELECT entry_id, primary_rep_id, secondary_rep_ids, preview_rep_id, paste_rep_id, policy_version
FROM clipboard_selection_backup;
DROP TABLE clipboard_selection_backup;
)sql";

// The primary key allows one thumbnail per representation. Both ids are plain text without foreign
// keys, so deleting a representation or a blob leaves the row here in place.
constexpr std::string_view kRepresentationThumbnail = R"sql(
CREATE TABLE clipboard_representation_thumbnail (
    representation_id TEXT PRIMARY KEY NOT NULL,
    thumbnail_blob_id TEXT NOT NULL,
    thumbnail_mime_type TEXT NOT NULL,
    original_width INTEGER NOT NULL,
    original_height INTEGER NOT NULL,
    original_size_bytes BIGINT NOT NULL,
    created_at_ms BIGINT
);
)sql";

// This table lasts only until kDropPairedDevice. Before that, two scripts add columns to it and
// kCreateSpaceMember copies its trusted rows.
constexpr std::string_view kCreatePairedDevice = R"sql(
CREATE TABLE paired_device (
    peer_id TEXT PRIMARY KEY NOT NULL,
    pairing_state TEXT NOT NULL,
    identity_fingerprint TEXT NOT NULL,
    paired_at INTEGER NOT NULL,
    last_seen_at INTEGER
);
)sql";

// SQLite needs a non-null default to add a NOT NULL column, so existing rows first get 0 and the
// UPDATE then replaces it with their creation time. An entry created at 5000 gets active time
// 5000; left at 0, old entries would all sort last in the new index.
constexpr std::string_view kAddEntryActiveTime = R"sql(
ALTER TABLE clipboard_entry ADD COLUMN active_time_ms BIGINT NOT NULL DEFAULT 0;
UPDATE clipboard_entry SET active_time_ms = created_at_ms WHERE active_time_ms = 0;
CREATE INDEX idx_entry_active_time ON clipboard_entry (active_time_ms DESC);
)sql";

// The default is what devices paired before this script are called, and kCreateSpaceMember carries
// that name over.
constexpr std::string_view kAddPairedDeviceName = R"sql(
ALTER TABLE paired_device ADD COLUMN device_name TEXT NOT NULL DEFAULT 'Unknown Device';
)sql";

// Blob rows of the old JSON-based format cannot be read by the current store.
constexpr std::string_view kBlobV2BinaryFormat = R"sql(
DELETE FROM blob;
ALTER TABLE blob ADD COLUMN compressed_size BIGINT;
)sql";

// NULL means that no settings were stored; kCreateSpaceMember reads it as everything enabled.
constexpr std::string_view kAddPairedDeviceSyncSettings = R"sql(
ALTER TABLE paired_device ADD COLUMN sync_settings TEXT DEFAULT NULL;
)sql";

// batch_id is optional here. kUpgradeFileTransferTracking later turns it into the required
// entry_id and lets file_size and content_hash be null.
constexpr std::string_view kCreateFileTransfer = R"sql(
CREATE TABLE file_transfer (
    transfer_id TEXT PRIMARY KEY NOT NULL,
    filename TEXT NOT NULL,
    file_size BIGINT NOT NULL,
    content_hash TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    source_device TEXT NOT NULL,
    batch_id TEXT,
    cached_path TEXT,
    created_at_ms BIGINT NOT NULL,
    updated_at_ms BIGINT NOT NULL
);
CREATE INDEX idx_file_transfer_status ON file_transfer (status);
CREATE INDEX idx_file_transfer_batch ON file_transfer (batch_id);
CREATE INDEX idx_file_transfer_created ON file_transfer (created_at_ms);
)sql";

// Rebuilds the table under a temporary name: copy, drop, rename. The drop comes before the rename
// because the name must be free, and it takes the old indexes with it, so their names can be used
// again. entry_id is required, so a transfer with batch_id b1 gets entry_id b1, and one without a
// batch gets its own transfer_id. file_size and content_hash may be null from here on, and
// failure_reason starts as null.
constexpr std::string_view kUpgradeFileTransferTracking = R"sql(
CREATE TABLE file_transfer_new (
    transfer_id TEXT PRIMARY KEY NOT NULL,
    entry_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    file_size BIGINT,
    content_hash TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    source_device TEXT NOT NULL,
    cached_path TEXT,
    failure_reason TEXT,
    created_at_ms BIGINT NOT NULL,
    updated_at_ms BIGINT NOT NULL
);
INSERT INTO file_transfer_new
    (transfer_id, entry_id, filename, file_size, content_hash, status, source_device, cached_path,
     failure_reason, created_at_ms, updated_at_ms)
SELECT transfer_id, COALESCE(batch_id, transfer_id), filename, file_size, content_hash, status,
    source_device, cached_path, NULL, created_at_ms, updated_at_ms
FROM file_transfer;
DROP TABLE file_transfer;
ALTER TABLE file_transfer_new RENAME TO file_transfer;
CREATE INDEX idx_file_transfer_status ON file_transfer (status);
CREATE INDEX idx_file_transfer_entry_id ON file_transfer (entry_id);
CREATE INDEX idx_file_transfer_entry_status ON file_transfer (entry_id, status);
CREATE INDEX idx_file_transfer_created ON file_transfer (created_at_ms);
)sql";

// A posting says that one term occurs in one entry of one profile. The term is stored as a 32-byte
// tag, and a term that does not occur has no row, since term_freq must be above 0. The index by
// entry serves finding all postings of an entry, which the primary key cannot do well because
// term_tag comes before entry_id in it. There are no foreign keys to clipboard_entry, so deleting
// an entry does not remove its rows here. IF NOT EXISTS keeps an existing table as it is, even
// when its columns differ.
constexpr std::string_view kCreateSearchIndex = R"sql(
CREATE TABLE IF NOT EXISTS search_document (
    profile_id TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    active_time_ms BIGINT NOT NULL,
    captured_at_ms BIGINT NOT NULL,
    file_type TEXT NOT NULL,
    file_extensions TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    indexed_at_ms BIGINT NOT NULL,
    index_version TEXT NOT NULL,
    text_preview TEXT,
    PRIMARY KEY (profile_id, entry_id)
);
CREATE TABLE IF NOT EXISTS search_posting (
    profile_id TEXT NOT NULL,
    term_tag BLOB NOT NULL CHECK (length(term_tag) = 32),
    entry_id TEXT NOT NULL,
    field_mask INTEGER NOT NULL,
    term_freq INTEGER NOT NULL CHECK (term_freq > 0),
    PRIMARY KEY (profile_id, term_tag, entry_id)
);
CREATE TABLE IF NOT EXISTS search_index_meta (
    profile_id TEXT PRIMARY KEY,
    index_version TEXT NOT NULL,
    search_blocked BOOLEAN NOT NULL DEFAULT 0,
    last_rebuild_started_at_ms BIGINT,
    last_rebuild_completed_at_ms BIGINT
);
CREATE INDEX IF NOT EXISTS idx_search_document_profile_active_time
    ON search_document (profile_id, active_time_ms DESC);
CREATE INDEX IF NOT EXISTS idx_search_document_profile_file_type
    ON search_document (profile_id, file_type);
CREATE INDEX IF NOT EXISTS idx_search_posting_profile_term ON search_posting (profile_id, term_tag);
CREATE INDEX IF NOT EXISTS idx_search_posting_profile_entry ON search_posting (profile_id, entry_id);
)sql";

// The UNIQUE pair refuses a second event with the same number for one transfer: t1 with sequence 3
// can be stored once, while t2 may have its own 3. AUTOINCREMENT never hands out a deleted row's
// id again, so a higher id means a later insert across all transfers.
constexpr std::string_view kCreateFileTransferEvents = R"sql(
CREATE TABLE file_transfer_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    transfer_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    occurred_at_ms BIGINT NOT NULL,
    UNIQUE (transfer_id, sequence)
);
CREATE INDEX idx_file_transfer_events_transfer_sequence ON file_transfer_events (transfer_id, sequence);
)sql";

// Each switch: a stored false or 0 gives false, anything else (a missing key included) true.
// json() turns the chosen text into a JSON value, so json_object writes a boolean, not the text
// "true". It wraps the CASE rather than each arm so the value never depends on a JSON subtype
// crossing a CASE (SQLite 3.40 keeps it there too; both forms give the same rows).
#define TD_SYNC_FLAG(path) "json(CASE json_extract(sync_settings, '" path "') WHEN 0 THEN 'false' ELSE 'true' END)"
// Macros, because the compiler joins adjacent string literals and the whole script stays one
// constant. Settings that store only image as false give image false and the other five types
// true.
#define TD_CONTENT_TYPES                                                               \
    "json_object('text', " TD_SYNC_FLAG("$.content_types.text") ", "                   \
    "'image', " TD_SYNC_FLAG("$.content_types.image") ", "                             \
    "'link', " TD_SYNC_FLAG("$.content_types.link") ", "                               \
    "'file', " TD_SYNC_FLAG("$.content_types.file") ", "                               \
    "'code_snippet', " TD_SYNC_FLAG("$.content_types.code_snippet") ", "               \
    "'rich_text', " TD_SYNC_FLAG("$.content_types.rich_text") ")"
// For rows without stored settings. It has the same six keys as TD_CONTENT_TYPES, and a type added
// to one has to be added to the other, or members would get preferences of different shapes.
#define TD_ALL_TRUE_TYPES                                                                          \
    "json_object('text', json('true'), 'image', json('true'), 'link', json('true'), 'file', "     \
    "json('true'), 'code_snippet', json('true'), 'rich_text', json('true'))"

// Fills the new table from paired devices in state Trusted; devices in other states are not
// carried over. The old settings had one auto_sync switch and one set of content types, and both
// are copied to the send and the receive side. Settings that hold only auto_sync as false
// therefore give send_enabled and receive_enabled false, with all content types true in both
// directions.
constexpr std::string_view kCreateSpaceMember =
    "CREATE TABLE space_member (\n"
    "    device_id TEXT PRIMARY KEY NOT NULL,\n"
    "    device_name TEXT NOT NULL,\n"
    "    identity_fingerprint TEXT NOT NULL,\n"
    "    joined_at INTEGER NOT NULL,\n"
    "    sync_preferences TEXT NOT NULL\n"
    ");\n"
    "INSERT INTO space_member (device_id, device_name, identity_fingerprint, joined_at, sync_preferences)\n"
    "SELECT peer_id, device_name, identity_fingerprint, paired_at,\n"
    "    CASE WHEN sync_settings IS NULL THEN\n"
    "        json_object('send_enabled', json('true'), 'receive_enabled', json('true'),\n"
    "            'send_content_types', " TD_ALL_TRUE_TYPES ",\n"
    "            'receive_content_types', " TD_ALL_TRUE_TYPES ")\n"
    "    ELSE\n"
    "        json_object('send_enabled', " TD_SYNC_FLAG("$.auto_sync") ",\n"
    "            'receive_enabled', " TD_SYNC_FLAG("$.auto_sync") ",\n"
    "            'send_content_types', " TD_CONTENT_TYPES ",\n"
    "            'receive_content_types', " TD_CONTENT_TYPES ")\n"
    "    END\n"
    "FROM paired_device WHERE pairing_state = 'Trusted';\n";

#undef TD_SYNC_FLAG
#undef TD_CONTENT_TYPES
#undef TD_ALL_TRUE_TYPES

// Starts empty: nothing is copied from paired_device. The primary key is the peer alone, so a peer
// has one row, whatever the local device; the index serves lookups by local device.
constexpr std::string_view kCreateTrustedPeer = R"sql(
CREATE TABLE trusted_peer (
    peer_device_id TEXT PRIMARY KEY NOT NULL,
    local_device_id TEXT NOT NULL,
    peer_fingerprint TEXT NOT NULL,
    trusted_at INTEGER NOT NULL
);
CREATE INDEX idx_trusted_peer_local ON trusted_peer (local_device_id);
)sql";

// Has to come after kCreateSpaceMember, which reads this table. What that script did not copy ends
// here: devices that were not trusted, and last_seen_at for all of them.
constexpr std::string_view kDropPairedDevice = R"sql(
DROP TABLE paired_device;
)sql";

// One row per device, so it holds a single address blob for each; member_source, by contrast,
// keeps a row per device and address.
constexpr std::string_view kCreatePeerAddress = R"sql(
CREATE TABLE peer_address (
    device_id TEXT PRIMARY KEY NOT NULL,
    addr_blob BLOB NOT NULL,
    observed_at INTEGER NOT NULL
);
)sql";

// A plaintext hash leads to one digest. The digest is not unique, so several hashes may lead to
// the same one.
constexpr std::string_view kCreateBlobReference = R"sql(
CREATE TABLE blob_reference (
    plaintext_hash TEXT PRIMARY KEY NOT NULL,
    digest TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
)sql";

// One ciphertext per representation of an event. Without foreign keys, the rows stay when the
// event or the representation is deleted.
constexpr std::string_view kCreateClipboardMigrationBackup = R"sql(
CREATE TABLE clipboard_migration_backup (
    event_id TEXT NOT NULL,
    representation_id TEXT NOT NULL,
    migration_ciphertext BLOB NOT NULL,
    PRIMARY KEY (event_id, representation_id)
);
)sql";

// Searches read the ranking and filter columns of many documents: this index holds all of them,
// so lookups of candidates by entry never touch the table's rows, which carry the sealed previews.
constexpr std::string_view kAddSearchDocumentKeyIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_search_document_profile_entry_keys
    ON search_document (profile_id, entry_id, active_time_ms, captured_at_ms, file_type, file_extensions);
)sql";

// The same columns in rank order: a page is read without sorting, a time window as a range.
constexpr std::string_view kAddSearchDocumentRankIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_search_document_profile_rank
    ON search_document (profile_id, active_time_ms DESC, captured_at_ms DESC, file_type, file_extensions);
)sql";

// The primary key's index (profile_id, term_tag, entry_id) already serves every read by term: this
// one only cost a third B-tree write per posting.
constexpr std::string_view kDropRedundantPostingTermIndex = R"sql(
DROP INDEX IF EXISTS idx_search_posting_profile_term;
)sql";

// How far the start-up walk for entries missing from the search index got, as a clipboard_entry
// row id. A row id freed by deleting the last entries goes to the next entry stored: the cursor
// is kept at or below the last row, so every entry stored later lies beyond it.
constexpr std::string_view kAddSearchCatchUpCursor = R"sql(
ALTER TABLE search_index_meta ADD COLUMN caught_up_entry_rowid BIGINT;
CREATE TRIGGER search_catch_up_cursor_after_entry_delete AFTER DELETE ON clipboard_entry
BEGIN
    UPDATE search_index_meta SET caught_up_entry_rowid = (SELECT ifnull(max(rowid), 0) FROM clipboard_entry)
    WHERE caught_up_entry_rowid > (SELECT ifnull(max(rowid), 0) FROM clipboard_entry);
END;
)sql";

// Where each member's connections last came from (their source address, not where the member is
// dialled): the endpoint knows them from its first connection after a start, so strangers at a
// member's address cannot keep it out then either.
constexpr std::string_view kCreateMemberSource = R"sql(
CREATE TABLE member_source (
    device_id TEXT NOT NULL,
    address TEXT NOT NULL,
    seen_at INTEGER NOT NULL,
    PRIMARY KEY (device_id, address)
);
)sql";

// The part of a name before its first underscore becomes the key, so it must differ between
// entries: a second script with the same key would fail when its row is inserted. A new entry also
// needs the array size raised. The key decides when a script runs, not its place in this list, so
// a script that builds on another needs a greater key.
constexpr std::array<SchemaMigration, 24> kMigrations{{
    {"2026-01-04-095123_create_device", kCreateDevice},
    {"2026-01-09-141527_clipboard_core", kClipboardCore},
    {"2026-01-18-000001_add_payload_state", kAddPayloadState},
    {"2026-01-21-000001_clipboard_representation_thumbnail", kRepresentationThumbnail},
    {"2026-01-24-000000_create_paired_device", kCreatePairedDevice},
    {"2026-02-02-000001_add_entry_active_time", kAddEntryActiveTime},
    {"2026-02-03-000001_add_paired_device_name", kAddPairedDeviceName},
    {"2026-03-04-000001_blob_v2_binary_format", kBlobV2BinaryFormat},
    {"2026-03-11-000001_add_paired_device_sync_settings", kAddPairedDeviceSyncSettings},
    {"2026-03-13-000001_create_file_transfer", kCreateFileTransfer},
    {"2026-03-15-000002_upgrade_file_transfer_tracking", kUpgradeFileTransferTracking},
    {"2026-04-11-000001_create_search_index", kCreateSearchIndex},
    {"2026-04-17-000001_create_file_transfer_events", kCreateFileTransferEvents},
    {"2026-04-18-000001_create_space_member", kCreateSpaceMember},
    {"2026-04-19-000001_create_trusted_peer", kCreateTrustedPeer},
    {"2026-04-20-000001_drop_paired_device", kDropPairedDevice},
    {"2026-04-20-000002_create_peer_address", kCreatePeerAddress},
    {"2026-04-24-000001_create_blob_reference", kCreateBlobReference},
    {"2026-04-27-000001_create_clipboard_migration_backup", kCreateClipboardMigrationBackup},
    {"2026-12-14-000001_add_search_document_key_index", kAddSearchDocumentKeyIndex},
    {"2026-12-14-000002_add_search_document_rank_index", kAddSearchDocumentRankIndex},
    {"2026-12-14-000003_drop_redundant_posting_term_index", kDropRedundantPostingTermIndex},
    {"2026-12-15-000001_add_search_catch_up_cursor", kAddSearchCatchUpCursor},
    {"2026-12-17-000001_create_member_source", kCreateMemberSource},
}};

// The keys already recorded in this database. The table is created when missing, so a new database
// gives an empty set and every script counts as pending.
std::expected<std::set<std::string>, std::string> applied_keys(sql::Connection& conn) {
    auto create = conn.execute_batch(fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (version VARCHAR(50) PRIMARY KEY NOT NULL, "
        "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
        kMigrationsTable));
    if (!create) return std::unexpected(create.error().message);
    auto stmt = conn.prepare(fmt::format("SELECT version FROM {} ORDER BY version DESC", kMigrationsTable));
    if (!stmt) return std::unexpected(stmt.error().message);
    std::set<std::string> keys;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().message);
        // No further row: the set is complete.
        if (!*row) break;
        auto key = stmt->get_text(0);
        if (!key) return std::unexpected(key.error().message);
        keys.insert(std::move(*key));
    }
    return keys;
}

// One migration in its own transaction; the error is the database's message (or the wrapped
// script failure), and the transaction is rolled back on any failure.
std::expected<void, std::string> apply_one(sql::Connection& conn, const SchemaMigration& m,
                                           const std::string& key) {
    // No path below rolls back by hand: leaving the function before the commit ends the
    // transaction and undoes the script. Scripts must not begin or commit a transaction of their
    // own.
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error().message);
    if (auto r = conn.execute_batch(m.up); !r) {
        return std::unexpected(fmt::format("Failed to run {} with: {}", key, r.error().message));
    }
    {
        // Recorded in the same transaction, so a script and its key are stored together or not at
        // all. If they were separate, a crash in between would run the script again on tables it
        // had already changed. The scope destroys the prepared statement before the commit.
        auto insert = conn.prepare(fmt::format("INSERT INTO {} (version) VALUES (?)", kMigrationsTable));
        if (!insert) return std::unexpected(insert.error().message);
        if (auto r = insert->bind(1, key); !r) return std::unexpected(r.error().message);
        if (auto r = insert->execute(); !r) return std::unexpected(r.error().message);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error().message);
    return {};
}

}  // namespace

// All scripts in the order they are listed, whether applied or not. The span views a constant with
// static lifetime, so it stays valid.
std::span<const SchemaMigration> embedded_migrations() { return kMigrations; }

// The part before the first underscore without its dashes: 1-2-3_add_x gives 123. A name without
// an underscore is used whole, since find then returns npos and substr takes everything.
std::string version_key(std::string_view name) {
    std::string key;
    for (char c : name.substr(0, name.find('_'))) {
        if (c != '-') key.push_back(c);
    }
    return key;
}

// Returns the keys applied by this call in the order they ran, which is an empty list when the
// database is up to date. On failure only the error comes back, but scripts that finished earlier
// in the call stay committed, and the next call starts with the one that failed.
std::expected<std::vector<std::string>, std::string> run_pending_migrations(
    sql::Connection& conn, std::optional<std::string_view> up_to) {
    auto applied = applied_keys(conn);
    if (!applied) return std::unexpected(applied.error());

    std::vector<std::pair<std::string, const SchemaMigration*>> pending;
    for (const auto& m : kMigrations) {
        std::string key = version_key(m.name);
        // up_to is inclusive and has to be in version_key's form, without dashes. Of the keys 100,
        // 200 and 300, an up_to of 200 leaves out only 300. Keys are compared as text, which
        // matches their numeric order only while they have the same length: 1000 would come before
        // 200.
        if (up_to && key > *up_to) continue;
        // Each key is looked up by itself, not compared with the newest one recorded. A script
        // added later with an older key still runs, on a database that already has the newer ones.
        // The stored pointers stay valid because kMigrations is static.
        if (!applied->contains(key)) pending.emplace_back(std::move(key), &m);
    }
    // Sorted by key, so the result does not depend on the order of the array.
    std::sort(pending.begin(), pending.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::string> done;
    for (const auto& [key, m] : pending) {
        // Stops at the first failure, since later scripts may need what this one was to create.
        if (auto r = apply_one(conn, *m, key); !r) return std::unexpected(r.error());
        done.push_back(key);
    }
    return done;
}

// Marks representations that claim a ready blob but have no blob id as Lost, with an error text.
// Such rows come about when a blob row is deleted: ON DELETE SET NULL clears blob_id and leaves
// payload_state as it was, which is also what the DELETE in kBlobV2BinaryFormat leads to when
// foreign keys are enforced. It needs the columns from kAddPayloadState, so migrations have to run
// first. Running it again is harmless: repaired rows no longer match, and the result is then 0.
sql::Result<std::int64_t> repair_legacy_blob_ready(sql::Connection& conn) {
    // Read first: an up-to-date database needs no write lock to start, even while another
    // connection holds it.
    {
        // One matching row is enough to know that there is work. The scope ends this statement
        // before the UPDATE: in WAL mode, a write that starts from a read still open fails if
        // another connection has written since.
        auto probe = conn.prepare(
            "SELECT 1 FROM clipboard_snapshot_representation WHERE payload_state = 'BlobReady' AND blob_id IS NULL "
            "LIMIT 1");
        if (!probe) return std::unexpected(probe.error());
        auto row = probe->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return 0;
    }
    // Repeats the probe's condition, so the UPDATE itself decides which rows change, even if
    // another connection altered some in between.
    auto stmt = conn.prepare(
        "UPDATE clipboard_snapshot_representation SET payload_state = 'Lost', last_error = ? "
        "WHERE payload_state = 'BlobReady' AND blob_id IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind(1, kLegacyBlobDroppedError); !r) return std::unexpected(r.error());
    return stmt->execute();
}

}  // namespace td_infra::db
