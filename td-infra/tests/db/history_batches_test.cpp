// The whole-page reader and the many-entry delete on a real database behind the decrypting
// decorators: pages equal to those read entry by entry through the single-row ports, a clear in
// batches with its fall-back to single deletes, and a clear killed half-way that leaves whole
// entries only. The killed clear is this test binary run again with TD_CLEAR_CHILD_DB set.
#include "td_infra/db/repositories/clipboard_history_batch_repo.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db_test_support.hpp"
#include "td_application/usecases/clipboard_history/clear_history.hpp"
#include "td_core/associated_data.hpp"
#include "td_application/usecases/clipboard_history/list_entry_projections.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/decrypting_history_batch_repo.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_test/child_process.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace db_history_batches_test {

namespace {

namespace fs = std::filesystem;
namespace sec = td_infra::security;
namespace uc = td_application::usecases::clipboard_history;
namespace dbt = td_infra::db::testing;
using namespace td_infra::db;
using namespace td_infra::db::repositories;
using td_infra::db::testing::block_on;
using td_infra::db::testing::exec;
using td_infra::db::testing::scalar;

// All 32 bytes take the one value, so equal arguments give equal keys and key_of(9) cannot open
// what key_of(1) sealed. The killed child builds its own Stack and so works under the same key as
// its parent.
td_core::MasterKey key_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> a;
    a.fill(v);
    return td_core::MasterKey(a);
}

// One entry as plain rows: entry `id`, event "ev-{id}", one representation "r-{id}"; inline text
// and title stored sealed as the daemon stores them.
struct Spec {
    // The other ids come from this one: "links" gets event "ev-links" and representation
    // "r-links", and tests that edit rows by SQL rely on that pattern.
    std::string id;
    std::optional<std::string> mime = "text/plain";
    // Left unset, inline_data is stored as NULL, which is what the Staged, Processing and
    // BlobReady rows need.
    std::optional<std::string> text;
    std::string state = "Inline";
    std::optional<std::string> blob;
    std::optional<std::string> title;
    // Written both as the representation's size_bytes and the entry's total_size. It is not
    // derived from the text, so an entry made without a size counts 5 bytes whatever it holds.
    std::int64_t size = 5;
};

// The daemon's storage stack over one database.
struct Stack {
    // The body runs after the member initialisers, so the cipher has already taken the session
    // when the key is set. This works only while the adapter sees a key that is installed later.
    explicit Stack(DbPool pool) : pool(std::move(pool)) { session.set_master_key(key_of(1)); }
    // Declaration order matters here: the pool and the session come first, then the cipher, then
    // the repositories built from them. In the initialisers below, the name pool means this member
    // and not the constructor's moved-from parameter.
    DbPool pool;
    sec::session::EncryptionSession session;
    std::shared_ptr<sec::blob_cipher_adapter::BlobCipherAdapter> cipher =
        std::make_shared<sec::blob_cipher_adapter::BlobCipherAdapter>(session);
    // The decorators share one cipher, and seal() uses it too, so rows written by plain SQL in
    // add() open through these ports.
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries =
        std::make_shared<sec::encrypting_entry_repository::EncryptingEntryRepository>(
            std::make_shared<SqliteClipboardEntryRepository>(pool), cipher);
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> reps =
        std::make_shared<sec::decrypting_representation_repo::DecryptingRepresentationRepository>(
            std::make_shared<SqliteRepresentationRepository>(pool), cipher);
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> events =
        std::make_shared<sec::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter>(
            std::make_shared<SqliteClipboardEventRepository>(pool), cipher);
    std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> batches =
        std::make_shared<sec::decrypting_history_batch_repo::DecryptingHistoryBatchRepository>(
            std::make_shared<SqliteClipboardHistoryBatchRepository>(pool), cipher);

    // With a null batch port the use case has to go through the single-row ports. Both variants
    // share the same entry and representation objects, so a difference between their results comes
    // from the way of reading and not from the data.
    uc::ListEntryProjectionsUseCase list(bool one_round) const {
        return uc::ListEntryProjectionsUseCase(entries, std::make_shared<SqliteClipboardSelectionRepository>(pool), reps,
                                               std::make_shared<SqliteThumbnailRepository>(pool),
                                               std::make_shared<SqliteFileTransferRepository>(pool),
                                               one_round ? batches : nullptr);
    }
    // The staged payload port and the file cache directory keep their defaults here; a test that
    // needs them sets them on the returned value. The batch port is assigned by name because the
    // braces fill just the leading members.
    uc::HistoryDeleteParts delete_parts() const {
        uc::HistoryDeleteParts parts{std::nullopt, entries, std::make_shared<SqliteClipboardSelectionRepository>(pool),
                                     events, reps};
        parts.batches = batches;
        return parts;
    }

    // Encrypts under the stack's own key, or under `other` when one is given, and returns the
    // bytes as a string. The associated data has to be the same as the reading side builds for
    // that row, otherwise the value does not open.
    std::string seal(std::string_view aad, std::string_view plain, const td_core::MasterKey* other = nullptr) const {
        auto sealing = cipher;
        if (other) {
            sec::session::EncryptionSession elsewhere;
            elsewhere.set_master_key(*other);
            sealing = std::make_shared<sec::blob_cipher_adapter::BlobCipherAdapter>(elsewhere);
        }
        auto sealed = sealing->encrypt_now(tdlib::crypto::as_bytes(plain), tdlib::crypto::as_bytes(aad)).value();
        return {sealed.begin(), sealed.end()};
    }

    // Adds the entries in one transaction, each newer than the one before.
    void add(const std::vector<Spec>& specs, const td_core::MasterKey* other_key = nullptr) {
        auto conn = pool.get().value();
        exec(*conn, "BEGIN");
        for (const auto& s : specs) {
            // The counter goes on over several add() calls, so a later call gives newer entries.
            // After 600 fills with times 1 to 600, the next entry gets 601 and comes before them
            // in a newest-first page.
            const std::int64_t active = ++clock;
            auto ev = conn->prepare("INSERT INTO clipboard_event VALUES (?, ?, 'dev', ?)").value();
            // An ASSERT_ macro returns from the function it stands in, which is why add() returns
            // void. A failure here ends add() but not the calling test.
            ASSERT_TRUE(ev.bind_all("ev-" + s.id, active, "blake3v1:" + s.id).has_value());
            ASSERT_TRUE(ev.execute().has_value());
            std::optional<tdlib::sqlite::Bytes> data;
            if (s.text) {
                // The payload is bound to both its event id and its representation id, so the
                // ciphertext cannot be moved to another row and still open.
                const auto aad = td_core::representation_inline_aad(td_core::EventId("ev-" + s.id),
                                                                    td_core::RepresentationId("r-" + s.id));
                const auto sealed = seal(aad, *s.text, other_key);
                data.emplace(sealed.begin(), sealed.end());
            }
            auto rep = conn->prepare("INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, mime_type, "
                                     "size_bytes, inline_data, blob_id, payload_state) VALUES (?, ?, 'f', ?, ?, ?, ?, ?)")
                           .value();
            // The values follow the column list, with format_id fixed to 'f' in the statement.
            // Size and state go in as the Spec gives them, so a row may hold a state that its
            // payload does not match, as "badstate" does.
            ASSERT_TRUE(rep.bind_all("r-" + s.id, "ev-" + s.id, s.mime, s.size, data, s.blob, s.state).has_value());
            ASSERT_TRUE(rep.execute().has_value()) << s.id;
            std::optional<std::string> title;
            // Titles are sealed under the stack's key even when other_key is given; that key
            // affects inline text alone.
            if (s.title) title = seal(sec::encrypting_entry_repository::title_aad(td_core::EntryId(s.id)), *s.title);
            auto en = conn->prepare("INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, title, total_size, "
                                    "active_time_ms) VALUES (?, ?, ?, ?, ?, ?)")
                          .value();
            // Creation time is the active time plus 1000, so the two columns differ in each row
            // while sorting by either gives the same order.
            ASSERT_TRUE(en.bind_all(s.id, "ev-" + s.id, 1000 + active, title, s.size, active).has_value());
            ASSERT_TRUE(en.execute().has_value());
            // The one representation serves as primary, preview and paste choice, with no
            // secondary ones and policy 'v1'. Tests that need a faulty selection change this row
            // afterwards.
            auto sel = conn->prepare("INSERT INTO clipboard_selection VALUES (?, ?, '', ?, ?, 'v1')").value();
            ASSERT_TRUE(sel.bind_all(s.id, "r-" + s.id, "r-" + s.id, "r-" + s.id).has_value());
            ASSERT_TRUE(sel.execute().has_value());
        }
        exec(*conn, "COMMIT");
    }
    void add_texts(int count, const std::string& prefix) {
        std::vector<Spec> specs;
        // The ids run from prefix0 to prefix(count-1) with the highest number newest: 600 entries
        // under "fill-" end with "fill-599". They go into a single add() and so into one
        // transaction.
        for (int i = 0; i < count; ++i) specs.push_back({.id = prefix + std::to_string(i), .text = "text " + std::to_string(i)});
        add(specs);
    }
    std::int64_t clock = 0;
};

class HistoryBatches : public dbt::MigratedDb {
protected:
    // This initialiser runs right after the base class constructor, so the pool must exist by
    // then; setting it up in SetUp() would be too late. The stack works on its own copy of the
    // pool object.
    Stack stack{*pool};
};

// Stores 614 entries, of which five cannot be listed, and reads the same windows through both
// variants of the use case. Equality alone would pass if both were wrong in the same way, so one
// page is also checked against literal values.
TEST_F(HistoryBatches, PagesEqualThoseReadEntryByEntry) {
    const fs::path file = dir / "report.txt";
    // The five bytes written here are the file size expected for the first line of the "files"
    // entry below.
    std::ofstream(file) << "12345";
    // More entries than one IN list takes, then one of every kind of row, newest last.
    stack.add_texts(600, "fill-");
    exec(*conn(), "INSERT INTO blob (blob_id, storage_path, storage_backend, size_bytes, content_hash, created_at_ms) "
                  "VALUES ('b1', '/p', 'local_fs', 4096, 'blake3v1:b1', 1)");
    // These 13 entries take the times 601 to 613. Noselection, otherevent, badpolicy and badstate
    // must be left out of a page; a missing MIME type, a missing title or text that is not UTF-8
    // must not remove an entry.
    stack.add({
        {.id = "links", .text = "https://a.example/one\nhttps://b.example/two"},
        {.id = "files", .mime = "text/uri-list", .text = "file://" + file.string() + "\r\nhttps://w.example/p\nfile:///no/such\n"},
        {.id = "image", .mime = "image/png", .state = "BlobReady", .blob = "b1", .size = 4096},
        {.id = "image2", .mime = "IMAGE/PNG", .state = "Processing", .size = 10},
        {.id = "staged", .state = "Staged", .title = "  A title ", .size = 20000},
        {.id = "untitled", .state = "Staged", .size = 20000},
        {.id = "nomime", .mime = std::nullopt, .text = "x"},
        {.id = "transfers", .text = "files coming"},
        {.id = "noselection", .text = "lost"},
        {.id = "otherevent", .text = "moved"},
        {.id = "badpolicy", .text = "v2"},
        {.id = "badstate", .text = "x", .state = "Failed"},
        {.id = "invalid-utf8", .mime = "text/uri-list", .text = "\xff"},
    });
    const auto other_key = key_of(9);
    // Added last, so the newest entry of all is one whose text does not open. The reader has to
    // pass over it at the very start of a page instead of failing the whole page.
    stack.add({{.id = "foreign", .text = "sealed elsewhere"}}, &other_key);
    {
        auto c = conn();
        // add() writes matching selections, so the faults are made by SQL afterwards. The preview
        // of "otherevent" now names a representation that exists but belongs to the event of
        // "links". The transfers are inserted as t2, t1, t3 with equal times, so time alone cannot
        // decide their order.
        exec(*c, R"sql(
            INSERT INTO clipboard_representation_thumbnail VALUES ('r-image', 'tb', 'image/webp', 640, 480, 4096, 1);
            INSERT INTO file_transfer (transfer_id, entry_id, filename, status, source_device, failure_reason,
                                       created_at_ms, updated_at_ms) VALUES
                ('t2', 'transfers', 'b', 'failed', 'peer', 'peer gone', 1, 1),
                ('t1', 'transfers', 'a', 'completed', 'peer', NULL, 1, 1),
                ('t3', 'transfers', 'c', 'pending', 'peer', NULL, 1, 1),
                ('t4', 'links', 'd', 'completed', 'peer', NULL, 1, 1);
            DELETE FROM clipboard_selection WHERE entry_id = 'noselection';
            UPDATE clipboard_selection SET preview_rep_id = 'r-links' WHERE entry_id = 'otherevent';
            UPDATE clipboard_selection SET policy_version = 'v2' WHERE entry_id = 'badpolicy';
        )sql");
    }
    auto one_round = stack.list(true);
    auto entry_by_entry = stack.list(false);
    struct Case {
        std::uint64_t limit, offset;
    };
    // A limit of 1000 is more than the 614 rows, and offset 700 lies behind the last one. Both
    // readers must answer such a window with success, since the assertion below rejects an error
    // from either.
    for (const auto& c : std::vector<Case>{{1000, 0}, {50, 0}, {5, 3}, {1, 8}, {600, 14}, {10, 610}, {10, 700}}) {
        SCOPED_TRACE(::testing::Message() << c.limit << " at " << c.offset);
        auto expected = block_on(entry_by_entry.execute(c.limit, c.offset));
        auto got = block_on(one_round.execute(c.limit, c.offset));
        ASSERT_TRUE(expected && got);
        EXPECT_EQ(*got, *expected);
    }

    // The page holds every kind of row, the faulty entries left out and the page filled past them.
    auto page = block_on(one_round.execute(16, 0)).value();
    std::vector<std::string> ids;
    for (const auto& row : page) ids.push_back(row.id);
    // Nine of the 14 special entries can be listed, so a limit of 16 leaves room for seven fills,
    // "fill-599" down to "fill-593". A page that counted the faulty entries towards its limit
    // would come out shorter.
    EXPECT_EQ(ids, (std::vector<std::string>{"invalid-utf8", "transfers", "nomime", "untitled", "staged", "image2", "image",
                                             "files", "links", "fill-599", "fill-598", "fill-597", "fill-596",
                                             "fill-595", "fill-594", "fill-593"}));
    // One failed transfer decides the status of the entry although others are completed or
    // pending, and its reason is passed on with it.
    EXPECT_EQ(page[1].file_transfer_status, "failed");
    EXPECT_EQ(page[1].file_transfer_reason, "peer gone");
    EXPECT_EQ(page[1].file_transfers, (std::vector<std::string>{"t2", "t1", "t3"}));
    // The preview of a staged entry without text comes from its title, with the surrounding blanks
    // removed.
    EXPECT_EQ(page[4].preview, "A title");
    // The address is built from the representation id and not from the entry id.
    EXPECT_EQ(page[6].thumbnail_url, "/clipboard/thumbnails/r-image");
    EXPECT_EQ(page[6].image_width, 640u);
    // Each line of the URI list gets one size: 5 for the real file, -1 for the web address and -1
    // for the path that does not exist. The closing newline adds no fourth item.
    EXPECT_EQ(page[7].file_sizes, (std::vector<std::int64_t>{5, -1, -1}));
    EXPECT_EQ(page[7].link_urls, (std::vector<std::string>{"https://w.example/p"}));
    EXPECT_EQ(page[8].file_transfer_status, "completed");

    EXPECT_EQ(block_on(one_round.execute(1001, 0)).error().to_string(),
              "Invalid limit: Must be at most 1000, got 1001");
}

// Checks that totals() gives the same count and byte sum in both variants. The store holds nine
// entries, two of which cannot be listed; their sizes 11 and 13 would show up in the sum if they
// were counted.
TEST_F(HistoryBatches, PageTotalsCountInStorageWhatAPageLists) {
    stack.add_texts(5, "old-");
    stack.add({{.id = "big", .text = "b", .size = 700},
               {.id = "noselection", .text = "x", .size = 11},
               {.id = "otherevent", .text = "y", .size = 13},
               {.id = "newest", .text = "n", .size = 3}});
    exec(*conn(), R"sql(
        DELETE FROM clipboard_selection WHERE entry_id = 'noselection';
        UPDATE clipboard_selection SET preview_rep_id = 'r-big' WHERE entry_id = 'otherevent';
    )sql");
    auto one_round = stack.list(true);
    auto entry_by_entry = stack.list(false);
    // The limits 1 to 6 cut inside the nine rows, near the two faulty ones; 1000 takes in
    // everything.
    for (std::uint64_t limit : {1, 2, 4, 6, 1000}) {
        SCOPED_TRACE(limit);
        auto expected = block_on(entry_by_entry.totals(limit));
        auto got = block_on(one_round.totals(limit));
        ASSERT_TRUE(expected && got);
        EXPECT_EQ(*got, *expected);
    }
    // Five old entries of 5 bytes, one of 700 and one of 3 make 7 entries and 728 bytes.
    EXPECT_EQ(block_on(one_round.totals(1000)).value(), (td_core::ports::HistoryTotals{7, 5 * 5 + 700 + 3}));
    EXPECT_EQ(block_on(one_round.totals(1001)).error().to_string(), "Invalid limit: Must be at most 1000, got 1001");
    // Zero is an error of the same kind of check as 1001 and not an empty total.
    EXPECT_EQ(block_on(one_round.totals(0)).error().kind, uc::ListEntryProjectionsError::Kind::InvalidLimit);
}

// Notes the ids in the order of the calls and reports success each time, so discarding never adds
// to the failed entries of a clear.
struct RecordingStaged final : td_core::ports::StagedPayloadPort {
    std::vector<std::string> discarded;
    td_core::ports::Task<void> discard(const td_core::RepresentationId& id) override {
        discarded.push_back(id.str());
        co_return std::expected<void, tdlib::error::Error>{};
    }
};

// Clears 1202 entries, one of which cannot be deleted. The entries that share a batch with it must
// still go, and the files and staged payloads outside the database must be cleaned up too.
TEST_F(HistoryBatches, ClearDeletesInBatchesAndAFailedBatchEntryByEntry) {
    const fs::path cache = dir / "file-cache";
    fs::create_directories(cache / "sub");
    std::ofstream(cache / "sub" / "copied.txt") << "x";
    stack.add_texts(700, "fill-");
    // "files" points at the copy inside the cache directory, and "staged" is the one entry whose
    // payload is still staged, so exactly one discard is expected.
    stack.add({{.id = "files", .mime = "text/uri-list", .text = "file://" + (cache / "sub" / "copied.txt").string()},
               {.id = "staged", .state = "Staged", .size = 1 << 20}});
    stack.add_texts(500, "more-");
    // One entry the database refuses to give up: its batch falls back to single deletes.
    exec(*conn(), "CREATE TRIGGER keep_one BEFORE DELETE ON clipboard_entry WHEN old.entry_id = 'fill-300' "
                  "BEGIN SELECT RAISE(ABORT, 'locked'); END");

    // The parts are changed before the use case is built from them, so it gets the cache directory
    // and the recording port.
    auto parts = stack.delete_parts();
    parts.file_cache_dir = cache;
    auto staged = std::make_shared<RecordingStaged>();
    parts.staged_payloads = staged;
    auto result = block_on(uc::ClearHistoryUseCase(parts).execute());
    ASSERT_TRUE(result) << result.error().to_string();
    // 700 + 2 + 500 entries minus the refused one.
    EXPECT_EQ(result->deleted_count, 1201u);
    // The trigger's own message 'locked' reaches the caller behind the use case's prefix, and the
    // entry is reported once although both the batch and the single delete ran into it.
    EXPECT_EQ(result->failed_entries,
              (std::vector<uc::ClearHistoryFailedEntry>{{"fill-300", "Failed to delete entry: locked"}}));

    auto c = conn();
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM clipboard_entry"), 1);
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM clipboard_event"), 1);
    // The refused entry keeps its event and its representation, since the delete stopped at the
    // entry row.
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM clipboard_snapshot_representation WHERE event_id = 'ev-fill-300'"), 1);
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM clipboard_selection"), 0);  // went first, as a single delete does
    // The folder that held the copied file goes, but the cache directory itself has to stay.
    EXPECT_FALSE(fs::exists(cache / "sub"));
    EXPECT_TRUE(fs::exists(cache));
    EXPECT_EQ(staged->discarded, (std::vector<std::string>{"r-staged"}));
}

// A batch names only what it removed: an entry a single delete took since its targets were read
// is not among them, and the single delete counts it (once).
TEST_F(HistoryBatches, ABatchDeleteReturnsOnlyTheEntriesItRemoved) {
    stack.add_texts(3, "e-");
    std::vector<td_core::EntryId> ids{td_core::EntryId("e-0"), td_core::EntryId("e-1"), td_core::EntryId("e-2")};
    // The targets are read before "e-1" is deleted, so the key list passed to the batch below is
    // out of date on purpose.
    auto targets = block_on(stack.batches->get_delete_targets(ids)).value();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(block_on(stack.entries->delete_entry(td_core::EntryId("e-1"))).value(), 1u);
    std::vector<td_core::ports::HistoryEntryKey> keys;
    for (const auto& t : targets) keys.push_back(t.key);
    // Three keys go in and two ids come out. The key without a row is no error and does not stop
    // the others.
    EXPECT_EQ(block_on(stack.batches->delete_entries(keys)).value(),
              (std::vector<td_core::EntryId>{td_core::EntryId("e-0"), td_core::EntryId("e-2")}));
    // Deleting an entry that is gone gives zero and not an error, so adding up both results counts
    // "e-1" once.
    EXPECT_EQ(block_on(stack.entries->delete_entry(td_core::EntryId("e-1"))).value(), 0u);
    EXPECT_EQ(scalar(*conn(), "SELECT count(*) FROM clipboard_entry"), 0);
    EXPECT_EQ(scalar(*conn(), "SELECT count(*) FROM clipboard_event"), 0);
}

// The killed clear: runs until it is killed.
const bool clear_child_ran = [] {
    const char* path = std::getenv("TD_CLEAR_CHILD_DB");
    if (!path) return false;
    Stack stack(init_db_pool(path).value());
    auto cleared = block_on(uc::ClearHistoryUseCase(stack.delete_parts()).execute());
    // Ends the process at once, without static destructors and without going on to the tests. Code
    // 3 marks a clear that returned an error.
    std::_Exit(cleared ? 0 : 3);
}();

TEST_F(HistoryBatches, ClearKilledHalfWayLeavesWholeEntries) {
    // Reads the flag and makes sure that this process is the parent and not a child started with
    // the variable set.
    ASSERT_FALSE(clear_child_ran);
    constexpr int kEntries = 6000;
    // The link leads to the running test binary, which is then started again as the child; this
    // needs Linux's /proc.
    const auto self = fs::read_symlink("/proc/self/exe");
    const std::string db_path = (dir / "tandrel.db").string();
    // The kill comes at 4500 and then at 2000 entries left of 6000, once early and once late in
    // the clear.
    for (const int kill_below : {kEntries * 3 / 4, kEntries / 3}) {
        SCOPED_TRACE(kill_below);
        // The threshold is part of the prefix, so the ids of the two rounds differ.
        stack.add_texts(kEntries, "k" + std::to_string(kill_below) + "-");
        auto watch = dbt::open_plain(db_path);
        td_test::ChildOptions o;
        o.argv = {self.string(), "--gtest_filter=None"};
        o.env["TD_CLEAR_CHILD_DB"] = db_path;
        td_test::Child child(o);
        // Kill it once that many entries are gone, in the middle of whatever it does then.
        while (child.running() && scalar(watch, "SELECT count(*) FROM clipboard_entry") > kill_below) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // SIGKILL cannot be caught, so the child gets no chance to roll back or close the
        // database. What is left must be sound through SQLite's own recovery.
        child.signal(SIGKILL);
        auto ended = child.wait();
        // A child that finished or failed by itself would make the checks below meaningless, so
        // the test stops here and shows its error output.
        ASSERT_EQ(ended.signal, SIGKILL) << "the clear ended before it was killed: " << ended.err;

        auto c = dbt::open_plain(db_path);
        EXPECT_EQ(dbt::text(c, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
        const auto left = scalar(c, "SELECT count(*) FROM clipboard_entry");
        // Something must remain, or the kill came too late to prove anything. The upper bound
        // holds because the count can only fall after the loop has seen it at or below the
        // threshold.
        EXPECT_GT(left, 0);
        EXPECT_LE(left, kill_below);
        // Every entry left is whole; nothing is left of the others.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM clipboard_entry e JOIN clipboard_selection s USING (entry_id) "
                            "JOIN clipboard_event v ON v.event_id = e.event_id "
                            "JOIN clipboard_snapshot_representation r ON r.event_id = e.event_id AND r.id = s.preview_rep_id"),
                  left);
        // The join finds entries with parts missing, while these three counts find parts without
        // an entry: a surplus row in any table would exceed `left`.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM clipboard_selection"), left);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM clipboard_event"), left);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM clipboard_snapshot_representation"), left);
        // Rows that refer to others go before the rows they refer to, with events last. The second
        // round then starts from empty tables.
        exec(c, "DELETE FROM clipboard_selection; DELETE FROM clipboard_entry; "
                "DELETE FROM clipboard_snapshot_representation; DELETE FROM clipboard_event");
    }
}

}  // namespace

}  // namespace db_history_batches_test
