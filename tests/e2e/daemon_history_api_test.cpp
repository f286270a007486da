// The history routes of the real daemon under X: copies made with xclip are listed, read, served
// as bytes, deleted and cleared through the local API.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui_daemon.hpp"
#include "td_test/images.hpp"
#include "td_test/xvfb.hpp"
#include "tdlib/text/encoding.hpp"

namespace e2e_daemon_history_api_test {

using namespace std::chrono_literals;

namespace {

using td_test::http::Reply;
using Json = nlohmann::ordered_json;

// The golden file lives in the source tree named at build time, so a regeneration writes straight
// over the checked-in copy.
std::string golden_path() { return std::string(TD_SOURCE_DIR) + "/tests/e2e/clipboard_entries.golden.json"; }

// The page with ids, times and the profile's path masked, one record a line.
std::string masked_page(const Reply& r, const std::string& home) {
    // The ordered JSON type keeps the fields as the daemon sent them, so the golden file pins
    // their order as well as their values.
    auto page = Json::parse(r.body());
    std::string out = "[\n";
    for (auto& rec : page["data"]) {
        rec["id"] = "ID";
        // Assigning to a field that is absent adds it at the end of the record, so a time that
        // stops being sent still shows as a difference in the golden file.
        for (const char* t : {"capturedAt", "updatedAt", "activeTime"}) rec[t] = 0;
        // Masked only where present, so the golden file also records which entries have no
        // thumbnail.
        if (rec.contains("thumbnailUrl")) rec["thumbnailUrl"] = "/clipboard/thumbnails/ID";
        auto text = rec.dump();
        // The path can occur more than once in a record, as in the URI list with two files, so the
        // search repeats until none is left. The home must not be empty, since an empty string is
        // found every time and the loop would not end.
        for (std::size_t at; (at = text.find(home)) != std::string::npos;) text.replace(at, home.size(), "HOME");
        out += text + "\n";
    }
    return out + "]\n";
}

// Unwraps the reply's envelope. It returns a value, so it can't use the fatal assertions: a bad
// reply is recorded as a failure and the caller goes on with a null value, whose size is 0.
Json data_of(const Reply& r) {
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    // With exceptions off, a body that is not JSON comes back as a discarded value, and the
    // failure can quote the body.
    auto j = Json::parse(r.body(), nullptr, false);
    if (j.is_discarded() || !j.contains("data") || !j.contains("ts")) {
        ADD_FAILURE() << "not an envelope: " << r.body().substr(0, 200);
        return Json();
    }
    return j["data"];
}

// Started, its shell ready, its clipboard watched.
void start_watching(td_e2e::GuiDaemon& d) {
    // A fatal assertion here leaves only this helper, so the caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop its own test.
    ASSERT_TRUE(d.space_made);
    d.start();
    // The start may have failed inside its own function; without this check the calls below would
    // go to a daemon that is not up.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(d.call("POST", "/lifecycle/ready").result_int(), 204u);
    ASSERT_TRUE(d.child.wait_for_out("clipboard watcher thread started", 20s)) << d.child.out_so_far();
}

// Asked of the database and not of the API, because the copy loop polls it about 60 times in one
// attempt (3 s at 50 ms) and would use up the request budget.
int entry_count(td_e2e::GuiDaemon& d) { return std::stoi(d.sql("SELECT count(*) FROM clipboard_entry")); }

// Each copy is repeated until it is stored: the watcher may start listening a moment after it says so.
void copy_until_stored(const td_test::Xvfb& x, td_e2e::GuiDaemon& d, const std::string& data, const std::string& target) {
    // Success is seen as a rise of this count, so the payload has to be one that adds a new row;
    // the tests give each copy different content.
    const int before = entry_count(d);
    // Twenty attempts of 3 s each give a copy about a minute before the test fails.
    for (int attempt = 0; attempt < 20; ++attempt) {
        td_test::xclip_copy(x.display(), data, target);
        for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(50ms))
            if (entry_count(d) > before) return;
    }
    FAIL() << "copy not stored: " << target << "\n" << d.child.out_so_far();
}

}  // namespace

TEST(DaemonHistoryApi, CopiesAreListedReadServedAndCleared) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    // Declared before the daemon and so destroyed after it: the display outlives the process that
    // watches it.
    td_test::Xvfb x;
    td_e2e::GuiDaemon d(x.display());
    ASSERT_NO_FATAL_FAILURE(start_watching(d));
    const auto copy = [&](const std::string& data, const std::string& target) { copy_until_stored(x, d, data, target); };
    const std::string home = d.home.path().string();
    const std::string short_text = "short text for the list";
    std::string long_text;
    // Adds numbered lines until the text reaches 100 KiB and then cuts it to exactly 102400 bytes.
    // The numbers make the lines differ, so a lost or misplaced part can't go unnoticed in the
    // comparisons below.
    for (int i = 0; long_text.size() < 100 * 1024; ++i) long_text += "line " + std::to_string(i) + " of a long text\n";
    long_text.resize(100 * 1024);
    const auto png_bytes = td_test::noise_png(96, 96, 5);
    const std::string png(png_bytes.begin(), png_bytes.end());
    // Noise hardly compresses, which keeps even a small picture large; the test later expects its
    // bytes behind a URL and not inline.
    ASSERT_GT(png.size(), 16u * 1024);
    // Only one of the two files named in the URI list below is created, so the golden page covers
    // a list with a present and a missing file.
    td_test::write_file(d.home / "present.bin", std::string(4321, 'p'));

    // The order of the copies matters: the ids are later picked by position in the list, and the
    // golden page has the same order.
    copy(short_text, "");
    copy("https://docs.example.org/a\nhttps://docs.example.org/b?c=1\nmailto:someone@example.net", "");
    copy(long_text, "");
    copy(png, "image/png");
    copy("file://" + home + "/present.bin\r\nfile://" + home + "/missing.bin\r\n", "text/uri-list");
    // A failed copy returns only from its helper, so the test itself has to stop here.
    ASSERT_FALSE(HasFatalFailure());

    // The blob worker stores the large payloads and makes the image's thumbnail. The waits read the
    // database: the API allows 100 requests a minute.
    const auto wait_for = [&](const std::string& query) {
        // Polls until the query gives something other than 0, so it must be a count. After 60 s it
        // returns false and leaves the failure to the caller's assertion.
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms))
            if (d.sql(query) != "0") return true;
        return false;
    };
    // The page is fetched only after the thumbnail exists, because the golden file holds the
    // image's thumbnail URL.
    ASSERT_TRUE(wait_for("SELECT count(*) FROM clipboard_representation_thumbnail")) << d.child.out_so_far();
    auto page = d.call("GET", "/clipboard/entries");
    const auto listed = data_of(page);
    ASSERT_EQ(listed.size(), 5u) << page.body();
    const std::string text = masked_page(page, home);
    // The temporary stream is closed at the end of this statement, so the comparison below reads
    // back what was just written and passes.
    if (std::getenv("TD_UPDATE_GOLDEN")) std::ofstream(golden_path(), std::ios::binary) << text;
    EXPECT_EQ(text, td_test::read_file(golden_path())) << "regenerate with TD_UPDATE_GOLDEN=1 after a deliberate change";
    // The newest entry comes first: of the five copies the last, the URI list, is at 0, the image
    // at 1, the long text at 2, the links at 3 and the short text, copied first, at 4.
    const std::string uri_list_id = listed[0]["id"], png_id = listed[1]["id"], long_id = listed[2]["id"],
                      short_id = listed[4]["id"];

    // Query edges.
    EXPECT_EQ(data_of(d.call("GET", "/clipboard/entries?limit=5000")).size(), 5u);
    // Skipping three of five entries leaves those at 3 and 4, just enough to fill the limit of
    // two.
    EXPECT_EQ(data_of(d.call("GET", "/clipboard/entries?limit=2&offset=3")).size(), 2u);
    // An offset past the end is an empty page and no error.
    EXPECT_EQ(data_of(d.call("GET", "/clipboard/entries?offset=9")), Json::array());
    // Zero is read as a number and fails only at the range check, with a JSON error and status
    // 500. The values in the loop below already fail while the query is read, with status 400 and
    // plain text.
    auto zero = d.call("GET", "/clipboard/entries?limit=0");
    EXPECT_EQ(zero.result_int(), 500u);
    EXPECT_EQ(zero.body(), R"({"code":"internal_error","message":"Invalid limit: Must be at least 1, got 0"})");
    for (const char* bad : {"limit=-1", "limit=ten"}) {
        auto r = d.call("GET", std::string("/clipboard/entries?") + bad);
        EXPECT_EQ(r.result_int(), 400u);
        EXPECT_TRUE(r.body().starts_with("Failed to deserialize query string: ")) << r.body();
    }

    // Detail and resource.
    EXPECT_EQ(data_of(d.call("GET", "/clipboard/entries/" + short_id))["content"], short_text);
    EXPECT_EQ(data_of(d.call("GET", "/clipboard/entries/" + long_id))["content"], long_text);
    EXPECT_EQ(d.call("GET", "/clipboard/entries/" + png_id).body(),
              R"({"code":"unsupported_content","message":"entry is not text content"})");
    // An unknown id gets the same answer from the detail route and the resource route.
    for (const std::string suffix : {"", "/resource"})
        EXPECT_EQ(d.call("GET", "/clipboard/entries/no-such-entry" + suffix).body(),
                  R"({"code":"not_found","message":"entry not found"})");
    const auto short_resource = data_of(d.call("GET", "/clipboard/entries/" + short_id + "/resource"));
    // A small payload comes inline as base64 with neither URL nor blob id; a stored blob is the
    // reverse, a URL and no inline data.
    EXPECT_EQ(short_resource["inlineData"], tdlib::text::base64_encode(std::string_view(short_text)));
    EXPECT_TRUE(short_resource["url"].is_null() && short_resource["blobId"].is_null());
    // The long text answers inline (cache or spool) until its blob is stored.
    const std::string long_blob = "SELECT count(*) FROM clipboard_snapshot_representation r JOIN clipboard_entry e ON "
                                  "e.event_id = r.event_id WHERE e.entry_id = '" + long_id + "' AND r.blob_id IS NOT NULL";
    Json long_resource = data_of(d.call("GET", "/clipboard/entries/" + long_id + "/resource"));
    // The worker may or may not have finished by now, so both answers are accepted here; only
    // after the wait below is the URL required.
    if (long_resource["url"].is_null()) {
        EXPECT_EQ(long_resource["inlineData"], tdlib::text::base64_encode(std::string_view(long_text)));
    }
    ASSERT_TRUE(wait_for(long_blob)) << d.child.out_so_far();
    long_resource = data_of(d.call("GET", "/clipboard/entries/" + long_id + "/resource"));
    ASSERT_TRUE(long_resource["url"].is_string()) << long_resource.dump();
    EXPECT_TRUE(long_resource["inlineData"].is_null());
    EXPECT_EQ(d.call("GET", long_resource["url"]).body(), long_text);

    // Bytes: the image exactly as offered, its thumbnail as WebP.
    const auto png_resource = data_of(d.call("GET", "/clipboard/entries/" + png_id + "/resource"));
    ASSERT_TRUE(png_resource["url"].is_string()) << png_resource.dump();
    auto image = d.call("GET", png_resource["url"]);
    EXPECT_EQ(image.result_int(), 200u);
    EXPECT_EQ(image["Content-Type"], "image/png");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print the whole binary image.
    EXPECT_TRUE(image.body() == png) << "the served image differs from what xclip offered";
    auto thumb = d.call("GET", listed[1]["thumbnailUrl"]);
    EXPECT_EQ(thumb.result_int(), 200u);
    EXPECT_EQ(thumb["Content-Type"], "image/webp");
    // A WebP file is a RIFF container and begins with these four letters.
    EXPECT_TRUE(thumb.body().starts_with("RIFF"));
    auto unknown = d.call("GET", "/clipboard/blobs/no-such-blob");
    EXPECT_EQ(unknown.result_int(), 404u);
    EXPECT_EQ(unknown.body(), "blob not found");

    // Favorite, delete, statistics and clear.
    auto favorite = d.call("POST", "/clipboard/entries/" + short_id + "/favorite", R"({"isFavorited":true})");
    EXPECT_EQ(data_of(favorite), Json::parse(R"({"success":true})"));
    // A value of the wrong type is answered as if the field were missing.
    EXPECT_EQ(d.call("POST", "/clipboard/entries/" + short_id + "/favorite", R"({"isFavorited":"yes"})").body(),
              R"({"code":"bad_request","message":"missing isFavorited field"})");
    // The list is held to false even after the accepted request above, so a change that makes it
    // show the flag has to change this line too. All five entries are still there, hence position
    // 4.
    EXPECT_EQ(data_of(d.call("GET", "/clipboard/entries"))[4]["isFavorited"], false);
    EXPECT_EQ(d.call("DELETE", "/clipboard/entries/" + uri_list_id).result_int(), 204u);
    // Deleting the same entry again is answered with 404, not with a second success.
    EXPECT_EQ(d.call("DELETE", "/clipboard/entries/" + uri_list_id).result_int(), 404u);
    std::int64_t total = 0;
    // Starts at 1 because the entry at 0, the URI list, has just been deleted; the other four make
    // up the expected total.
    for (std::size_t i = 1; i < listed.size(); ++i) total += listed[i]["sizeBytes"].get<std::int64_t>();
    EXPECT_EQ(data_of(d.call("GET", "/clipboard/stats")), Json({{"totalItems", 4}, {"totalSize", total}}));
    EXPECT_EQ(data_of(d.call("POST", "/clipboard/entries/clear")), Json::parse(R"({"deletedCount":4,"failedEntries":[]})"));
    EXPECT_EQ(data_of(d.call("GET", "/clipboard/stats")), Json::parse(R"({"totalItems":0,"totalSize":0})"));
}

// Racing requests on one history: of concurrent deletes of one entry exactly one succeeds and the
// others find nothing; a clear racing deletes counts only the entries it removed itself.
TEST(DaemonHistoryApi, RacingDeletesAndClearsCountEachRemovedEntryOnce) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    td_test::Xvfb x;
    td_e2e::GuiDaemon d(x.display());
    ASSERT_NO_FATAL_FAILURE(start_watching(d));
    const auto entries = [&] { return entry_count(d); };
    const auto copy = [&](const std::string& data) { copy_until_stored(x, d, data, ""); };
    // Each request on its own connection and session (a session's request budget is small), all
    // sent together.
    int next_pid = 43000;
    // Opens a session with the profile's token and returns the complete Authorization value. The
    // pid counts up, so no two sessions name the same client process.
    const auto new_session = [&] {
        td_test::http::Client c(d.port);
        const auto token = td_test::read_file(d.home / "data" / td_test::app_dir_name(d.home) / ".daemon-token");
        auto r = c.send("POST", "/auth/connect", R"({"pid":)" + std::to_string(next_pid++) + R"(,"clientType":"gui"})",
                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
        EXPECT_EQ(r.result_int(), 200u) << r.body();
        return "Session " + nlohmann::json::parse(r.body())["sessionToken"].get<std::string>();
    };
    struct Request {
        std::string method, path;
    };
    // Sessions and clients are prepared before any thread starts, so the threads have nothing left
    // to do but send. The replies come back in the order of the requests.
    const auto together = [&](const std::vector<Request>& requests) {
        std::vector<std::string> sessions;
        std::vector<std::unique_ptr<td_test::http::Client>> clients;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            sessions.push_back(new_session());
            clients.push_back(std::make_unique<td_test::http::Client>(d.port));
        }
        // Sized in advance: each thread writes only its own element and the vector never grows, so
        // no lock is needed.
        std::vector<Reply> replies(requests.size());
        std::atomic<std::size_t> ready = 0;
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // The index is captured by value because the loop changes it; the rest is captured by
            // reference and stays alive until the join.
            threads.emplace_back([&, i] {
                // Each thread reports in and then spins until all have, so the last one to arrive
                // releases them together.
                ++ready;
                while (ready.load() < requests.size()) std::this_thread::yield();
                replies[i] = clients[i]->send(requests[i].method, requests[i].path, {}, {{"Authorization", sessions[i]}});
            });
        }
        for (auto& t : threads) t.join();
        return replies;
    };

    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) copy("entry deleted by racing requests " + std::to_string(run));
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> ids;
    std::istringstream listed(d.sql("SELECT entry_id FROM clipboard_entry"));
    // The query prints one id a line. Their order doesn't matter, since each run uses up one id,
    // whichever it is.
    for (std::string id; std::getline(listed, id);) ids.push_back(id);
    ASSERT_EQ(ids.size(), std::size_t{kRuns});
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const Request del{"DELETE", "/clipboard/entries/" + ids[static_cast<std::size_t>(run)]};
        const auto replies = together({del, del, del});
        int ok = 0, not_found = 0;
        for (const auto& r : replies) {
            // Adds 1 for a matching status and 0 otherwise. A reply with any other status is in
            // neither count, so the sums below fail.
            ok += r.result_int() == 204;
            not_found += r.result_int() == 404;
        }
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(not_found, 2);
        // One entry goes in each run: 19 are left after run 0 and none after run 19. The second
        // half relies on that empty history when it expects exactly ten ids.
        EXPECT_EQ(entries(), kRuns - run - 1);
    }

    // A clear racing deletes of half of the entries: each removed entry is counted once, by the
    // request that removed it, and none is reported as failed.
    constexpr int kCleared = 10;
    for (int i = 0; i < kCleared; ++i) copy("entry cleared or deleted " + std::to_string(i));
    ASSERT_FALSE(HasFatalFailure());
    ids.clear();
    std::istringstream again(d.sql("SELECT entry_id FROM clipboard_entry"));
    for (std::string id; std::getline(again, id);) ids.push_back(id);
    ASSERT_EQ(ids.size(), std::size_t{kCleared});
    // The clear goes first so that its reply is found at index 0, with those of the deletes after
    // it.
    std::vector<Request> requests{{"POST", "/clipboard/entries/clear"}};
    // Takes the ids at 0, 2, 4, 6 and 8, which makes six requests with the clear.
    for (int i = 0; i < kCleared; i += 2) requests.push_back({"DELETE", "/clipboard/entries/" + ids[static_cast<std::size_t>(i)]});
    const auto replies = together(requests);
    const auto cleared = data_of(replies[0]);
    EXPECT_EQ(cleared["failedEntries"], Json::array()) << replies[0].body();
    int deleted = 0;
    for (std::size_t i = 1; i < replies.size(); ++i) {
        // Either status is right, depending on whether the delete or the clear reached the entry
        // first.
        EXPECT_TRUE(replies[i].result_int() == 204 || replies[i].result_int() == 404) << replies[i].body();
        deleted += replies[i].result_int() == 204;
    }
    // If three deletes succeed, for example, the clear must report seven; a sum above ten would
    // mean an entry counted twice.
    EXPECT_EQ(cleared["deletedCount"].get<int>() + deleted, kCleared) << replies[0].body();
    EXPECT_EQ(entries(), 0);
}

}  // namespace e2e_daemon_history_api_test
