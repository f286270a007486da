// The search routes in process: the query's reading as a table, and the routes over real HTTP with
// the real encryption session in front of an index that records what it is asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "real_session.hpp"
#include "td_application/usecases/search/search_query.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "td_webserver/api/search.hpp"

namespace api_search_test {

namespace {

using namespace td_webserver::api;
using td_application::SearchFacadeError;
using td_core::SearchOperator;
using td_core::SearchTimeRange;
using td_test::http::Client;
using td_test::http::Served;
using Json = nlohmann::ordered_json;
using FK = SearchFacadeError::Kind;

// A readable summary of a query: text|operator|range|types|extensions|limit/offset.
std::string summary(const td_core::SearchQuery& q) {
    // "cats or dogs" with limit 50 reads "cats dogs|Or|-|||50/0": a dash for no time range, then
    // two empty lists.
    std::string out = q.text + "|" + std::string(td_core::debug_name(q.operator_)) + "|";
    if (q.time_range) {
        // The range kind is printed as its enum number, so reordering that enum changes the
        // expected strings: today is 0, this_month is 6 and a custom range is 7. Bounds follow for
        // a custom range alone, as in "7:10..5".
        out += std::to_string(static_cast<int>(q.time_range->kind));
        if (q.time_range->kind == SearchTimeRange::Kind::Custom)
            out += ":" + std::to_string(q.time_range->from_ms) + ".." + std::to_string(q.time_range->to_ms);
    } else {
        out += "-";
    }
    out += "|";
    // A comma follows each type, including the last, so one type reads "file,".
    for (auto t : q.content_types) out += std::string(td_core::stored_name(t)) + ",";
    out += "|";
    // Brackets make stray blanks around an extension visible.
    for (const auto& e : q.extensions) out += "[" + e + "]";
    return out + "|" + std::to_string(q.limit) + "/" + std::to_string(q.offset);
}

// Each row fills the request parameters, parses them and compares a single string. Failures are
// written as "!", the error kind's number and the message, so accepted and refused queries share
// one column.
TEST(SearchQueryParsing, Table) {
    struct Case {
        const char* query;
        // Unset and empty differ: without an operator the words of the text decide, while an empty
        // operator is refused as invalid.
        std::optional<std::string> op, preset, types, exts;
        std::optional<std::int64_t> from, to;
        // The limit as requested; the expected string holds the limit after capping, so 1000
        // becomes 200 while 0 stays 0.
        std::uint32_t limit;
        const char* expected;  // a summary, or "!<kind> message"
    };
    const auto none = std::nullopt;
    // A single kind of operator word is removed from the text and sets the operator, unless an
    // explicit operator overrides it: "cats OR dogs" with "AND" gives "cats dogs|And". With both
    // kinds present the text is kept whole. The word "ɑnd" starts with a look-alike letter, so it
    // remains a search word. Explicit operators ignore case but are not trimmed; presets are
    // matched exactly. When both bounds are given the preset is not read, so "bogus" passes, and
    // 10..5 is accepted as it stands. List items are trimmed, blanks dropped, and duplicates and
    // order kept.
    const Case cases[] = {
        {"cats and dogs", none, none, none, none, none, none, 50, "cats dogs|And|-|||50/0"},
        {"cats or dogs", none, none, none, none, none, none, 50, "cats dogs|Or|-|||50/0"},
        {" \u3000cats\t\n OR  dogs ", none, none, none, none, none, none, 50, "cats dogs|Or|-|||50/0"},
        {"cats ɑnd Or", none, none, none, none, none, none, 50, "cats ɑnd|Or|-|||50/0"},
        // Both operator words: a pasted sentence, where each is a word searched for.
        {"cats OR dogs AND mice", none, none, none, none, none, none, 50, "cats OR dogs AND mice|And|-|||50/0"},
        {"cats OR dogs AND mice", "or", none, none, none, none, none, 50, "cats OR dogs AND mice|Or|-|||50/0"},
        {"cats OR dogs", "AND", none, none, none, none, none, 50, "cats dogs|And|-|||50/0"},
        {"cats dogs", "oR", none, none, none, none, none, 50, "cats dogs|Or|-|||50/0"},
        {"cats", " and", none, none, none, none, none, 50, "!1 invalid operator:  and"},
        {"cats", "", none, none, none, none, none, 50, "!1 invalid operator: "},
        // Operator words alone are the words searched for, not a filter-only search.
        {"AND and", none, "today", none, none, none, none, 50, "AND and|And|0|||50/0"},
        {"or", none, none, none, none, none, none, 50, "or|And|-|||50/0"},
        {"", none, none, none, none, 0, none, 50, "!1 fromMs and toMs must both be present or both absent"},
        {"", none, none, none, none, none, 5, 50, "!1 fromMs and toMs must both be present or both absent"},
        {"", none, none, none, none, -1, 5, 50, "!1 fromMs and toMs must be non-negative"},
        {"", none, "bogus", none, none, 0, 0, 50, "|And|7:0..0|||50/0"},
        {"", none, none, none, none, 10, 5, 50, "|And|7:10..5|||50/0"},
        {"", none, "Today", none, none, none, none, 50, "!1 invalid timePreset: Today"},
        {"", none, " today", none, none, none, none, 50, "!1 invalid timePreset:  today"},
        {"", none, "this_month", none, none, none, none, 50, "|And|6|||50/0"},
        {"", none, none, " text, ,image,text", none, none, none, 50, "|And|-|text,image,text,||50/0"},
        {"", none, none, ",", none, none, none, 50, "|And|-|||50/0"},
        {"", none, none, "text, TEXT ", none, none, none, 50, "!1 invalid fileType: TEXT"},
        {"", none, none, none, "PDF, ,docx\u00a0", none, none, 50, "|And|-||[PDF][docx]|50/0"},
        {"x", none, none, none, none, none, none, 1000, "x|And|-|||200/0"},
        {"x", none, none, none, none, none, none, 0, "x|And|-|||0/0"},
    };
    for (const auto& c : cases) {
        // The offset is left at its default, which is why the expected summaries end in "/0".
        query::SearchQueryParams p;
        p.query = c.query;
        p.operator_ = c.op;
        p.time_preset = c.preset;
        p.content_types = c.types;
        p.extensions = c.exts;
        p.from_ms = c.from;
        p.to_ms = c.to;
        p.limit = c.limit;
        const auto parsed = search::parse_search_query(p);
        // The detail is appended unquoted, so blanks in a refused value show: operator " and"
        // yields two spaces after the colon.
        const std::string got = parsed ? summary(*parsed)
                                       : "!" + std::to_string(static_cast<int>(parsed.error().kind)) + " " + parsed.error().detail;
        // Many rows have an empty query; for those the expected string identifies the failing row.
        EXPECT_EQ(got, c.expected) << c.query;
    }
}

TEST(SearchQueryParsing, ListItems) {
    using namespace td_application::usecases::search::search_query;
    // The empty piece before the first comma is skipped and the blanks before "text" are trimmed,
    // leaving two items.
    ListSplitter s(",  text,image");
    std::vector<std::string> items;
    while (auto item = next_list_item(s)) items.push_back(*item);
    EXPECT_EQ(items, (std::vector<std::string>{"text", "image"}));
    // A splitter that has run out keeps answering nullopt.
    EXPECT_FALSE(next_list_item(s).has_value());
    // The pieces are a space, a space with a tab, and nothing. All are skipped within one call, so
    // the caller gets the end of the list and no blank item.
    ListSplitter blank(" , \t,");
    EXPECT_FALSE(next_list_item(blank).has_value());
}

// Records each query and answers what the test sets.
class ScriptedIndex final : public td_core::SearchIndexPort {
public:
    using E = td_core::SearchIndexError;
    // Queries in the order they arrived. Its size also serves to prove that refused requests did
    // not get as far as the index. There is no lock, so tests should read it, and set the answer,
    // between requests.
    std::vector<td_core::SearchQuery> asked;
    // Starts as an empty page and stays in force until a test replaces it; a search returns a
    // copy, so one answer can serve several requests.
    std::expected<td_core::SearchPage, E> answer = td_core::SearchPage{};
    // The write operations succeed without recording anything; the route tests here look at
    // searches and metadata.
    td_core::SearchTask<void> index_entry(const td_core::SearchDocument&, const std::vector<td_core::SearchPosting>&) override {
        co_return std::expected<void, E>{};
    }
    td_core::SearchTask<void> remove_entry(const td_core::EntryId&) override { co_return std::expected<void, E>{}; }
    td_core::SearchTask<td_core::SearchPage> search(td_core::SearchQuery q) override {
        asked.push_back(std::move(q));
        co_return answer;
    }
    td_core::SearchTask<void> rebuild(td_core::RebuildCollector, tdlib::async::mpsc::Sender<td_core::RebuildProgress>) override {
        co_return std::expected<void, E>{};
    }
    td_core::SearchTask<td_core::SearchIndexMeta> get_index_meta() override {
        // These values surface in the status reply: 1000 becomes lastRebuildStartedAtMs and
        // nullopt becomes a null lastRebuildCompletedAtMs.
        co_return td_core::SearchIndexMeta{"search-v2", false, 1000, std::nullopt};
    }
    td_core::SearchTask<td_core::CatchUpPage> entries_after(std::int64_t position, std::uint32_t) override {
        // An empty page that hands back the position it was given.
        co_return td_core::CatchUpPage{{}, position, false};
    }
    td_core::SearchTask<void> set_caught_up(std::int64_t) override { co_return std::expected<void, E>{}; }
};

// Serves the search routes with a real encryption session and the scripted index. Declaration
// order matters: state is built from session and index, and served from state. Tests keep their
// own pointers to session and index, so they can lock the session or change the answer while the
// server is running.
struct SearchRoutes : ::testing::Test {
    td_test::TempDir dir;
    td_webserver_test::RealSession session{dir.path()};
    std::shared_ptr<ScriptedIndex> index = std::make_shared<ScriptedIndex>();
    DaemonApiState state = [this] {
        // Search is the one facade passed in, and no coordinator is supplied, hence the 503
        // expected for a rebuild below.
        auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(
            nullptr, nullptr, nullptr, std::make_shared<td_application::facade::search::SearchFacade>(index));
        app->set_encryption(session.facade);
        return DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
    }();
    // Declared last, so it is destroyed first, before the state, index and session its handlers
    // use.
    Served served{search::router(state).into_handler()};

    // The target must already be percent-encoded, for example "%20" for a space.
    td_test::http::Reply get(const std::string& target) { return Client(served.port).send("GET", target); }
};

// The phases build on each other: answers while unlocked, then index errors, then a locked
// session, then a damaged status file. Neither the lock nor the damage is undone, so new checks
// that need a working session belong before them.
TEST_F(SearchRoutes, AnswersAndChecksInOrder) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // The session must be set up and unlocked first, because a locked one answers 423.
    session.set_up_space(served.rt);
    td_core::SearchPage page;
    // The two results cover both forms of the optional parts: a preview that is present or null,
    // and an extension list that is empty or filled.
    page.results = {{td_core::EntryId("e1"), td_core::SearchFileType::Text, 1700, std::string("cats and dogs"), "text/plain", {}},
                    {td_core::EntryId("e2"), td_core::SearchFileType::File, 1600, std::nullopt, "text/uri-list", {"pdf", "docx"}}};
    // Deliberately larger than the two results, so a reply that counted its results in place of
    // passing the total on would fail.
    page.total = 7;
    page.has_more = true;
    index->answer = page;
    log->take();
    log->take_spans();

    auto r = get("/search/query?query=zebrafish%20or%20lynx&limit=1000&offset=2&contentTypes=file");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // The ordered JSON type keeps keys as they were sent, so the comparison below also fixes their
    // order. The value of "ts" is not compared.
    const auto doc = Json::parse(r.body());
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "total", "hasMore", "ts"}));
    EXPECT_EQ(doc["data"].dump(),
              R"([{"entryId":"e1","contentType":"text","activeTimeMs":1700,"textPreview":"cats and dogs","mimeType":"text/plain","fileExtensions":[]},)"
              R"({"entryId":"e2","contentType":"file","activeTimeMs":1600,"textPreview":null,"mimeType":"text/uri-list","fileExtensions":["pdf","docx"]}])");
    EXPECT_EQ(doc["total"], 7);
    EXPECT_EQ(doc["hasMore"], true);
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(index->asked.size(), 1u);
    // "zebrafish or lynx" lost its operator word and became an Or search, and the limit of 1000
    // was capped at 200.
    EXPECT_EQ(summary(index->asked[0]), "zebrafish lynx|Or|-|file,||200/2");

    // The query text reaches neither log lines nor span fields; its tag and length do.
    std::string tag;
    for (const auto& sp : log->take_spans()) {
        // A distinctive word is used so that a match in any field can be put down to the query.
        for (const auto& [name, value] : sp.fields) EXPECT_EQ(value.find("zebrafish"), std::string::npos) << sp.name;
        if (sp.name == "api.search_query") {
            // Kept to check that the log line below carries the same tag as the span.
            tag = sp.field("query");
            // The route's span describes the request as received: "zebrafish or lynx" has
            // 9+1+2+1+4 = 17 characters, and the limit is still uncapped.
            EXPECT_EQ(sp.field("query_len"), "17");
            EXPECT_EQ(sp.field("limit"), "1000");
            EXPECT_EQ(sp.field("offset"), "2");
        }
        if (sp.name == "usecase.search_clipboard_entries.execute") {
            EXPECT_EQ(sp.target, "td_application::usecases::search::search_clipboard_entries");
            // The use case sees the parsed query: "zebrafish lynx" has 9+1+4 = 14 characters, with
            // the limit already capped.
            EXPECT_EQ(sp.field("query_len"), "14");
            EXPECT_EQ(sp.field("limit"), "200");
        }
    }
    // The tag stays empty if no api.search_query span was recorded, so this fails in that case
    // too.
    EXPECT_TRUE(tag.starts_with("txt:")) << tag;
    std::vector<std::string> lines;
    for (const auto& e : log->take()) {
        for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find("zebrafish"), std::string::npos) << e.message;
        if (e.target.starts_with("td_webserver::api::search") || e.target.starts_with("td_application::usecases::search"))
            lines.push_back(e.message + " " + e.field("query") + e.field("total") + e.field("returned") + e.field("has_more"));
    }
    // "72true" is total 7, returned 2 and has_more true run together. The order shows the route
    // dispatching, the use case finishing, then the route finishing.
    EXPECT_EQ(lines, (std::vector<std::string>{"dispatching search query through app facade " + tag, "search completed 72true",
                                               "search query completed 72true"}));

    // Index errors mapped.
    using E = td_core::SearchIndexError;
    // InvalidQuery and Internal pass their detail on as the message, while the other three have
    // fixed texts. Locked comes from the index here, with the session itself open, yet gives the
    // same body as the session check further down.
    const std::pair<E, std::string> errors[] = {
        {{E::Kind::InvalidQuery, "too long"}, R"(400 {"code":"invalid_query","message":"too long"})"},
        {{E::Kind::Locked, {}}, R"(423 {"code":"session_locked","message":"encryption session is locked"})"},
        {{E::Kind::NotReady, {}}, R"(503 {"code":"index_not_ready","message":"search index not ready"})"},
        {{E::Kind::Unavailable, {}}, R"(503 {"code":"index_unavailable","message":"search index unavailable"})"},
        {{E::Kind::Internal, "disk"}, R"(500 {"code":"internal_error","message":"disk"})"},
    };
    for (const auto& [error, expected] : errors) {
        index->answer = std::unexpected(error);
        auto failed = get("/search/query?query=x");
        EXPECT_EQ(std::to_string(failed.result_int()) + " " + failed.body(), expected);
    }

    // Order: the query reader first, then the session, then the parameters.
    const std::size_t asked = index->asked.size();
    // With the session open the bad operator is reported; the same operator sent after the lock
    // gets 423, which puts the session check ahead of the parameters.
    EXPECT_EQ(get("/search/query?query=x&operator=nope").body(), R"({"code":"bad_request","message":"invalid operator: nope"})");
    session.lock(served.rt);
    // The second target has two faults, an unknown operator and a lone fromMs, and still gets the
    // locked answer.
    for (const char* target : {"/search/query?query=x", "/search/query?query=x&operator=nope&fromMs=1", "/search/status"}) {
        auto locked = get(target);
        EXPECT_EQ(locked.result_int(), 423u) << target;
        EXPECT_EQ(locked.body(), R"({"code":"session_locked","message":"encryption session is locked"})");
    }
    EXPECT_EQ(Client(served.port).send("POST", "/search/rebuild").result_int(), 423u);
    // A missing query, a negative limit and a repeated key. The session is still locked, so a 400
    // instead of 423 shows that the query string is read before the session check.
    for (const char* target : {"/search/query?limit=5", "/search/query?query=x&limit=-1", "/search/query?query=a&query=b"}) {
        auto unread = get(target);
        EXPECT_EQ(unread.result_int(), 400u) << target;
        EXPECT_TRUE(unread.body().starts_with("Failed to deserialize query string: ")) << unread.body();
    }
    // The count was taken before the bad operator was sent, so none of the requests since then
    // reached the index.
    EXPECT_EQ(index->asked.size(), asked);

    // An unreadable encryption state: 500 before anything else.
    td_test::write_file(dir.path() / ".setup_status", "{");
    auto broken = get("/search/status");
    EXPECT_EQ(broken.result_int(), 500u);
    // The match stops at the fixed prefix; the rest of the message is the cause of the load
    // failure.
    EXPECT_TRUE(broken.body().starts_with(
        R"({"code":"internal_error","message":"encryption state unavailable: failed to load setup status: )"))
        << broken.body();
}

TEST_F(SearchRoutes, StatusAndRebuildWithoutCoordinator) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // Without an unlocked session both routes would answer 423 before reaching what is tested
    // here.
    session.set_up_space(served.rt);
    auto status = get("/search/status");
    ASSERT_EQ(status.result_int(), 200u);
    // The index's metadata yields "ready" even though no completed rebuild is recorded.
    EXPECT_EQ(Json::parse(status.body())["data"].dump(),
              R"({"state":"ready","reason":null,"lastRebuildStartedAtMs":1000,"lastRebuildCompletedAtMs":null})");
    // The session is open and the body's unknown key is no obstacle, so the request gets as far as
    // the missing coordinator.
    auto rebuild = Client(served.port).send("POST", "/search/rebuild", R"({"x":1})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(rebuild.result_int(), 503u);
    EXPECT_EQ(rebuild.body(), R"({"code":"runtime_unavailable","message":"search coordinator unavailable"})");

    // The conflict's mapping logs its DEBUG line.
    log->take();
    // The rebuild route ends at 503 in this fixture, so the conflict's mapping is called directly.
    const auto conflict = search::search_error_to_api_error({FK::RebuildAlreadyRunning, {}});
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.code, "rebuild_already_running");
    EXPECT_EQ(conflict.message, "a rebuild is already in progress");
    // Looked up by its message text, dash included, so rewording the log line breaks this test.
    auto line = log->find("manual rebuild rejected — already in progress");
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, tdlib::log::Level::Debug);
    EXPECT_EQ(line->target, "td_webserver::api::search");
}

}  // namespace

}  // namespace api_search_test
