/*
 * Checks the SQL search index from stored rows to finished pages, on a database in a temporary
 * folder. Entries come in through the search pipeline and index_entry, or in bulk as raw rows
 * whose tags are computed with the same key. Searches then run through the index, and their ids,
 * totals and has_more are compared with hand-written lists or with a ranking computed in the test.
 * The fixture ties one encryption session to both the key derivation and the preview cipher, and
 * it must be initialized before a tag is computed. Global atomic counters, fed by a trace hook on
 * the connections, show which statements a search ran.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "db/db_test_support.hpp"
#include "db/search_sql.hpp"
#include "search/search_terms.hpp"
#include "support/memory_secrets.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/search/pipeline.hpp"
#include "td_infra/search/search_key_derivation.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/search/tokenizer.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_test/child_process.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/text/encoding.hpp"
#include "tdlib/text/unicode.hpp"
#include "tdlib/url/url.hpp"

namespace search_sqlite_index_query_test {

namespace {

using namespace td_infra::search::sqlite_index;
using td_core::SearchFileType;
using td_core::SearchIndexError;
using td_core::SearchOperator;
using td_core::SearchQuery;
using td_core::SearchTimeRange;
using td_infra::db::testing::block_on;
using td_infra::db::testing::exec;
using td_infra::db::testing::scalar;
using K = SearchTimeRange::Kind;

// Times are UTC milliseconds since the epoch, and the dates below are midnights: kSun15 is kSun1 +
// 14 * kDay and kTue31 is kSun1 + 30 * kDay.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kSun1 = 1772323200000;   // 2026-03-01, a Sunday
constexpr std::int64_t kTue31 = 1774915200000;  // 2026-03-31
constexpr std::int64_t kSun15 = 1773532800000;  // 2026-03-15, a Sunday

// Counts the statements that read the posting and the document tables, on every pooled
// connection; lowers the variable limit when asked.
std::atomic<int> g_reads{0};
// A document read is counted here and in g_reads as well, so a test can show that a search did
// read postings while this counter stayed at zero.
std::atomic<int> g_document_reads{0};
// Zero leaves SQLite's own limit in place. The value is looked at when a connection is acquired,
// so a test sets it before it calls open_pool().
std::atomic<int> g_variable_limit{0};
// Counts runs of the statement that finds where one part of a search ends and the next begins. It
// stays unchanged for a search done in one piece.
std::atomic<int> g_part_cuts{0};
// Counts the starts of a walk along one term's postings. The shutdown test polls it to learn that
// a running search has got as far as its own part.
std::atomic<int> g_term_walks{0};

class TracingCustomizer final : public td_infra::db::ConnectionCustomizer {
public:
    std::string_view name() const override { return "TracingCustomizer"; }
    tdlib::sqlite::Result<void> on_acquire(tdlib::sqlite::Connection& conn) const override {
        if (auto r = td_infra::db::SqlitePragmaCustomizer().on_acquire(conn); !r) return r;
        // SQLITE_TRACE_STMT calls back when a prepared statement starts to run, so a statement
        // prepared once and run many times is counted per run. The callback is a plain C function
        // pointer: the lambda may capture nothing, which is why the counters are globals, and they
        // are atomic because connections can run on several threads.
        sqlite3_trace_v2(
            conn.handle(), SQLITE_TRACE_STMT,
            [](unsigned, void*, void* stmt, void*) -> int {
                // This is the text as prepared, with its placeholders, so the matches below do not
                // depend on bound values. The pointer can be null, and a string_view must not be
                // built from null, hence the empty fallback.
                const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
                const std::string_view sql = text ? text : "";
                // The SELECT test is needed because "DELETE FROM search_document" contains the
                // searched words too and is not a read.
                const bool document = sql.starts_with("SELECT") && sql.find("FROM search_document") != std::string_view::npos;
                // A statement that touches both tables adds one, not two. Tests set the counter to
                // zero right before the search they measure, since statements run earlier on any
                // connection have been added to it.
                if (document || sql.find("FROM search_posting WHERE") != std::string_view::npos) ++g_reads;
                if (document) ++g_document_reads;
                // This depends on the exact wording of the index's query, including the "+" that
                // keeps SQLite from using an index for that column. If that wording changes, the
                // count stays at zero and the test that expects one cut fails.
                if (sql.starts_with("SELECT entry_id FROM search_document WHERE +profile_id")) ++g_part_cuts;
                if (sql == td_infra::db::search_sql::select_postings_of_term_from) ++g_term_walks;
                return 0;
            },
            nullptr);
        // The limit belongs to one connection and caps the parameters of a single statement. With
        // 999, a list of 2000 ids cannot be bound in one go and has to be split or read another
        // way.
        if (g_variable_limit > 0) sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, g_variable_limit);
        return {};
    }
};

// A short form of a text entry for add(). Both times are in milliseconds; active ranks before
// captured, and captured settles ties.
struct Doc {
    std::string id;
    std::string text;
    std::int64_t active;
    std::int64_t captured;
    SearchFileType type = SearchFileType::Text;
    std::vector<std::string> extensions = {};
};

// Each test gets its own folder, database, keys and index. The counters and the variable limit are
// shared by the whole process, so they outlive a test.
class SearchQueries : public ::testing::Test {
protected:
    // The limit is put back first because an earlier test may have left it at 999. The members are
    // already built when this body runs, so open_pool() can use the profile, key and cipher
    // declared further down. EXPECT is used because ASSERT expands to a return with an expression,
    // which a constructor does not allow.
    SearchQueries() {
        g_variable_limit = 0;
        open_pool();
        EXPECT_TRUE(block_on(adapter->initialize(td_core::SpaceId("space"), "pw")));
    }

    // Can be called again in the middle of a test: the database file stays, so the rows written
    // before are searched through new connections with the current variable limit. The old pool is
    // dropped before the new one opens, and the index is rebuilt because it was made from the old
    // pool.
    void open_pool() {
        auto options = td_infra::db::testing::fast_options();
        options.pool.customizer = std::make_shared<TracingCustomizer>();
        pool.reset();
        pool.emplace(td_infra::db::init_db_pool((dir.path() / "tandrel.db").string(), options).value());
        // The clock lambda holds a pointer to the fixture and reads `now` on each call, so the
        // index must not be used after the fixture is gone.
        index = std::make_shared<SqliteSearchIndex>(*pool, profile, search_key, cipher, [this] { return now.load(); });
    }

    // Asks the same port that the index was given, so tags computed in a test are byte for byte
    // the ones a search computes.
    std::array<std::uint8_t, 32> key() { return block_on(search_key->derive_search_key()).value(); }

    // Takes the whole route from content to stored rows. The preview is set outright and wins over
    // one cut from the text. The ASSERT at the end leaves this helper but not the calling test,
    // which goes on after a failure.
    void add(const Doc& d) {
        td_core::SearchableContent c;
        c.entry_id = td_core::EntryId(d.id);
        c.event_id = td_core::EventId("ev-" + d.id);
        c.mime_type = "text/plain";
        c.text = d.text;
        c.text_preview = d.text;
        c.file_extensions = d.extensions;
        c.file_type = d.type;
        c.active_time_ms = d.active;
        c.captured_at_ms = d.captured;
        auto e = td_infra::search::pipeline::SearchPipeline().build_entry(c, key()).value();
        auto r = block_on(index->index_entry(e.document, e.postings));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }

    std::expected<td_core::SearchPage, SearchIndexError> find(SearchQuery q) { return block_on(index->search(std::move(q))); }

    // Joins the ids with commas, so one string comparison checks both which entries came back and
    // in what order. An empty page gives an empty string.
    static std::string ids(const td_core::SearchPage& p) {
        std::string out;
        for (const auto& r : p.results) out += (out.empty() ? "" : ",") + r.entry_id.str();
        return out;
    }

    std::int64_t count(const std::string& sql) {
        auto c = pool->get().value();
        return scalar(*c, sql);
    }

    // Members are destroyed in reverse order, so the index goes before the cipher, the keys and
    // the pool, and the folder goes last, after the database in it has been closed. Keep new
    // members that use others below them.
    td_test::TempDir dir;
    std::optional<td_infra::db::DbPool> pool;
    // One o'clock in the night on Sunday the 15th. "Today" is then the hour from kSun15 on: an
    // entry at kSun15 is inside and one at kSun15 - 1 belongs to yesterday.
    std::atomic<std::int64_t> now{kSun15 + 3'600'000};
    std::shared_ptr<td_infra_test::MemorySecrets> secrets = std::make_shared<td_infra_test::MemorySecrets>();
    std::shared_ptr<td_infra::fs::key_slot_store::FileKeySlotStore> slots =
        std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
            td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(dir.path() / "vault"));
    // The adapter and the cipher are built on this one session. Locking through the adapter
    // therefore also stops the index from opening previews.
    td_infra::security::session::EncryptionSession session;
    // The id of this profile is "default", which is the value the bulk inserts write into the
    // profile column. Rows under another id are invisible to the searches here.
    std::shared_ptr<td_core::CurrentProfilePort> profile =
        std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>();
    std::shared_ptr<td_infra::security::space_access_adapter::SpaceAccessAdapter> adapter =
        std::make_shared<td_infra::security::space_access_adapter::SpaceAccessAdapter>(
            std::make_shared<td_infra::security::key_material::KeyMaterialService>(secrets, slots), profile, session,
            td_core::KdfParams{"Argon2id", {256, 1, 4}});
    std::shared_ptr<td_core::SearchKeyPort> search_key =
        std::make_shared<td_infra::search::search_key_derivation::SearchKeyDerivation>(adapter, profile);
    std::shared_ptr<td_core::BlobCipherPort> cipher =
        std::make_shared<td_infra::security::blob_cipher_adapter::BlobCipherAdapter>(session);
    std::shared_ptr<SqliteSearchIndex> index;
};

// The limit of 50 is more than the hand-written tests ever store, so a search there returns its
// whole result in one page. Tests with thousands of rows set their own limit or look at the total.
SearchQuery query(std::string text, SearchOperator op = SearchOperator::And) {
    SearchQuery q;
    q.text = std::move(text);
    q.operator_ = op;
    q.limit = 50;
    return q;
}

// next_term_tag gives an empty result at the end of the terms, and `failure` is what tells that
// end from an error. With two terms the third call is empty and `failure` is still unset, which
// means the walk simply ended.
TEST(SearchTerms, AFailedTagEndsTheWalkAndIsReported) {
    const std::vector<std::string> terms = {"alpha", "beta"};
    std::array<std::uint8_t, 32> key{};
    auto tags = td_infra::search::search_terms::term_tags(terms, key);
    ASSERT_TRUE(tags.has_value());
    ASSERT_EQ(tags->size(), 2u);
    // Tags come back in the order of the terms and are the same HMAC that the pipeline stores with
    // a posting. Equal bytes are the only link between a query word and an indexed word.
    EXPECT_EQ((*tags)[0], td_infra::search::pipeline::hmac_sha256(key, tdlib::crypto::as_bytes("alpha")).value());
    td_infra::search::search_terms::TermCursor cursor{terms};
    std::optional<td_core::SearchPipelineError> failure;
    EXPECT_TRUE(next_term_tag(cursor, key, failure).has_value());
    EXPECT_TRUE(next_term_tag(cursor, key, failure).has_value());
    EXPECT_FALSE(next_term_tag(cursor, key, failure).has_value());
    EXPECT_FALSE(failure.has_value());
}

TEST(SearchWindows, PresetsInUtc) {
    const std::int64_t noon = kSun15 + 12 * 3'600'000;
    // Both ends of a window are included, so yesterday stops one millisecond before today starts.
    // Last24h is counted back from the current moment, while the 7 and 30 day windows start at a
    // midnight: at noon on the 15th, Last7d begins at 00:00 on the 8th. A custom range is passed
    // on untouched, even with its start after its end.
    const std::pair<SearchTimeRange, std::pair<std::int64_t, std::int64_t>> cases[] = {
        {{K::Today}, {kSun15, noon}},
        {{K::Yesterday}, {kSun15 - kDay, kSun15 - 1}},
        {{K::Last24h}, {noon - kDay, noon}},
        {{K::Last7d}, {kSun15 - 7 * kDay, noon}},
        {{K::Last30d}, {kSun15 - 30 * kDay, noon}},
        {{K::ThisWeek}, {kSun15, noon}},  // on a Sunday: today
        {{K::ThisMonth}, {kSun1, noon}},
        {{K::Custom, 9, 3}, {9, 3}},
    };
    for (const auto& [range, window] : cases) EXPECT_EQ(search_window(range, noon), window) << static_cast<int>(range.kind);
    // Tuesday the 31st: the week began on Sunday the 29th, the month on the 1st.
    EXPECT_EQ(search_window({K::ThisWeek}, kTue31 + 5).first, kTue31 - 2 * kDay);
    // The 31st is 30 days after the 1st, so the month has to come from the calendar and not from a
    // fixed count of days. The next check takes the very first millisecond of a month, which still
    // belongs to that month.
    EXPECT_EQ(search_window({K::ThisMonth}, kTue31 + 5).first, kSun1);
    EXPECT_EQ(search_window({K::ThisMonth}, kSun1).first, kSun1);
}

// Results are ranked by active time, then by the number of matched terms, then by capture time,
// all descending. For "alpha beta gamma" with OR, "later" comes first with a single match because
// it is active one millisecond later; the three entries at t follow with 3, 2 and 1 matches;
// "older" is last in spite of its 3.
TEST_F(SearchQueries, RankFilterAndPage) {
    const std::int64_t t = kSun15 - 5 * kDay;
    const Doc docs[] = {
        {"two-terms", "alpha beta", t, t},
        {"one-term", "alpha", t, t + 50},  // captured later, ranked by matches first
        {"three-terms", "alpha beta gamma", t, t - 10},
        {"later", "gamma only words", t + 1, t},
        {"older", "alpha beta gamma older", t - kDay, t},
        {"pdf-upper", "report quarterly", t - 2 * kDay, t, SearchFileType::File, {"PDF"}},
        {"pdf-lower", "report draft", t - 3 * kDay, t, SearchFileType::File, {"pdf"}},
        {"dot-pdf", "report scan", t - 4 * kDay, t, SearchFileType::File, {".pdf"}},
        {"link", "https://example.org/report", t - 5 * kDay, t, SearchFileType::Link},
        {"weird", "report weird kind", t - 6 * kDay, t},
        {"orphan", "orphaned words", t - 7 * kDay, t},
        {"today-start", "clock", kSun15, kSun15},
        {"yesterday-end", "clock", kSun15 - 1, kSun15 - 1},
        {"repeat", "echo echo", t - 8 * kDay, t},
    };
    // The entries are indexed the normal way first and then changed by SQL, which gives states the
    // pipeline does not write: a kind that cannot be parsed, and postings left behind after their
    // document was deleted.
    for (const auto& d : docs) add(d);
    // Documents of profiles sorting before and after this one share the file and are never counted.
    exec(*pool->get().value(), "UPDATE search_document SET file_type = 'weird' WHERE entry_id = 'weird';"
                               "DELETE FROM search_document WHERE entry_id = 'orphan';"
                               "INSERT INTO search_document VALUES ('a-profile', 'a1', 'ev', 1, 1, 'text', '[]', 'text/plain', "
                               "1, 'search-v7', NULL), ('z-profile', 'z1', 'ev', 1, 1, 'text', '[]', 'text/plain', 1, "
                               "'search-v7', NULL)");
    // 14 entries are added and "orphan" loses its document, which leaves 13. "weird" is among
    // them, and the two rows of other profiles are not.
    const int all = 13;

    // `total` counts the matches before paging, and `has_more` says whether matches lie beyond
    // offset + limit.
    struct Case {
        const char* name;
        SearchQuery q;
        std::string ids;
        std::uint32_t total;
        bool has_more;
    };
    // Copies the query, lets the case change a few fields and returns the copy, so each row names
    // just what differs from query().
    auto with = [](SearchQuery q, auto&& edit) {
        edit(q);
        return q;
    };
    // Paging works on matches, before unreadable rows are dropped. "report" has 5 matches; offset
    // 3 covers "link" and "weird", returns "link" alone and still says there is no more. With
    // limit 0 and offset 4 the page is empty, but 4 + 0 is below 5, so there is more. Extensions
    // ignore case but not the dot: "PDF" finds "PDF" and "pdf", while the entry with ".pdf" needs
    // the dot in the filter.
    const Case cases[] = {
        {"empty text: every document, newest first", with(query(""), [](auto& q) { q.limit = 3; }),
         "today-start,yesterday-end,later", all, true},
        {"white space only", with(query(" \t\u3000 "), [](auto& q) { q.limit = 2; q.offset = 1; }),
         "yesterday-end,later", all, true},
        {"and: equal times and matches, later capture first", query("alpha beta"), "two-terms,three-terms,older", 3, false},
        {"a repeated word counts once", query("alpha alpha beta"), "two-terms,three-terms,older", 3, false},
        {"or: a later entry first, then by matched terms", query("alpha beta gamma", SearchOperator::Or),
         "later,three-terms,two-terms,one-term,older", 5, false},
        {"postings without a document", query("orphaned"), "", 0, false},
        {"offset at total", with(query("report"), [](auto& q) { q.offset = 5; }), "", 5, false},
        {"limit 0", with(query("report"), [](auto& q) { q.limit = 0; q.offset = 4; }), "", 5, true},
        {"an unparsable kind counts but is not returned", with(query("report"), [](auto& q) { q.offset = 3; }),
         "link", 5, false},
        {"extension in capitals", with(query(""), [](auto& q) { q.extensions = {"PDF"}; }), "pdf-upper,pdf-lower", 2, false},
        {"extension with a dot", with(query(""), [](auto& q) { q.extensions = {".PDF"}; }), "dot-pdf", 1, false},
        {"kind", with(query("report"), [](auto& q) { q.content_types = {SearchFileType::Link, SearchFileType::Html}; }),
         "link", 1, false},
        {"today keeps day start", with(query("clock"), [](auto& q) { q.time_range = SearchTimeRange{K::Today}; }),
         "today-start", 1, false},
        {"yesterday keeps day start - 1", with(query("clock"), [](auto& q) { q.time_range = SearchTimeRange{K::Yesterday}; }),
         "yesterday-end", 1, false},
        {"this week on a Sunday is today", with(query("clock"), [](auto& q) { q.time_range = SearchTimeRange{K::ThisWeek}; }),
         "today-start", 1, false},
        {"custom from > to", with(query(""), [](auto& q) { q.time_range = SearchTimeRange{K::Custom, kSun15, 0}; }), "", 0, false},
        {"repeat", query("echo"), "repeat", 1, false},
    };
    for (const auto& c : cases) {
        auto page = find(c.q);
        ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().to_string();
        EXPECT_EQ(ids(*page), c.ids) << c.name;
        EXPECT_EQ(page->total, c.total) << c.name;
        EXPECT_EQ(page->has_more, c.has_more) << c.name;
    }

    // Lone letters are not search words. A query that has text but yields no term is an error,
    // unlike an empty or blank one, which lists the documents.
    EXPECT_EQ(find(query("a b c")).error().to_string(), "invalid query: query produced no searchable terms");
    // An AND with a term nobody has reads no document.
    g_reads = 0;
    // The searches above have raised both counters, so they start again from zero here.
    g_document_reads = 0;
    auto none = find(query("alpha nosuchterm"));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->total, 0u);
    // Shows that the hook is counting at all; without this, the zero expected next could just mean
    // that tracing had stopped working.
    EXPECT_GT(g_reads.load(), 0);
    EXPECT_EQ(g_document_reads.load(), 0) << "the postings are read, no document";

    // Previews come back opened.
    auto page = find(query("quarterly"));
    ASSERT_EQ(page->results.size(), 1u);
    EXPECT_EQ(page->results[0].text_preview, "report quarterly");
    // The extension keeps the case it was stored with, although the filter compares without regard
    // to case.
    EXPECT_EQ(page->results[0].file_extensions, std::vector<std::string>{"PDF"});
    EXPECT_EQ(page->results[0].content_type, SearchFileType::File);
}

// A text search needs the search key and fails when the session is locked. A search by filters
// alone needs no key and still lists entries, but without their encrypted previews.
TEST_F(SearchQueries, LockedSessionAndBlockedIndex) {
    add({"one", "private notes", kSun15, kSun15});
    ASSERT_TRUE(block_on(adapter->lock(td_core::SpaceId("space"))));
    EXPECT_EQ(find(query("notes")).error().to_string(), "encryption session is locked");
    auto filters = find(query(""));
    ASSERT_TRUE(filters.has_value());
    ASSERT_EQ(filters->results.size(), 1u);
    EXPECT_FALSE(filters->results[0].text_preview.has_value());

    auto& logs = td_test::log_capture();
    // Throws away what was logged so far, so the count below covers just the two searches that
    // follow.
    logs.take();
    // Gives the index the mark of a different version. The terms stored under it cannot be relied
    // on to match what a query now derives, so searches must be refused.
    exec(*pool->get().value(), "UPDATE search_index_meta SET index_version = 'search-v1'");
    // Two searches, because the error has to come each time while the warning is logged once. The
    // check happens before a posting or a document is read.
    for (int i = 0; i < 2; ++i) {
        g_reads = 0;
        EXPECT_EQ(find(query("")).error().to_string(), "search index not ready");
        EXPECT_EQ(g_reads.load(), 0);
    }
    int warned = 0;
    for (const auto& e : logs.take()) {
        // The escapes are the UTF-8 bytes of the dash in the message. A hex escape swallows any
        // hex digits that follow it, and here the space ends it.
        if (e.message != "index version mismatch \xE2\x80\x94 blocking search") continue;
        ++warned;
        EXPECT_EQ(e.field("stored_version"), "search-v1");
        EXPECT_EQ(e.field("current_version"), "search-v7");
        EXPECT_EQ(e.field("profile_id"), "default");
    }
    EXPECT_EQ(warned, 1);
    // The statement above changed the version alone, so this flag was set by the search itself and
    // is kept in the database.
    EXPECT_EQ(count("SELECT search_blocked FROM search_index_meta"), 1);
}

TEST_F(SearchQueries, ListsLongerThanTheVariableLimitGiveTheSameAnswer) {
    // 5000 entries share one term and 2000 of them a second one, written in one transaction: an OR
    // of both has candidates enough to be read in one pass, an AND few enough for lookups.
    const auto tag = [&](const char* term) {
        return td_infra::search::pipeline::hmac_sha256(key(), tdlib::crypto::as_bytes(term)).value();
    };
    const auto common = tag("common");
    const auto some = tag("some");
    // Two of every five numbers qualify, which makes 2000 of 5000.
    const auto holds_some = [](int i) { return i % 5 == 1 || i % 5 == 2; };
    {
        // The inner scope gives the connection back before the searches start and before
        // open_pool() drops the pool it came from.
        auto c = pool->get().value();
        auto tx = tdlib::sqlite::Transaction::begin(*c).value();
        auto doc = c->prepare("INSERT INTO search_document VALUES ('default', ?, 'ev', ?, ?, 'text', '[]', 'text/plain', 1, "
                              "'search-v7', NULL)").value();
        auto post = c->prepare("INSERT INTO search_posting VALUES ('default', ?, ?, 1, 1)").value();
        const auto add_posting = [&](const auto& t, const std::string& id) {
            // The statement is used again for each row: SQLite refuses to bind new values to a
            // statement that has run and was not reset. An ASSERT that fails in this lambda leaves
            // the lambda only.
            ASSERT_TRUE(post.bind_all(std::span<const std::uint8_t>(t), id).has_value());
            ASSERT_TRUE(post.execute().has_value());
            (void)post.reset();
        };
        for (int i = 0; i < 5000; ++i) {
            const std::string id = "n" + std::to_string(i);
            // Active times repeat after 700 entries, so 7 or 8 entries share each one and the
            // number of matched terms and the capture time have to decide between them.
            ASSERT_TRUE(doc.bind_all(id, std::int64_t{i % 700}, std::int64_t{i}).has_value());
            ASSERT_TRUE(doc.execute().has_value());
            (void)doc.reset();
            add_posting(common, id);
            if (holds_some(i)) add_posting(some, id);
        }
        ASSERT_TRUE(tx.commit().has_value());
    }
    // The expected pages: active time, then matched terms, then capture time, all descending.
    const auto expected = [&](bool all, std::uint32_t offset, std::uint32_t limit) {
        // The tuple's fields stand in ranking order, so sorting with std::greater gives the page
        // order directly. The capture time equals the entry's number, so no two tuples are equal,
        // and the id can be rebuilt from it.
        std::vector<std::tuple<int, int, int>> keyed;  // active, matched, captured
        for (int i = 0; i < 5000; ++i) {
            const int matched = holds_some(i) ? 2 : 1;
            if (!all || matched == 2) keyed.emplace_back(i % 700, matched, i);
        }
        std::sort(keyed.begin(), keyed.end(), std::greater<>());
        std::string out;
        for (auto k = offset; k < offset + limit && k < keyed.size(); ++k) {
            out += (out.empty() ? "n" : ",n") + std::to_string(std::get<2>(keyed[k]));
        }
        return out;
    };
    for (const auto op : {SearchOperator::Or, SearchOperator::And}) {
        auto q = query("common some", op);
        q.offset = 100;
        q.limit = 120;
        g_variable_limit = 0;
        // The pool is opened anew after each change of the limit, so that no connection set up
        // under the previous value is used.
        open_pool();
        auto wide = find(q).value();
        g_variable_limit = 999;
        open_pool();
        auto narrow = find(q).value();
        const bool all = op == SearchOperator::And;
        // Both totals are above 999, so with the narrow limit the matching ids do not fit into one
        // statement. The answer must still be the same as with the wide one.
        EXPECT_EQ(wide.total, all ? 2000u : 5000u);
        EXPECT_EQ(narrow.total, wide.total);
        EXPECT_EQ(ids(wide), expected(all, 100, 120));
        EXPECT_EQ(ids(narrow), ids(wide));
        // The page ends at 100 + 120 = 220, well short of 2000 and of 5000.
        EXPECT_TRUE(narrow.has_more);
    }
}

TEST_F(SearchQueries, AndFindsEveryEntryHoldingAllTermsHoweverSparse) {
    // 3000 entries: "common" in all but every 7th, "third" in every 3rd, "rare" in every 101st.
    // Between two rare entries lie dozens of common ones, which an AND skips by seeking.
    const auto tag = [&](const char* term) {
        return td_infra::search::pipeline::hmac_sha256(key(), tdlib::crypto::as_bytes(term)).value();
    };
    // The rules that fill the table are also the ones used to work out the expected answers, so
    // the two cannot drift apart.
    const std::map<std::string, std::function<bool(int)>> holds = {
        {"common", [](int i) { return i % 7 != 0; }},
        {"third", [](int i) { return i % 3 == 0; }},
        {"rare", [](int i) { return i % 101 == 0; }},
    };
    // With 3000 entries there are 30 rare ones, 0 to 2929. Five of them are multiples of 7 and
    // lack "common", so "rare common" finds 25; adding "third" leaves 8.
    constexpr int kEntries = 3000;
    {
        auto c = pool->get().value();
        auto tx = tdlib::sqlite::Transaction::begin(*c).value();
        auto doc = c->prepare("INSERT INTO search_document VALUES ('default', ?, 'ev', ?, ?, 'text', '[]', 'text/plain', 1, "
                              "'search-v7', NULL)").value();
        auto post = c->prepare("INSERT INTO search_posting VALUES ('default', ?, ?, 1, 1)").value();
        for (int i = 0; i < kEntries; ++i) {
            // Ids compare as text, where "n10" comes before "n2". Order by id therefore differs
            // from order by time, and results have to be sorted after they are gathered.
            const std::string id = "n" + std::to_string(i);
            ASSERT_TRUE(doc.bind_all(id, std::int64_t{i}, std::int64_t{i}).has_value());
            ASSERT_TRUE(doc.execute().has_value());
            (void)doc.reset();
            for (const auto& [term, has] : holds) {
                if (!has(i)) continue;
                const auto t = tag(term.c_str());
                ASSERT_TRUE(post.bind_all(std::span<const std::uint8_t>(t), id).has_value());
                ASSERT_TRUE(post.execute().has_value());
                (void)post.reset();
            }
        }
        ASSERT_TRUE(tx.commit().has_value());
    }
    // The same terms come in different orders, with the rarest first, in the middle and last. The
    // order in which they are typed must not change what an AND finds.
    const std::vector<std::vector<std::string>> queries = {
        {"rare", "common"}, {"common", "rare", "third"}, {"third", "rare"}, {"common", "third"}};
    for (const auto& terms : queries) {
        std::string text, expected;
        std::uint32_t total = 0;
        for (const auto& t : terms) text += t + " ";
        // Counts down because the active time equals i and the newest entry comes first. In an AND
        // all hits match the same number of terms, so nothing else affects the order.
        for (int i = kEntries - 1; i >= 0; --i) {
            if (!std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return holds.at(t)(i); })) continue;
            expected += (expected.empty() ? "n" : ",n") + std::to_string(i);
            ++total;
        }
        auto q = query(text, SearchOperator::And);
        // The page is large enough for each result, so the whole list is compared and not just its
        // start.
        q.limit = kEntries;
        auto page = find(q);
        ASSERT_TRUE(page.has_value()) << text;
        EXPECT_EQ(page->total, total) << text;
        EXPECT_EQ(ids(*page), expected) << text;
    }
}

TEST_F(SearchQueries, SearchesInPartsGiveTheSameAnswer) {
    // 4000 entries of uneven id lengths; "common" in all but every 7th, "some" in every 5th and
    // 6th. Every third shares one active and capture time, so the read order (entry id order)
    // decides among them, across the parts' borders too. Entries of another profile sort between.
    const auto tag = [&](const char* term) {
        return td_infra::search::pipeline::hmac_sha256(key(), tdlib::crypto::as_bytes(term)).value();
    };
    const auto common = tag("common");
    const auto some = tag("some");
    const auto has_common = [](int i) { return i % 7 != 0; };
    const auto has_some = [](int i) { return i % 5 == 0 || i % 6 == 0; };
    // 7919 and 4000 have no common factor, so the 4000 numbers give 4000 different ids in a
    // scattered order. For example, 1 becomes "m3919" and 2 becomes "k3838". Entries written one
    // after another thus land in different parts.
    const auto id_of = [](int i) { return (i % 2 ? "m" : "k") + std::to_string(i * 7919 % 4000); };
    const auto active_of = [](int i) { return i % 3 == 0 ? std::int64_t{500} : std::int64_t{i % 900}; };
    constexpr int kEntries = 4000;
    g_part_cuts = 0;
    {
        auto c = pool->get().value();
        auto tx = tdlib::sqlite::Transaction::begin(*c).value();
        auto doc = c->prepare("INSERT INTO search_document VALUES (?, ?, 'ev', ?, ?, 'text', '[]', 'text/plain', 1, "
                              "'search-v7', NULL)").value();
        auto post = c->prepare("INSERT INTO search_posting VALUES (?, ?, ?, 1, 1)").value();
        const auto add_posting = [&](const std::string& profile, const auto& t, const std::string& id) {
            ASSERT_TRUE(post.bind_all(profile, std::span<const std::uint8_t>(t), id).has_value());
            ASSERT_TRUE(post.execute().has_value());
            (void)post.reset();
        };
        for (int i = 0; i < kEntries; ++i) {
            // Every tenth entry, 400 in all, belongs to another profile but carries the same tags.
            // A search that ignored the profile at a border between parts would count or return
            // them.
            const std::string profile = i % 10 == 9 ? "other" : "default";
            ASSERT_TRUE(doc.bind_all(profile, id_of(i), active_of(i), active_of(i)).has_value());
            ASSERT_TRUE(doc.execute().has_value());
            (void)doc.reset();
            if (has_common(i)) add_posting(profile, common, id_of(i));
            if (has_some(i)) add_posting(profile, some, id_of(i));
        }
        ASSERT_TRUE(tx.commit().has_value());
    }
    // Active time, then matched terms, then capture time, all descending; then entry id.
    const auto expected = [&](SearchOperator op, std::uint32_t offset, std::uint32_t limit) {
        std::vector<std::tuple<std::int64_t, int, std::int64_t, std::string>> keyed;
        for (int i = 0; i < kEntries; ++i) {
            const int matched = int{has_common(i)} + int{has_some(i)};
            // Leaves out the other profile, entries that hold neither term and, for an AND, those
            // that hold just one.
            if (i % 10 == 9 || matched == 0 || (op == SearchOperator::And && matched < 2)) continue;
            keyed.emplace_back(active_of(i), matched, active_of(i), id_of(i));
        }
        // std::greater does not fit here, because the last key, the id, goes up while the others
        // go down. The capture time is written equal to the active time, so it never decides in
        // this test; entries with equal matches fall through to the id.
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
            if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
            if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) > std::get<2>(b);
            return std::get<3>(a) < std::get<3>(b);
        });
        std::string out;
        for (auto k = offset; k < offset + limit && k < keyed.size(); ++k) out += (out.empty() ? "" : ",") + std::get<3>(keyed[k]);
        return std::pair{out, static_cast<std::uint32_t>(keyed.size())};
    };
    for (const auto op : {SearchOperator::And, SearchOperator::Or}) {
        // The pages are the start, a long middle stretch and a far offset. Fewer than 3000 entries
        // hold both terms, so for the AND the last one lies past the end: an empty page that must
        // still report the right total.
        for (const auto& [offset, limit] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 60}, {137, 900}, {3000, 50}}) {
            auto q = query("common some", op);
            q.offset = offset;
            q.limit = limit;
            const auto [want, total] = expected(op, offset, limit);
            // Setting the size back makes the first search run in one piece, and the unchanged
            // count of cuts proves it. The profile has 3600 documents, so a size of 300 then
            // forces parts.
            index->set_documents_per_part(SqliteSearchIndex::kDocumentsPerPart);
            const int cuts_before = g_part_cuts;
            auto whole = find(q).value();
            EXPECT_EQ(g_part_cuts, cuts_before) << "searched in parts";
            index->set_documents_per_part(300);
            auto parts = find(q).value();
            for (const auto* page : {&whole, &parts}) {
                EXPECT_EQ(page->total, total);
                EXPECT_EQ(ids(*page), want) << offset;
                EXPECT_EQ(page->has_more, offset + page->results.size() < total);
            }
        }
    }
    // Six searches ran in parts, and the part size was switched back and forth between them, yet
    // the statement that finds the borders ran a single time.
    EXPECT_EQ(g_part_cuts, 1) << "the cuts are found once and reused";

    // Searches at once share the part threads and the pool's idle connections: each gets the
    // same answer, whether it ran in parts or (connections taken) in one.
    auto q = query("common some", SearchOperator::Or);
    // The part size is still 300 from the loop above, so these searches try to run in parts as
    // well.
    q.limit = 200;
    const auto [want, total] = expected(SearchOperator::Or, 0, 200);
    // The coroutine reads its captures through the lambda object. That works because block_on
    // waits for the end within the same expression, so the temporary lambda is still alive.
    auto together = block_on([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::vector<tdlib::async::JoinHandle<std::expected<td_core::SearchPage, SearchIndexError>>> running;
        // All six are started before the first one is joined; awaiting each search directly would
        // run them one after another.
        for (int i = 0; i < 6; ++i) running.push_back(tdlib::async::spawn(ex, index->search(q)));
        std::vector<std::string> got;
        for (auto& r : running) {
            auto page = co_await r.join();
            // Two results are nested here: the outer one says whether the task could be joined,
            // the inner one whether the search succeeded. Either failure becomes "failed", which
            // equals no expected answer.
            got.push_back(page && *page ? ids(**page) + "/" + std::to_string((*page)->total) : "failed");
        }
        co_return got;
    }());
    for (const auto& got : together) EXPECT_EQ(got, want + "/" + std::to_string(total));
}

}  // namespace

namespace {

// A copied text is found again by each of its words as typed, by the pieces of a compound word
// and by the camel-case parts of a word, inside a sentence as well as alone; the pipeline's own
// single-string cases still give their terms.
TEST_F(SearchQueries, EveryWordOfACopiedTextFindsIt) {
    // `pieces` lists queries that must find the text in addition to its words as typed. An empty
    // list, as for "7", still leaves the word itself to be asked.
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"see example.com for details", {"example", "com"}},
        {"getUserName from the server", {"get", "User", "name"}},
        {"report-final.pdf attached", {"report", "final.pdf", "final", "pdf"}},
        {"iPhone and iPad", {"phone", "Pad"}},
        {"x86_64 build", {"x86", "64"}},
        {"version v2.3.1 released", {"v2", "3", "1"}},
        {"mail user@example.com today", {"user", "example.com", "example", "com", "user@example"}},
        {"The quick (brown) fox, jumps;", {"(brown)", "brown", "fox", "jumps"}},
        {"Hello World", {"hello"}},
        {"report-final.pdf", {"report", "final.pdf", "final", "pdf"}},
        {"HTMLParser", {"html", "parser", "HTML"}},
        {"fooBar", {"foo", "bar"}},
        {"中文搜索", {"中文", "文搜", "搜索", "中"}},
        {"7", {}},
        // Two-character Korean and Japanese words.
        {"안녕하세요 세계", {"안녕", "세계", "안녕하세요"}},
        {"한국 사람 한국어", {"한국", "사람", "한국어"}},
        {"학생", {"학생"}},
        {"ペン と データ", {"ペン", "データ"}},
        // Runs of adjacent pieces inside a longer word, from either end or the middle.
        {"visit www.example.com today", {"example.com", "www.example", "www.example.com"}},
        {"github.com/acme/widget-tools", {"widget-tools", "acme/widget-tools", "github.com/acme", "com/acme"}},
        {"report-final.pdf", {"report-final", "Report-Final"}},
        {"CamelCaseWord.method_name()", {"method_name", "CamelCaseWord.method", "method_name()"}},
        {"/usr/local/bin/tool", {"/usr/local", "usr/local", "local/bin", "/usr/local/bin", "bin/tool/"}},
        {"v1.2.3", {"1.2.3", "v1.2", "2.3", "1.2"}},
        {"a.b.c.d.e.f", {"a.b.c.d.e.f", "b.c.d.e.f", "a.b.c.d.e", "c.d.e", "b.c"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) add({"c" + std::to_string(i), cases[i].text, 1000 + std::int64_t(i), 1000});
    // Built by hand instead of through add(), because add() fills in a text. This entry has
    // nothing but names, paths and a link.
    td_core::SearchableContent files;
    files.entry_id = td_core::EntryId("files");
    files.event_id = td_core::EventId("ev-files");
    files.file_type = SearchFileType::File;
    files.file_names = {"my-file", "Quarterly Report-2024.xlsx"};
    files.file_paths = {"C:\\Users\\me\\report.final.pdf"};
    files.urls = {" http://127.0.0.1:8080/docs/intro?q=1&lang=en "};
    auto built = td_infra::search::pipeline::SearchPipeline().build_entry(files, key()).value();
    ASSERT_TRUE(block_on(index->index_entry(built.document, built.postings)).has_value());
    td_core::SearchableContent links;
    links.entry_id = td_core::EntryId("links");
    links.event_id = td_core::EventId("ev-links");
    links.file_type = SearchFileType::Link;
    links.urls = {"https://www.example.com/", "https://www.shop.org/cart/items"};
    built = td_infra::search::pipeline::SearchPipeline().build_entry(links, key()).value();
    ASSERT_TRUE(block_on(index->index_entry(built.document, built.postings)).has_value());

    // Returns an AssertionResult, so a failed EXPECT_TRUE prints the query, the id looked for and
    // what was found instead. Other entries may match as well; the wanted one just has to be among
    // them.
    const auto finds = [&](const std::string& q, const std::string& id) {
        auto page = find(query(q));
        if (!page) return ::testing::AssertionFailure() << q << ": " << page.error().to_string();
        for (const auto& r : page->results)
            if (r.entry_id.str() == id) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << q << " does not find " << id << " (found " << ids(*page) << ")";
    };
    // The same check for a complete query, used where the operator is not the default AND.
    const auto finds_with = [&](SearchQuery q, const std::string& id) {
        auto page = find(q);
        if (!page) return ::testing::AssertionFailure() << q.text << ": " << page.error().to_string();
        for (const auto& r : page->results)
            if (r.entry_id.str() == id) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << q.text << " does not find " << id << " (found " << ids(*page) << ")";
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "c" + std::to_string(i);
        // Asks for the listed pieces, for each word between white space, and for each term the
        // tokenizer makes of that word. A term the query side can produce but the index lacks
        // would show up here.
        std::vector<std::string> queries = cases[i].pieces;
        for (const auto word : tdlib::text::split_whitespace(cases[i].text)) {
            queries.emplace_back(word);
            // Every term the query derives from the word, typed on its own.
            for (auto& term : td_infra::search::tokenizer::tokenize(word, false)) queries.push_back(std::move(term));
        }
        for (const auto& q : queries) EXPECT_TRUE(finds(q, id));
        // With AND, the whole text typed as a query needs each of its terms to be present in the
        // entry.
        EXPECT_TRUE(finds(cases[i].text, id));
    }
    // "fil" and "quar" are starts of words. They are found because names and links also get
    // postings for prefixes, which plain text does not.
    for (const char* q : {"my-file", "file", "fil", "Quarterly Report-2024.xlsx", "Report-2024.xlsx", "report-2024", "2024",
                          "quar", "xlsx", "127.0.0.1", "docs", "intro", "lang", "Users", "report.final.pdf", "report.final"})
        EXPECT_TRUE(finds(q, "files"));
    for (const char* q : {"example.com", "www.example", "shop.org", "www.shop.org", "cart", "shop"}) EXPECT_TRUE(finds(q, "links"));
    // Words of different entries together find neither.
    EXPECT_EQ(find(query("example.com getUserName")).value().total, 0u);
    // Pieces that are not adjacent in one word, or not in this order, are no run.
    for (const char* q : {"www.com", "com.example", "final-report", "usr/bin", "3.2.1"})
        EXPECT_EQ(find(query(q)).value().total, 0u) << q;
    // Any word of a compound finds what holds any of its pieces, as before.
    EXPECT_TRUE(finds_with(query("final-report", SearchOperator::Or), "c2"));
}

}  // namespace

namespace {

// A copy as the user made it: text, a link list or a file list.
struct Copied {
    // Comes first so that a case can give a text alone. A case with just links or files has to
    // write an empty text before them.
    std::string text;
    std::vector<std::string> urls = {};
    std::vector<std::string> paths = {};
    std::string html = {};  // copied as HTML instead of the text, when set
};

// The words a user reads in ordinary copies, next to the punctuation prose puts around them, in
// Korean with particles, in Chinese and Japanese without spaces, in links and in files.
TEST_F(SearchQueries, WordsAUserSeesFindTheirCopy) {
    struct Case {
        Copied copy;
        std::vector<std::string> queries;
    };
    // Many queries differ from the copy in case, width or the punctuation around them. "STRASSE"
    // must find "Straße", and "abc123" the full-width form, so indexing and searching have to fold
    // characters the same way.
    const std::vector<Case> cases = {
        {{"clone github.com/acme/widget-tools, then build"}, {"widget-tools", "github.com/acme", "acme/widget-tools"}},
        {{"(report-final) we sent report-final, then left"}, {"report-final"}},
        {{"run `make-install` now"}, {"make-install"}},
        {{"key=foo-bar;"}, {"foo-bar", "key=foo-bar"}},
        {{"write to name@corp-mail.com"}, {"corp-mail.com", "name@corp-mail"}},
        {{"see /var/log/syslog, it grows"}, {"log/syslog", "/var/log"}},
        {{"[docs](https://example.com/docs/intro)"}, {"docs/intro", "example.com"}},
        {{"https://shop.example/search?q=red-shoes&page=2"}, {"red-shoes"}},
        {{"widget-tools: a kit. widget-tools? yes"}, {"widget-tools"}},
        {{"请下载my-app.tar.gz文件"}, {"my-app.tar.gz", "tar.gz", "下载"}},
        {{"github.com/acme/widget-toolsを使う"}, {"widget-tools", "使う"}},
        {{"GitHub에서 받은 파일"}, {"GitHub", "github", "GitHub에서", "받은"}},
        {{"Python으로 작성한 코드"}, {"python"}},
        {{"iPhone을 샀다"}, {"iphone"}},
        {{"2026년 12월"}, {"2026", "12"}},
        {{"이 책은 정말 좋다"}, {"책", "책은"}},
        {{"", {"https://github.com/acme/widget-tools?tab=readme#install"}},
         {"https://github.com/acme/widget-tools?tab=readme#install", "github.com/acme", "acme/widget-tools"}},
        {{"", {}, {"/home/me/my-project/src/main.rs"}}, {"src/main.rs", "my-project/src/main.rs", "main.rs"}},
        {{"/usr/local/bin/tool"}, {"/usr", "/bin", "/usr/local"}},
        {{"/etc/hosts"}, {"/etc"}},
        {{"~/.bashrc"}, {".bashrc"}},
        {{"--verbose=true"}, {"--verbose"}},
        {{"the quick brown fox jumps over the lazy dog"}, {"quick?", "(lazy)", "fox.", "\"quick brown\""}},
        {{"C'est l'été à l'hôpital"}, {"été", "hôpital", "l'été"}},
        {{"Straße"}, {"STRASSE", "strasse"}},
        {{"İSTANBUL"}, {"istanbul", "İstanbul"}},
        {{"ＡＢＣ１２３"}, {"123", "abc123"}},
        {{"party 🎉 tonight 👍🏽"}, {"🎉", "👍🏽"}},
        {{"std::vector<int> v;"}, {"std::vector", "vector<int>"}},
        {{"getUser_name()"}, {"user_name", "getUser_name", "getuser_name"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        td_core::SearchableContent c;
        c.entry_id = td_core::EntryId("c" + std::to_string(i));
        c.event_id = td_core::EventId("ev-c" + std::to_string(i));
        // An empty string means that no text was copied, so the field stays unset rather than
        // being set to an empty text.
        if (!cases[i].copy.text.empty()) c.text = cases[i].copy.text;
        c.urls = cases[i].copy.urls;
        c.file_paths = cases[i].copy.paths;
        c.active_time_ms = 1000 + static_cast<std::int64_t>(i);
        auto e = td_infra::search::pipeline::SearchPipeline().build_entry(c, key()).value();
        ASSERT_TRUE(block_on(index->index_entry(e.document, e.postings)).has_value());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (const auto& q : cases[i].queries) {
            auto page = find(query(q));
            ASSERT_TRUE(page.has_value()) << q << ": " << page.error().to_string();
            // The commas on both sides make the match exact; without them, looking for "c1" would
            // also succeed on "c12".
            EXPECT_NE(("," + ids(*page) + ",").find(",c" + std::to_string(i) + ","), std::string::npos)
                << q << " does not find " << (cases[i].copy.text.empty() ? "its copy" : cases[i].copy.text) << " (found "
                << ids(*page) << ")";
        }
    }
    // Not adjacent, or in another order, is no run.
    for (const char* q : {"widget-acme", "local/tool", "foo=bar", "tools/widget"}) EXPECT_EQ(find(query(q)).value().total, 0u) << q;
}

// Texts made from a fixed seed out of prose in several scripts, compounds with the punctuation
// around them, links, paths, e-mail addresses and identifiers: every word a user can see in a
// text finds it, typed as it stands and with punctuation around it.
TEST_F(SearchQueries, EveryVisibleWordOfGeneratedTextsFindsIt) {
    // With a fixed seed a failure comes back on the next run, and the trace names the seed. The
    // standard does not fix what uniform_int_distribution returns, so another standard library may
    // produce other texts.
    const std::uint32_t seed = 20261216;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Returns a reference into the list, so the list must outlive its use. Each pick draws from
    // the shared generator: a pick added or removed anywhere changes the texts made after it.
    const auto pick = [&rng](const auto& list) -> const auto& {
        return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)];
    };
    // The draw is 0 to 99, so 0 percent never succeeds and 100 always does.
    const auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    static const std::vector<std::string> kLatin = {"the", "report", "Server", "meeting", "tomorrow", "über", "café",
                                                    "Straße", "naïve", "build", "release", "Quarterly", "notes"};
    static const std::vector<std::string> kPieces = {"acme", "widget", "tools", "v2", "x86", "64", "main", "src",
                                                     "README", "getUser", "api", "config", "2026", "Doc", "io", "rs"};
    static const std::vector<std::string> kHangul = {"파일", "코드", "회의", "보고서", "책"};
    static const std::vector<std::string> kParticles = {"에서", "으로", "을", "를", "은", "는", "이", "가", "년", "의"};
    static const std::vector<std::string> kCjk = {"请下载", "文件", "使う", "東京タワー", "を", "中文搜索", "データ"};
    static const std::vector<std::string> kSeparators = {"-", ".", "/", "_", ":", "@", "="};
    static const std::vector<std::string> kAround = {",", ";", ":", "?", "!", "(", ")", "[", "]", "\"", "'", "`", "<", ">"};
    static const std::vector<std::pair<std::string, std::string>> kWraps = {
        {"(", ")"}, {"\"", "\","}, {"", "?"}, {"[", "];"}, {"`", "`"}, {"<", ">"}, {"'", "'!"}, {"", ":"}};

    // What nobody sees or types, and Turkish words in both cases (the capitals of "i" and "ı" are
    // "İ" and "I").
    static const std::vector<std::string> kInvisible = {"\u00AD", "\u200B", "\u200C", "\u200D", "\u2060", "\uFEFF", "\uFE0F"};
    static const std::vector<std::string> kSymbols = {"⚠", "✔", "❤", "☀", "✈"};
    static const std::vector<std::string> kTurkish = {"ışık", "yandı", "toplantı", "notları", "ılık", "kırmızı",
                                                      "şimdi", "izmir", "çiçek", "ıspanak", "iyi", "dikkat"};
    // In these names the sign belongs to the word; without it just a lone letter would be left.
    static const std::vector<std::string> kNamed = {"C++", "C#", "F#"};
    // Characters that look like a hyphen on a page. Users type "-", so a word joined with one of
    // these must be found by its plain form.
    static const std::vector<std::string> kHyphens = {"\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2212", "\uFE63", "\uFF0D"};
    // A text as a page would hold it: what HTML must escape escaped, and other characters written
    // as named or numeric references now and then.
    const auto to_html = [&](const std::string& text) {
        static const std::vector<std::pair<std::string, std::vector<std::string>>> kNamedRefs = {
            {"’", {"&rsquo;"}}, {"‘", {"&lsquo;"}}, {"é", {"&eacute;"}}, {"ü", {"&uuml;"}}, {"ß", {"&szlig;"}},
            {"\u00AD", {"&shy;"}}, {"\u2013", {"&ndash;"}}, {"\u2014", {"&mdash;"}}, {"+", {"&#43;", "&#x2B;"}},
            {"'", {"&#39;", "&apos;"}}, {"\"", {"&quot;", "&#34;"}}};
        std::string out = "<p>";
        for (const auto ch : tdlib::text::Utf8Chars(text)) {
            const std::string c = text.substr(ch.offset, ch.len);
            // "&", "<" and ">" are escaped each time, because left bare they could be read as
            // markup and "std::vector<int>" would lose its "<int>".
            if (c == "&") out += "&amp;";
            else if (c == "<") out += "&lt;";
            else if (c == ">") out += "&gt;";
            else if (const auto it = std::ranges::find(kNamedRefs, c, &std::pair<std::string, std::vector<std::string>>::first);
                     it != kNamedRefs.end() && chance(70))
                out += pick(it->second);
            else if (ch.c >= 0x80 && chance(30))
                out += chance(50) ? fmt::format("&#{};", static_cast<std::uint32_t>(ch.c)) : fmt::format("&#x{:X};", static_cast<std::uint32_t>(ch.c));
            else out += c;
        }
        return out + "</p>";
    };
    // Handles the two letters that the general case mapping gets wrong for Turkish and leaves the
    // rest to it. "izmir" becomes "İZMİR" and "ışık" becomes "IŞIK", and lowering these brings the
    // first forms back.
    const auto turkish_case = [](const std::string& w, bool upper) {
        std::string out;
        for (const auto ch : tdlib::text::Utf8Chars(w)) {
            const std::string c = w.substr(ch.offset, ch.len);
            if (upper) out += c == "i" ? "İ" : c == "ı" ? "I" : tdlib::text::to_upper_full(c);
            else out += c == "İ" ? "i" : c == "I" ? "ı" : tdlib::text::to_lower_full(c);
        }
        return out;
    };
    // `w` with `inside` put at a character boundary within it.
    const auto put_inside = [&rng](const std::string& w, const std::string& inside) {
        // Collects the starts of all characters but the first, so the insertion lies inside the
        // word and never splits a multi-byte character. A word of one character has no such place
        // and gets it at its end.
        std::vector<std::size_t> cuts;
        for (const auto ch : tdlib::text::Utf8Chars(w))
            if (ch.offset > 0) cuts.push_back(ch.offset);
        if (cuts.empty()) return w + inside;
        const std::size_t at = cuts[rng() % cuts.size()];
        return w.substr(0, at) + inside + w.substr(at);
    };

    struct Text {
        Copied copy;
        std::vector<std::string> words;  // what the user sees, as written
    };
    // Each maximal run of letters and digits (a lone letter is no search word).
    const auto runs_of = [](const std::string& s, std::vector<std::string>& out) {
        std::string cur;
        const auto flush = [&] {
            // The size is in bytes. A lone ASCII letter is dropped and a lone digit kept, while a
            // single character such as "책" takes several bytes and is therefore kept as a word.
            if (cur.size() > 1 || (cur.size() == 1 && std::isdigit(static_cast<unsigned char>(cur[0])))) out.push_back(cur);
            cur.clear();
        };
        for (const auto ch : tdlib::text::Utf8Chars(s)) {
            if (tdlib::text::is_alphabetic(ch.c) || tdlib::text::is_numeric(ch.c)) cur.append(s.substr(ch.offset, ch.len));
            else flush();
        }
        // Adds the run that reaches to the end of the string, which no following separator has
        // closed.
        flush();
    };
    // A compound of `n` pieces: the whole of it and each run of up to four adjacent pieces.
    const auto compound = [&](std::size_t n, std::vector<std::string>& words) {
        // seps[i] stands between pieces[i] and pieces[i + 1], so there is one separator fewer than
        // there are pieces.
        std::vector<std::string> pieces, seps;
        for (std::size_t i = 0; i < n; ++i) {
            pieces.push_back(pick(kPieces));
            if (i + 1 < n) seps.push_back(pick(kSeparators));
        }
        std::string whole;
        for (std::size_t i = 0; i < n; ++i) whole += pieces[i] + (i + 1 < n ? seps[i] : "");
        words.push_back(whole);
        for (std::size_t i = 0; i < n; ++i) {
            std::string run = pieces[i];
            // Gives runs of 2 to 4 pieces: "a-b.c" adds "a-b", "a-b.c" and "b.c". Single pieces
            // are not added here; runs_of picks them out of the finished text.
            for (std::size_t j = i + 1; j < n && j - i < 4; ++j) {
                run += seps[j - 1] + pieces[j];
                words.push_back(run);
            }
        }
        return whole;
    };
    const auto make_text = [&]() {
        Text t;
        std::string text, seen;  // as copied, and as a user sees it
        const int items = std::uniform_int_distribution<int>(2, 6)(rng);
        for (int k = 0; k < items; ++k) {
            std::string item, visible;
            // Ten equally likely kinds; 7 falls to the default, and 3 and 4 share a branch, so
            // punctuated compounds come up twice as often.
            switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
                case 8: {  // something nobody sees inside a word or compound, or after a symbol; a typographic apostrophe or hyphen
                    const int how = std::uniform_int_distribution<int>(0, 4)(rng);
                    if (how == 0) {
                        visible = pick(kLatin);
                        // The hidden character goes into the copy alone. The expected word stays
                        // without it, as a user would read and type it.
                        item = put_inside(visible, pick(kInvisible));
                        t.words.push_back(visible);
                    } else if (how == 1) {
                        visible = compound(2 + rng() % 3, t.words);
                        // compound() has already recorded its words without the hidden character,
                        // so a run is expected to match even where the character falls inside it.
                        item = put_inside(visible, pick(kInvisible));
                    } else if (how == 2) {
                        const std::string symbol = pick(kSymbols);
                        const std::string word = pick(kLatin);
                        item = symbol + "\uFE0F" + word;
                        visible = symbol + word;
                        t.words.push_back(word);
                        t.words.push_back(symbol);
                    } else if (how == 3) {
                        const std::string a = pick(kLatin), b = pick(kLatin);
                        item = a + (chance(50) ? "’" : "‘") + b;
                        // Copied with a curly quote but asked for with the straight one from the
                        // keyboard.
                        visible = a + "'" + b;
                        t.words.push_back(visible);
                    } else {
                        const std::string a = pick(kPieces), b = pick(kPieces);
                        item = a + pick(kHyphens) + b;
                        visible = a + "-" + b;
                        t.words.push_back(visible);
                    }
                    break;
                }
                case 9: {  // Turkish in either case, or a language's name with "+" or "#"
                    if (chance(25)) {
                        item = pick(kNamed);
                        // Must be added by hand, since runs_of would see a single letter here and
                        // drop it.
                        t.words.push_back(item);
                        break;
                    }
                    const std::string w = pick(kTurkish);
                    item = turkish_case(w, chance(50));
                    // The copy has one case, picked at random, and both forms are asked for. The
                    // search has to bring dotted and dotless letters together.
                    t.words.push_back(turkish_case(w, false));
                    t.words.push_back(turkish_case(w, true));
                    break;
                }
                case 0: item = pick(kLatin); break;
                case 1: {  // Korean: a particle glued to a Latin word, digits or a Korean noun
                    const int base = std::uniform_int_distribution<int>(0, 2)(rng);
                    const std::string stem = base == 0 ? pick(kLatin) : base == 1 ? std::to_string(rng() % 3000) : pick(kHangul);
                    item = stem + pick(kParticles);
                    // runs_of sees the stem and its particle as one run of letters, so the stem on
                    // its own has to be recorded here.
                    t.words.push_back(stem);
                    break;
                }
                case 2: {  // Chinese or Japanese without spaces, a compound inside
                    const std::string before = pick(kCjk);
                    const std::string after = pick(kCjk);
                    item = before + compound(1 + rng() % 4, t.words) + after;
                    t.words.push_back(before);
                    t.words.push_back(after);
                    break;
                }
                case 3: case 4: {  // a compound with punctuation around it
                    // Up to eight pieces, which is longer than the runs recorded by compound();
                    // the whole compound is asked for at any length.
                    const std::string whole = compound(1 + rng() % 8, t.words);
                    item = (chance(50) ? pick(kAround) : "") + whole + (chance(70) ? pick(kAround) : "");
                    if (chance(20)) item += pick(kAround);
                    break;
                }
                case 5: {  // a link with a path and a query string
                    std::vector<std::string> parts;
                    std::string url = "https://" + compound(2 + rng() % 2, parts);
                    // The bound is drawn anew on each pass. The first pass always runs, so a link
                    // gets one to three path segments.
                    for (int s = 0; s < 1 + static_cast<int>(rng() % 3); ++s) url += "/" + compound(1 + rng() % 2, parts);
                    if (chance(60)) url += "?q=" + compound(2, parts) + "&page=" + std::to_string(rng() % 10);
                    t.words.insert(t.words.end(), parts.begin(), parts.end());
                    t.words.push_back(url);
                    // Some links are also put into the link list, so the same words then reach the
                    // index through two fields of one entry.
                    if (chance(30)) t.copy.urls.push_back(url);
                    item = chance(50) ? "(" + url + ")," : url;
                    break;
                }
                case 6: {  // a path or an e-mail address
                    std::vector<std::string> parts;
                    std::string path;
                    if (chance(50)) {
                        for (int s = 0; s < 2 + static_cast<int>(rng() % 4); ++s) path += "/" + compound(1 + rng() % 2, parts);
                        if (chance(30)) t.copy.paths.push_back(path);
                    } else {
                        path = compound(1 + rng() % 2, parts) + "@" + compound(2, parts);
                    }
                    t.words.insert(t.words.end(), parts.begin(), parts.end());
                    t.words.push_back(path);
                    // A local file pasted back as its URL.
                    if (path.starts_with("/")) t.words.push_back(tdlib::url::path_to_file_url(path).value());
                    item = chance(50) ? path + pick(kAround) : path;
                    break;
                }
                default: {  // an identifier
                    static const std::vector<std::string> kIds = {"getUser_name", "std::vector<int>", "parseHTTPResponse",
                                                                  "max_retry_count", "self.config.load()", "x86_64-linux"};
                    item = pick(kIds);
                    break;
                }
            }
            // Left empty when the copy looks exactly as it is written, which holds for all kinds
            // but the one with hidden or typographic characters.
            if (visible.empty()) visible = item;
            text += (text.empty() ? "" : " ") + item;
            seen += (seen.empty() ? "" : " ") + visible;
        }
        // Works on what is seen and not on what was copied; otherwise a hidden character would cut
        // a word in two and the halves would be expected.
        runs_of(seen, t.words);
        t.copy.text = text;
        // The plain text is kept beside the HTML, so a failure message can still show it.
        if (chance(20)) t.copy.html = to_html(text);
        return t;
    };

    std::vector<Text> texts;
    for (int i = 0; i < 1000; ++i) texts.push_back(make_text());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        td_core::SearchableContent c;
        c.entry_id = td_core::EntryId("t" + std::to_string(i));
        c.event_id = td_core::EventId("ev-t" + std::to_string(i));
        // Sets one or the other, never both: text wins over HTML in the pipeline, and the HTML
        // would go unindexed.
        if (texts[i].copy.html.empty()) c.text = texts[i].copy.text;
        else c.html = texts[i].copy.html;
        c.urls = texts[i].copy.urls;
        c.file_paths = texts[i].copy.paths;
        // Gives each text a time of its own, which lets the full search below single it out by its
        // time window.
        c.active_time_ms = 10'000 + static_cast<std::int64_t>(i);
        auto e = td_infra::search::pipeline::SearchPipeline().build_entry(c, key()).value();
        ASSERT_TRUE(block_on(index->index_entry(e.document, e.postings)).has_value());
    }
    // A search finds a text when the index holds every term tag the query asks for under that
    // text's entry: the stored postings are read once and each query's tags, made as the search
    // makes them, are looked up there; every 25th text is also asked through the whole search.
    std::map<std::string, std::set<std::string>> stored;
    {
        auto c = pool->get().value();
        // Tags are read as lower-case hex so that they compare equal to the output of hex_encode.
        auto st = c->prepare("SELECT entry_id, lower(hex(term_tag)) FROM search_posting").value();
        while (st.step().value()) stored[st.get_text(0).value()].insert(st.get_text(1).value());
    }
    const auto k = key();
    std::size_t missed = 0;
    // Stops after about 20 misses, since one broken rule would otherwise fill the log. The count
    // is checked between texts, so the last text may push it higher.
    for (std::size_t i = 0; i < texts.size() && missed < 20; ++i) {
        const std::string id = "t" + std::to_string(i);
        // A set, because a text often records the same word several times. Each word is asked for
        // bare and once inside a randomly chosen pair of marks.
        std::set<std::string> asked;
        for (const auto& w : texts[i].words) {
            asked.insert(w);
            const auto& [open, close] = pick(kWraps);
            asked.insert(open + w + close);
        }
        for (const auto& q : asked) {
            const auto tags = td_infra::search::search_terms::term_tags(td_infra::search::tokenizer::query_terms(q, false), k).value();
            // A word that yields no terms counts as missed. Without this check the loop over no
            // tags would leave it as found.
            bool found = !tags.empty();
            for (const auto& tag : tags)
                found = found && stored[id].contains(tdlib::text::hex_encode(tdlib::text::ByteView(tag)));
            // The full search runs for 40 of the 1000 texts, and only when the lookup has
            // succeeded, so a miss is reported once.
            if (found && i % 25 == 0) {
                SearchQuery sq = query(q);
                const std::int64_t at = 10'000 + static_cast<std::int64_t>(i);
                // Start and end are the same millisecond and both are included, so this window
                // holds one text. That is why the total must be exactly 1, however common the word
                // is.
                sq.time_range = SearchTimeRange{K::Custom, at, at};
                auto page = find(sq);
                found = page && page->total == 1;
            }
            if (found) continue;
            ++missed;
            ADD_FAILURE() << "[" << q << "] does not find text " << i << ": " << texts[i].copy.text;
        }
    }
}

}  // namespace

namespace {

// The parts of a search wait on the pool that runs them; when that pool shuts down and drops them
// unrun, the search ends with an error instead of waiting for ever.
TEST_F(SearchQueries, ASearchInPartsEndsWithAnErrorWhenItsPoolShutsDown) {
    const auto common = td_infra::search::pipeline::hmac_sha256(key(), tdlib::crypto::as_bytes("common")).value();
    {
        auto c = pool->get().value();
        auto tx = tdlib::sqlite::Transaction::begin(*c).value();
        auto doc = c->prepare("INSERT INTO search_document VALUES ('default', ?, 'ev', 1, 1, 'text', '[]', 'text/plain', 1, "
                              "'search-v7', NULL)").value();
        auto post = c->prepare("INSERT INTO search_posting VALUES ('default', ?, ?, 1, 1)").value();
        for (int i = 0; i < 1000; ++i) {
            const std::string id = "e" + std::to_string(i);
            ASSERT_TRUE(doc.bind_all(id).has_value() && doc.execute().has_value() && doc.reset().has_value());
            ASSERT_TRUE(post.bind_all(std::span<const std::uint8_t>(common), id).has_value() && post.execute().has_value() &&
                        post.reset().has_value());
        }
        ASSERT_TRUE(tx.commit().has_value());
    }
    index->set_documents_per_part(250);
    // Shows that the search works in parts before the pool is tampered with, so the errors below
    // can be put down to the shutdown.
    ASSERT_EQ(find(query("common")).value().total, 1000u);

    // Repeated because the exact moment at which the shutdown meets the waiting search differs
    // from run to run.
    for (int run = 0; run < 20; ++run) {
        // The pool's only thread is held, so the parts stay queued until the shutdown drops them.
        auto parts = std::make_shared<tdlib::async::BlockingPool>(tdlib::async::BlockingPool::Options{1, std::chrono::seconds(10)});
        index->set_part_pool(parts);
        std::promise<void> release;
        // Occupies the single thread until the promise is fulfilled. share() turns the move-only
        // future into one that can be copied, so the lambda can be copied too.
        ASSERT_TRUE(parts->submit([held = release.get_future().share()] { held.wait(); }));
        // Read before the search starts; read later, it could already include the new walk and the
        // loop below would wait for one more.
        const int walks = g_term_walks;
        auto search = std::async(std::launch::async, [&] { return find(query("common")); });
        // The first part walks the postings only after the others are queued.
        while (g_term_walks == walks && search.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            std::this_thread::yield();
        // The shutdown must come before the release. In the other order the freed thread could run
        // the queued parts, and the search would succeed instead of failing.
        parts->shutdown();
        release.set_value();
        // If the dropped parts were not reported to the search, the test would hang here.
        auto page = search.get();
        ASSERT_FALSE(page.has_value()) << run;
        EXPECT_EQ(page.error().to_string(), "internal search error: spawn_blocking error: blocking pool is shut down");
    }
    // A pool already shut down takes no parts either.
    auto closed = std::make_shared<tdlib::async::BlockingPool>();
    closed->shutdown();
    index->set_part_pool(closed);
    EXPECT_FALSE(find(query("common")).has_value());
    // Takes the closed pool away again. The same index then finds all 1000 entries, so the failed
    // searches left nothing broken behind.
    index->set_part_pool(nullptr);
    EXPECT_EQ(find(query("common")).value().total, 1000u);
}

}  // namespace

}  // namespace search_sqlite_index_query_test
