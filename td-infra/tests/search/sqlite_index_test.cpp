/*
 * Tests a SQLite-backed search index on a migrated database file: live writes, full rebuilds and
 * the SQL behind them. A rebuild creates staging tables, runs a collector that lists the entries,
 * stages them while sending progress over a channel, then replaces the profile's live rows in one
 * transaction. Live changes made meanwhile go to the live tables and are mirrored into staging.
 * The fixture's indexes share one pool, cipher and clock, and many checks read the tables directly
 * instead of asking the index. RunningRebuild keeps a rebuild going on a second thread so that
 * changes land at known points in it.
 */
#include "td_infra/search/sqlite_index.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/db_test_support.hpp"
#include "db/search_sql.hpp"
#include "td_core/associated_data.hpp"
#include "td_core/security/key_records_json.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_test/child_process.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace search_sqlite_index_test {

namespace {

using namespace td_infra::search::sqlite_index;
using td_core::EntryId;
using td_core::EventId;
using td_core::RebuildProgress;
using td_core::RebuildStage;
using td_core::SearchDocument;
using td_core::SearchEntry;
using td_core::SearchFileType;
using td_core::SearchPosting;
using td_infra::db::testing::block_on;
using td_infra::db::testing::exec;
using td_infra::db::testing::scalar;
using td_infra::db::testing::text;
namespace mpsc = tdlib::async::mpsc;

// The staging names the index uses for the profile "default". Tests write to these tables and put
// triggers on them directly, so both constants must match what RebuildState::for_profile gives for
// that profile.
constexpr const char* kDocTable = "tmp_search_document_rebuild_64656661756c74";
constexpr const char* kPostingTable = "tmp_search_posting_rebuild_64656661756c74";

// Only the first two bytes vary and the rest stay zero, so a test can tell which version of an
// entry a stored posting came from by looking at the first byte.
td_core::SearchTermTag tag(std::uint8_t a, std::uint8_t b = 0) {
    td_core::SearchTermTag t{};
    t[0] = a;
    t[1] = b;
    return t;
}

// An entry with `n` postings whose tags depend on `seed`, so new content gives other rows.
SearchEntry entry(const std::string& id, std::uint8_t seed = 1, std::size_t n = 3) {
    SearchEntry e;
    e.document.entry_id = EntryId(id);
    e.document.event_id = EventId("ev-" + id);
    e.document.active_time_ms = 1000;
    e.document.captured_at_ms = 900;
    e.document.file_type = SearchFileType::Text;
    e.document.mime_type = "text/plain";
    e.document.indexed_at_ms = 1100;
    e.document.index_version = "search-v7";
    // The loop index becomes the second tag byte, which keeps the tags of one entry distinct for
    // up to 256 postings. entry("p", 9, 2) gives tags that begin 09 00 and 09 01.
    for (std::size_t i = 0; i < n; ++i) e.postings.push_back(SearchPosting{tag(seed, static_cast<std::uint8_t>(i)), EntryId(id), 1, 1});
    return e;
}

// Ids count up from zero, so entries(150, "c") runs from c0 to c149. The entries all use seed 1
// and so share the same three tags, which means a tag has to be unique within an entry but not
// within a profile.
std::vector<SearchEntry> entries(std::size_t n, const std::string& prefix = "e") {
    std::vector<SearchEntry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(entry(prefix + std::to_string(i)));
    return out;
}

// Builds a collector that ignores the view and hands back a fixed list. The coroutine reads `list`
// through the lambda object, so that object has to stay alive until the coroutine has finished.
td_core::RebuildCollector returning(std::vector<SearchEntry> list) {
    return [list](std::shared_ptr<const td_core::RebuildView>)
               -> boost::asio::awaitable<std::expected<td_core::RebuildList, td_core::SearchIndexError>> {
        co_return td_core::to_rebuild_list(list);
    };
}

// Takes what is buffered and never waits, so it gives the full sequence only when called after the
// rebuild has returned.
std::vector<RebuildProgress> drain(mpsc::Receiver<RebuildProgress>& rx) {
    std::vector<RebuildProgress> out;
    while (auto p = rx.try_recv()) out.push_back(*p);
    return out;
}

// Every test gets its own session with a master key already set, so previews can be sealed unless
// a test clears the session.
class SearchIndexStore : public td_infra::db::testing::MigratedDb {
protected:
    SearchIndexStore() {
        std::array<std::uint8_t, 32> k;
        k.fill(7);
        session.set_master_key(td_core::MasterKey(k));
    }

    // The clock lambda reads now_ms at each call, so a test can move time for an index that
    // already exists. It captures the fixture, which therefore has to outlive the index.
    SqliteSearchIndex make_index(std::string profile = "default") {
        return SqliteSearchIndex(*pool, std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(profile),
                                 nullptr, cipher, [this] { return now_ms.load(); });
    }

    // Reads the database file from a separate process, so it sees only what has been committed.
    // The shell prints one row per line with columns split by '|', and the expected strings rely
    // on that format.
    std::string sqlite3(const std::string& sql) {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/sqlite3", (dir / "tandrel.db").string(), sql};
        auto r = td_test::run_child(o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    std::int64_t count(const std::string& sql) {
        auto c = conn();
        return scalar(*c, sql);
    }

    bool staging_exists() {
        // sqlite_master lists indexes as well as tables, so a leftover index on a staging table
        // also counts, as do the staging tables of other profiles.
        return count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'tmp_search_%'") != 0;
    }

    // Returns an empty string on success and the error text otherwise, so that comparing with ""
    // prints the reason when a test fails.
    std::string index_and_expect(SqliteSearchIndex& index, const SearchEntry& e) {
        auto r = block_on(index.index_entry(e.document, e.postings));
        return r ? "" : r.error().to_string();
    }

    // Rows a second profile holds in the same file.
    void seed_other_profile() {
        // The entry id 'e1' is also one that entries() produces and that a test removes from
        // "default". A statement that forgot to filter by profile would therefore hit this row.
        auto c = conn();
        exec(*c,
             "INSERT INTO search_index_meta VALUES ('other', 'search-v1', 1, 5, 6, 3);"
             "INSERT INTO search_document VALUES ('other', 'e1', 'ev', 1, 1, 'text', '[]', 'text/plain', 1, 'search-v7', NULL);"
             "INSERT INTO search_posting VALUES ('other', zeroblob(32), 'e1', 1, 1);");
    }
    void expect_other_profile_untouched() {
        EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE profile_id = 'other'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE profile_id = 'other'"), 1);
        // A rebuild or a seeding that touched this row would change its version, clear the blocked
        // flag or move the completion time from 6, so the condition covers all three.
        EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_meta WHERE profile_id = 'other' AND index_version = "
                        "'search-v1' AND search_blocked = 1 AND last_rebuild_completed_at_ms = 6"),
                  1);
    }

    // Atomic because an index may read the clock on the rebuild's thread. The starting value of
    // 5000 shows up later as the completion time of a rebuild run before the clock is moved.
    std::atomic<std::int64_t> now_ms{5000};
    // Must be declared before `cipher`, whose initializer uses it; members are built in this order
    // and destroyed in reverse.
    td_infra::security::session::EncryptionSession session;
    std::shared_ptr<td_infra::security::blob_cipher_adapter::BlobCipherAdapter> cipher =
        std::make_shared<td_infra::security::blob_cipher_adapter::BlobCipherAdapter>(session);
};

TEST(SearchSql, ListConditionsAndStagingNames) {
    namespace q = td_infra::db::search_sql;
    // With no ids the condition is one that can't be true, so the statement stays valid and
    // matches no row.
    EXPECT_TRUE(q::select_documents_by_entries(0).ends_with("AND 1=0"));
    EXPECT_TRUE(q::select_documents_by_entries(2).ends_with("AND entry_id IN (?, ?)"));
    EXPECT_EQ(q::drop_staging(kDocTable).value(), std::string("DROP TABLE IF EXISTS ") + kDocTable);
    // A table name can't be a bound parameter and has to be pasted into the SQL text, so the
    // builder refuses anything beyond a plain lower-case name: empty, with a semicolon, a capital,
    // a hyphen or a space.
    for (const char* bad : {"", "t; DROP TABLE search_document", "Tmp", "tmp-x", "tmp x"}) {
        EXPECT_EQ(q::stage_document(bad).error(), std::string("unsafe staging table name: ") + bad);
    }
    const auto state = RebuildState::for_profile("a-profile-name-longer-than-twenty-bytes");
    // The suffix is the first twenty bytes of the profile id in hex, two digits each, hence 40
    // digits. Here it covers "a-profile-name-longe", so longer ids that agree that far share their
    // staging tables.
    EXPECT_EQ(state.doc_table, "tmp_search_document_rebuild_612d70726f66696c652d6e616d652d6c6f6e6765");
    EXPECT_EQ(state.posting_table.size(), std::string("tmp_search_posting_rebuild_").size() + 40);
}

TEST(SearchSql, ReplacingOneStagedEntrySearchesAndNeverScansTheStagedPostings) {
    // Each entry a rebuild stages first clears that entry's staged postings: without an index
    // that is a scan of every posting staged so far, quadratic over a large history.
    namespace q = td_infra::db::search_sql;
    auto c = tdlib::sqlite::Connection::open(":memory:").value();
    ASSERT_TRUE(c.execute_batch(q::create_posting_staging(kPostingTable).value()).has_value());
    ASSERT_TRUE(c.execute_batch(q::index_posting_staging(kPostingTable).value()).has_value());
    auto plan = c.prepare("EXPLAIN QUERY PLAN " + q::delete_staged_postings(kPostingTable).value()).value();
    ASSERT_TRUE(plan.step().value());
    // EXPLAIN QUERY PLAN returns id, parent, an unused column and the readable detail, so the text
    // to check is column 3.
    const auto detail = plan.get_text(3).value();
    EXPECT_NE(detail.find("USING INDEX " + std::string(kPostingTable) + "_by_entry"), std::string::npos) << detail;
}

TEST_F(SearchIndexStore, APageIsReadByItsRowidsOnly) {
    // Without statistics the planner preferred an index on profile_id for this statement, walking
    // every document of the profile (and fetching each row) to find the page's few rowids.
    auto c = conn();
    auto plan = c->prepare("EXPLAIN QUERY PLAN " + td_infra::db::search_sql::select_page_documents(2)).value();
    ASSERT_TRUE(plan.step().value());
    const auto detail = plan.get_text(3).value();
    // SQLite words a direct rowid lookup this way. Had the planner picked the index on profile_id,
    // that index would be named here instead.
    EXPECT_NE(detail.find("USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << detail;
}

TEST_F(SearchIndexStore, MetaRowIsSeededOnceAndNeverRewritten) {
    auto index = make_index();
    // The first read of a profile creates its row with the current version, not blocked and
    // without rebuild times.
    auto meta = block_on(index.get_index_meta()).value();
    EXPECT_EQ(meta, (td_core::SearchIndexMeta{"search-v7", false, std::nullopt, std::nullopt}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_meta"), 1);

    // The row is changed behind the index's back to values that seeding would not write. The next
    // read has to return them as they are, so seeding may insert a missing row but not update an
    // existing one.
    exec(*conn(), "UPDATE search_index_meta SET index_version = 'search-v1', search_blocked = 1, "
                  "last_rebuild_started_at_ms = 7");
    EXPECT_EQ(block_on(index.get_index_meta()).value(), (td_core::SearchIndexMeta{"search-v1", true, 7, std::nullopt}));

    // Eight first operations on a new profile at once: all succeed, one row.
    auto fresh = make_index("fresh");
    // Declared after `fresh`, which the tasks capture by reference. Futures from std::async wait
    // for their task when destroyed, so no task can outlive the index even if the test stops
    // early.
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(std::async(std::launch::async, [&fresh, i, this] {
            // Even calls read the meta row and odd calls index an entry, so both kinds of first
            // operation race to create the same row.
            if (i % 2 == 0) {
                auto r = block_on(fresh.get_index_meta());
                return r ? std::string() : r.error().to_string();
            }
            return index_and_expect(fresh, entry("c" + std::to_string(i)));
        }));
    }
    for (auto& c : calls) EXPECT_EQ(c.get(), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_meta WHERE profile_id = 'fresh'"), 1);
}

TEST_F(SearchIndexStore, IndexEntryStoresRowsAndReplacesThem) {
    seed_other_profile();
    auto index = make_index();
    const SearchFileType kinds[] = {SearchFileType::Text, SearchFileType::Html, SearchFileType::Link,
                                    SearchFileType::File, SearchFileType::Image, SearchFileType::Other};
    for (auto kind : kinds) {
        // The stored name of the file type doubles as the entry id, so in the output below the
        // first two columns must be equal in each row.
        auto e = entry(std::string(td_core::stored_name(kind)));
        e.document.file_type = kind;
        ASSERT_EQ(index_and_expect(index, e), "");
    }
    auto with_preview = entry("p", 9, 2);
    with_preview.document.text_preview = "my secret password";
    with_preview.document.file_extensions = {"PDF", "tar.gz"};
    ASSERT_EQ(index_and_expect(index, with_preview), "");

    // quote() makes a missing preview print as NULL; the shell would otherwise print nothing,
    // which looks the same as an empty text.
    EXPECT_EQ(sqlite3("SELECT entry_id, file_type, file_extensions, quote(text_preview) FROM search_document "
                      "WHERE profile_id = 'default' AND entry_id != 'p' ORDER BY entry_id"),
              "file|file|[]|NULL\nhtml|html|[]|NULL\nimage|image|[]|NULL\nlink|link|[]|NULL\nother|other|[]|NULL\n"
              "text|text|[]|NULL\n");
    EXPECT_EQ(sqlite3("SELECT file_extensions FROM search_document WHERE entry_id = 'p'"), "[\"PDF\",\"tar.gz\"]\n");
    // A single output line means that all stored tags have the same length.
    EXPECT_EQ(sqlite3("SELECT DISTINCT length(term_tag) FROM search_posting"), "32\n");
    // The preview is a sealed record that opens under its entry's associated data only.
    const std::string stored = text(*conn(), "SELECT text_preview FROM search_document WHERE entry_id = 'p'");
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    ASSERT_TRUE(td_core::encrypted_blob_from_json(stored).has_value());
    const auto aad = td_core::search_preview_aad(EntryId("p"));
    // The stored JSON text itself is the ciphertext input. The associated data is derived from the
    // entry id, which ties a preview to its entry.
    auto opened = block_on(cipher->decrypt(td_core::scope_label_space(), tdlib::crypto::as_bytes(stored), tdlib::crypto::as_bytes(aad)));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "my secret password");

    // Indexing again leaves exactly the new postings; an empty list leaves only the document.
    ASSERT_EQ(index_and_expect(index, entry("p", 10, 4)), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE entry_id = 'p' AND profile_id = 'default'"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE entry_id = 'p' AND hex(term_tag) LIKE '09%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE entry_id = 'p' AND text_preview IS NULL"), 1);
    ASSERT_EQ(index_and_expect(index, entry("p", 10, 0)), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE entry_id = 'p' AND profile_id = 'default'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE entry_id = 'p'"), 1);

    // Two postings of one tag: nothing of the call stays, the earlier rows do.
    ASSERT_EQ(index_and_expect(index, entry("d", 3, 2)), "");
    auto duplicate = entry("d", 4, 2);
    duplicate.document.mime_type = "text/html";
    // Both postings now carry the tag 04 00, which breaks the uniqueness rule. The changed MIME
    // type shows whether the document write of the same call was undone too: it must still read
    // text/plain.
    duplicate.postings[1].term_tag = duplicate.postings[0].term_tag;
    EXPECT_TRUE(index_and_expect(index, duplicate).starts_with("internal search error: upsert_active_entry failed: UNIQUE"))
        << index_and_expect(index, duplicate);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE entry_id = 'd' AND hex(term_tag) LIKE '03%'"), 2);
    EXPECT_EQ(text(*conn(), "SELECT mime_type FROM search_document WHERE entry_id = 'd'"), "text/plain");

    // Removing: an entry never indexed is no error; an indexed one loses both kinds of rows.
    EXPECT_TRUE(block_on(index.remove_entry(EntryId("never"))).has_value());
    EXPECT_TRUE(block_on(index.remove_entry(EntryId("d"))).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE entry_id = 'd'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE entry_id = 'd'"), 0);
    // Only the other profile holds e1 at this point, so this removal must succeed without deleting
    // anything, which the next check confirms.
    EXPECT_TRUE(block_on(index.remove_entry(EntryId("e1"))).has_value());
    expect_other_profile_untouched();
}

TEST_F(SearchIndexStore, PreviewIsLeftOutWhileTheSessionIsLocked) {
    auto index = make_index();
    // Without the key the preview can't be sealed. The entry must still be indexed, with NULL in
    // place of the preview and no plain text stored.
    session.clear();
    auto e = entry("p");
    e.document.text_preview = "plain words";
    ASSERT_EQ(index_and_expect(index, e), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE entry_id = 'p' AND text_preview IS NULL"), 1);
}

// One rebuild size and the exact reports it should send, each given as stage, entries done and
// total.
struct ProgressCase {
    std::size_t entries;
    std::vector<RebuildProgress> expected;
};

TEST_F(SearchIndexStore, RebuildReplacesTheIndexAndReportsProgress) {
    seed_other_profile();
    auto index = make_index();
    using S = RebuildStage;
    // Indexing is reported after each full hundred and once more for a remainder: 250 entries give
    // 100, 200 and 250. Exactly 100 entries give one such report, not two, and an empty list gives
    // none.
    const ProgressCase cases[] = {
        {0, {{S::Started, 0, 0}, {S::Complete, 0, 0}}},
        {100, {{S::Started, 0, 100}, {S::Indexing, 100, 100}, {S::Complete, 100, 100}}},
        {250, {{S::Started, 0, 250}, {S::Indexing, 100, 250}, {S::Indexing, 200, 250}, {S::Indexing, 250, 250}, {S::Complete, 250, 250}}},
    };
    for (const auto& c : cases) {
        // This entry is in none of the lists, so the row counts below hold only if the rebuild
        // drops it.
        ASSERT_EQ(index_and_expect(index, entry("stale")), "");
        // Each case gets its own time (10'000, 10'100, 10'250), so meta values left by the case
        // before can't satisfy the check.
        now_ms = 10'000 + static_cast<std::int64_t>(c.entries);
        // Nobody reads until the rebuild has returned, so the buffer must hold all reports; the
        // longest case sends five.
        auto [tx, rx] = mpsc::channel<RebuildProgress>(16);
        ASSERT_TRUE(block_on(index.rebuild(returning(entries(c.entries)), std::move(tx))).has_value());
        EXPECT_EQ(drain(rx), c.expected) << c.entries;
        EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE profile_id = 'default'"), static_cast<std::int64_t>(c.entries));
        EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE profile_id = 'default'"), static_cast<std::int64_t>(3 * c.entries));
        // The history's last row when the rebuild began (an empty history here) counts as walked.
        EXPECT_EQ(block_on(index.get_index_meta()).value(),
                  (td_core::SearchIndexMeta{"search-v7", false, now_ms.load(), now_ms.load(), std::int64_t{0}}));
        EXPECT_FALSE(staging_exists());
        EXPECT_FALSE(index.rebuild_state_for("default").has_value());
    }
    // A receiver that is gone does not stop the rebuild.
    auto [tx, rx] = mpsc::channel<RebuildProgress>(1);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(block_on(index.rebuild(returning(entries(150)), std::move(tx))).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE profile_id = 'default'"), 150);
    expect_other_profile_untouched();
}

TEST_F(SearchIndexStore, RebuildFailuresKeepTheLiveRows) {
    auto index = make_index();
    ASSERT_EQ(index_and_expect(index, entry("live")), "");
    // This successful empty rebuild records 5000 as the completion time, which the failures below
    // must leave alone. It also removes "live", so the entry is indexed again afterwards.
    ASSERT_TRUE(block_on(index.rebuild(returning({}), mpsc::channel<RebuildProgress>(8).first)).has_value());
    ASSERT_EQ(index_and_expect(index, entry("live")), "");
    const auto live_rows = [&] { return count("SELECT COUNT(*) FROM search_posting WHERE entry_id = 'live'"); };

    // A staging write fails at the fifth entry.
    {
        now_ms = 20'000;
        auto list = entries(8);
        // A term frequency of zero breaks a CHECK on the staging table. The entry has index 4, so
        // four entries are staged before it and the failure report reads 4 of 8.
        list[4].postings[1].term_freq = 0;
        auto [tx, rx] = mpsc::channel<RebuildProgress>(16);
        auto r = block_on(index.rebuild(returning(list), std::move(tx)));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().to_string().starts_with("internal search error: insert temp posting failed: CHECK"))
            << r.error().to_string();
        EXPECT_EQ(drain(rx), (std::vector<RebuildProgress>{{RebuildStage::Started, 0, 8}, {RebuildStage::Failed, 4, 8}}));
        EXPECT_EQ(live_rows(), 3);
        EXPECT_EQ(count("SELECT COUNT(*) FROM search_document"), 1);
        EXPECT_FALSE(staging_exists());
        auto meta = block_on(index.get_index_meta()).value();
        // A failed rebuild leaves search blocked and keeps its own start time, while the
        // completion time is still that of the last rebuild that succeeded.
        EXPECT_TRUE(meta.search_blocked);
        EXPECT_EQ(meta.last_rebuild_started_at_ms, 20'000);
        EXPECT_EQ(meta.last_rebuild_completed_at_ms, 5000);
    }
    // A staged tag of 31 bytes passes staging and fails the finalize, which rolls back.
    {
        auto [tx, rx] = mpsc::channel<RebuildProgress>(16);
        auto collect = [this](std::shared_ptr<const td_core::RebuildView>)
            -> boost::asio::awaitable<std::expected<td_core::RebuildList, td_core::SearchIndexError>> {
            // The insert works because the staging tables already exist when the collector runs.
            // Staging accepts the short tag but the live table doesn't, so both entries are staged
            // and reported before the copy fails.
            exec(*conn(), std::string("INSERT INTO ") + kPostingTable + " VALUES ('default', zeroblob(31), 'x', 1, 1)");
            co_return td_core::to_rebuild_list(entries(2));
        };
        auto r = block_on(index.rebuild(collect, std::move(tx)));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().to_string().starts_with("internal search error: finalize_rebuild transaction failed: CHECK"))
            << r.error().to_string();
        EXPECT_EQ(drain(rx), (std::vector<RebuildProgress>{{RebuildStage::Started, 0, 2}, {RebuildStage::Indexing, 2, 2},
                                                           {RebuildStage::Failed, 2, 2}}));
        EXPECT_EQ(live_rows(), 3);
        EXPECT_EQ(count("SELECT COUNT(*) FROM search_document"), 1);
        EXPECT_FALSE(staging_exists());
    }
    // start_rebuild fails: no progress at all, nothing left behind.
    {
        // The trigger refuses updates of the meta row, so the step that marks search as blocked
        // fails. The staging tables and the in-memory rebuild state must then be cleaned up.
        exec(*conn(), "CREATE TRIGGER no_block BEFORE UPDATE ON search_index_meta BEGIN SELECT RAISE(ABORT, 'refused'); END");
        auto [tx, rx] = mpsc::channel<RebuildProgress>(16);
        auto r = block_on(index.rebuild(returning(entries(3)), std::move(tx)));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "internal search error: set blocked failed: refused");
        EXPECT_TRUE(drain(rx).empty());
        EXPECT_FALSE(staging_exists());
        EXPECT_FALSE(index.rebuild_state_for("default").has_value());
        // The trigger would otherwise outlast this block and could mask the collector's error in
        // the next one.
        exec(*conn(), "DROP TRIGGER no_block");
    }
    // The collector fails: no progress, meta and live rows as they were.
    {
        // The clock moves on so that a start time written in spite of the failed collection would
        // differ from the one in `before`.
        now_ms = 30'000;
        const auto before = block_on(index.get_index_meta()).value();
        auto [tx, rx] = mpsc::channel<RebuildProgress>(16);
        auto collect = [](std::shared_ptr<const td_core::RebuildView>)
            -> boost::asio::awaitable<std::expected<td_core::RebuildList, td_core::SearchIndexError>> {
            co_return std::unexpected(td_core::SearchIndexError{td_core::SearchIndexError::Kind::Internal,
                                                                "failed to list entries: database is locked"});
        };
        auto r = block_on(index.rebuild(collect, std::move(tx)));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "internal search error: failed to list entries: database is locked");
        EXPECT_TRUE(drain(rx).empty());
        EXPECT_EQ(block_on(index.get_index_meta()).value(), before);
        EXPECT_EQ(live_rows(), 3);
        EXPECT_FALSE(staging_exists());
    }
}

TEST_F(SearchIndexStore, LeftoverStagingRowsAndOtherProfilesNeverReachTheIndex) {
    auto index = make_index();
    // An interrupted rebuild left a deleted entry behind.
    exec(*conn(), td_infra::db::search_sql::create_document_staging(kDocTable).value());
    exec(*conn(), td_infra::db::search_sql::create_posting_staging(kPostingTable).value());
    // A row for "default" passes any filter on the profile, so the rebuild has to get rid of old
    // staging contents before it stages its own.
    exec(*conn(), std::string("INSERT INTO ") + kDocTable +
                      " VALUES ('default', 'deleted', 'ev', 1, 1, 'text', '[]', 'text/plain', 1, 'search-v7', NULL);"
                      "INSERT INTO " + kPostingTable + " VALUES ('default', zeroblob(32), 'deleted', 1, 1)");
    auto collect = [this](std::shared_ptr<const td_core::RebuildView>)
        -> boost::asio::awaitable<std::expected<td_core::RebuildList, td_core::SearchIndexError>> {
        // Another profile whose id shares the first twenty bytes stages into the same tables.
        exec(*conn(), std::string("INSERT INTO ") + kDocTable +
                          " VALUES ('other', 'x', 'ev', 1, 1, 'text', '[]', 'text/plain', 1, 'search-v7', NULL);"
                          "INSERT INTO " + kPostingTable + " VALUES ('other', zeroblob(32), 'x', 1, 1)");
        // The foreign rows go in after the tables have been prepared, so clearing them at the
        // start can't help. Only a copy restricted to the rebuild's own profile keeps them out.
        co_return td_core::to_rebuild_list(entries(2));
    };
    ASSERT_TRUE(block_on(index.rebuild(collect, mpsc::channel<RebuildProgress>(8).first)).has_value());
    EXPECT_EQ(text(*conn(), "SELECT group_concat(profile_id || '/' || entry_id) FROM (SELECT * FROM search_document ORDER BY entry_id)"),
              "default/e0,default/e1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE entry_id IN ('deleted', 'x')"), 0);

    // A staging name that is not a plain identifier is refused before any statement runs.
    auto bad = RebuildState::for_profile("default");
    // Only the document table's name is bad. That no staging table exists afterwards shows the
    // valid posting table was not created either.
    bad.doc_table = "tmp; DROP TABLE search_document";
    auto r = block_on(index.create_temp_tables(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "internal search error: unsafe staging table name: tmp; DROP TABLE search_document");
    EXPECT_FALSE(staging_exists());
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document"), 2);
}

// Runs a rebuild on a thread of its own while the test makes live changes.
class RunningRebuild {
public:
    // Returns once the collector is running, so the staging tables exist and live changes are
    // being mirrored by then. The rebuild stays in its collection until end_collection(). The
    // index is held by reference and must outlive this object.
    RunningRebuild(SqliteSearchIndex& index, std::vector<SearchEntry> list, std::size_t capacity)
        : channel_(mpsc::channel<RebuildProgress>(capacity)) {
        // A shared future can be copied, which the collector lambda needs because it is itself
        // copied into the thread.
        auto gate = gate_.get_future().share();
        auto collect = [list, gate, this](std::shared_ptr<const td_core::RebuildView> view)
            -> boost::asio::awaitable<std::expected<td_core::RebuildList, td_core::SearchIndexError>> {
            // Set before the promise is fulfilled. The constructor waits on that promise, so
            // view() is valid and visible to the test's thread as soon as the object exists.
            view_ = view;
            collecting_.set_value();
            auto wait = [gate] { gate.wait(); };  // named (HACKING.md)
            // The wait goes to a blocking worker, so the coroutine is suspended and doesn't hold
            // up the runtime.
            co_await tdlib::async::run_blocking(std::move(wait));
            co_return td_core::to_rebuild_list(list);
        };
        thread_ = std::thread([this, &index, collect] {
            result_ = td_test::run(index.rebuild(collect, std::move(channel_.first)));
            // Set after result_ is written, so a thread that sees true may read the result.
            finished_.store(true);
        });
        collecting_.get_future().wait();
    }
    ~RunningRebuild() {
        // finish() has already joined the thread in the usual case. A std::thread that is still
        // joinable when destroyed ends the program.
        if (thread_.joinable()) thread_.join();
    }
    // Call it once, since a promise takes a single value, and before finish(), which otherwise has
    // nothing to wait for but a collector that is still held.
    void end_collection() { gate_.set_value(); }
    const td_core::RebuildView& view() const { return *view_; }
    mpsc::Receiver<RebuildProgress>& progress() { return channel_.second; }
    std::expected<void, td_core::SearchIndexError> finish() {
        while (!done()) {
            // With a small capacity the rebuild waits for room in the channel, so reports have to
            // be taken out while waiting; joining straight away would never return. The reports
            // are thrown away.
            while (channel_.second.try_recv()) {
            }
            std::this_thread::yield();
        }
        thread_.join();
        return *result_;
    }

private:
    bool done() const { return finished_.load(); }
    std::pair<mpsc::Sender<RebuildProgress>, mpsc::Receiver<RebuildProgress>> channel_;
    std::promise<void> gate_;
    std::promise<void> collecting_;
    std::shared_ptr<const td_core::RebuildView> view_;
    std::atomic<bool> finished_{false};
    std::optional<std::expected<void, td_core::SearchIndexError>> result_;
    std::thread thread_;
};

// Polls until the condition holds, or returns false after about 30 seconds. The condition is
// tested first, so one that is already true costs no sleep.
bool wait_for(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(SearchIndexStore, LiveChangesDuringARebuildSurviveIt) {
    auto index = make_index();
    auto list = entries(150, "c");
    // Rows of entries the history no longer has.
    ASSERT_EQ(index_and_expect(index, list[2]), "");
    ASSERT_EQ(index_and_expect(index, entry("gone")), "");
    {
        // Capacity 1 is what stops the write phase: "started" fills the only place, so the report
        // for 100 entries waits until someone reads. By then c0 to c99 are staged and c100 to c149
        // are not.
        RunningRebuild rebuild(index, list, 1);
        // During the collection.
        ASSERT_EQ(index_and_expect(index, entry("new1", 40)), "");
        // The list still contains c2, because it was fixed before the removal. The rebuild must
        // remember the removal and skip the entry when it gets there.
        ASSERT_TRUE(block_on(index.remove_entry(EntryId("c2"))).has_value());
        ASSERT_EQ(index_and_expect(index, entry("c3", 41)), "");
        EXPECT_TRUE(rebuild.view().removal_recorded());
        rebuild.end_collection();
        // The write phase stops at its first progress report after "started": 100 entries in.
        const bool reached = wait_for([&] {
            // c99 is the hundredth entry, so its staged row shows that the first batch is in and
            // visible to other connections.
            return count(std::string("SELECT COUNT(*) FROM ") + kDocTable + " WHERE entry_id = 'c99'") == 1;
        });
        if (!reached) {
            // finish() drains the channel and lets the rebuild end, which also gives the actual
            // error for the message.
            auto r = rebuild.finish();
            FAIL() << "the write phase did not reach 100 entries: " << (r ? "completed" : r.error().to_string());
        }
        ASSERT_EQ(index_and_expect(index, entry("c20", 42)), "");   // already staged
        // The rebuild meets c130 later with the older content from the list, and must not write
        // that over the mirrored version. Removing c120 below poses the same problem; c20 and c10
        // need their staged rows replaced or deleted instead.
        ASSERT_EQ(index_and_expect(index, entry("c130", 43)), "");  // not yet staged
        ASSERT_EQ(index_and_expect(index, entry("new2", 44)), "");
        ASSERT_TRUE(block_on(index.remove_entry(EntryId("c10"))).has_value());
        ASSERT_TRUE(block_on(index.remove_entry(EntryId("c120"))).has_value());
        ASSERT_TRUE(rebuild.finish().has_value());
    }
    // Of the 150 listed entries c2, c10 and c120 were removed, and new1 and new2 were added, which
    // makes 149. "gone" is in neither group, since the rebuild drops it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document"), 150 - 3 + 2);
    for (const char* absent : {"c2", "c10", "c120", "gone"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM search_posting WHERE entry_id = '") + absent + "'") +
                      count(std::string("SELECT COUNT(*) FROM search_document WHERE entry_id = '") + absent + "'"),
                  0)
            << absent;
    }
    const std::pair<const char*, int> rewritten[] = {{"new1", 40}, {"c3", 41}, {"c20", 42}, {"c130", 43}, {"new2", 44}};
    for (const auto& [id, seed] : rewritten) {
        // Compares the first tag byte in upper-case hex, as SQLite's hex() writes it: seed 40 is
        // 28. Three rows with the new seed and three in total mean that no posting from the list's
        // version, seed 1, is left.
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM search_posting WHERE entry_id = '") + id +
                        "' AND hex(substr(term_tag, 1, 1)) = '" + fmt::format("{:02X}", seed) + "'"),
                  3)
            << id;
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM search_posting WHERE entry_id = '") + id + "'"), 3) << id;
    }
    EXPECT_FALSE(staging_exists());
    EXPECT_FALSE(block_on(index.get_index_meta()).value().search_blocked);
}

TEST_F(SearchIndexStore, AMirrorThatFailsAbandonsTheRebuild) {
    auto& logs = td_test::log_capture();
    auto index = make_index();
    ASSERT_EQ(index_and_expect(index, entry("old")), "");
    logs.take();
    RunningRebuild rebuild(index, entries(5), 16);
    // The collector is still held, so the staging table exists and can take a trigger. It refuses
    // one entry id only, and only in staging, so the live write of that entry goes through.
    exec(*conn(), std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + kDocTable +
                      " WHEN NEW.entry_id = 'refused' BEGIN SELECT RAISE(ABORT, 'no staging for you'); END");
    // The caller sees success: a mirror that fails is logged as a warning and does not undo the
    // live change.
    ASSERT_EQ(index_and_expect(index, entry("refused", 50)), "");
    auto warn = logs.find("failed to mirror index_entry into rebuild temp tables (best-effort)");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->field("error"), "internal search error: insert temp doc failed: no staging for you");
    rebuild.end_collection();
    auto r = rebuild.finish();
    ASSERT_FALSE(r.has_value());
    // The staged copy lacks the "refused" entry, so putting it in place would lose a live change.
    // The rebuild gives up instead, even though its own entries could be staged.
    EXPECT_EQ(r.error().to_string(), "internal search error: rebuild abandoned: a live change could not be mirrored");
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_posting WHERE entry_id = 'refused'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE entry_id IN ('refused', 'old')"), 2);
    // The rebuild's own entries are e0 to e4, and neither live id starts with an e, so zero means
    // that nothing staged reached the live table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_document WHERE entry_id LIKE 'e%'"), 0);
    EXPECT_TRUE(block_on(index.get_index_meta()).value().search_blocked);
    EXPECT_FALSE(staging_exists());
}

}  // namespace

}  // namespace search_sqlite_index_test
