// The history routes and the byte routes over a real database, encrypted blob files, cache and
// spool, through real HTTP.
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "td_test/history_api.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/proc_status.hpp"
#include "td_webserver/api/blob.hpp"
#include "td_webserver/api/clipboard.hpp"
#include "tdlib/text/encoding.hpp"

namespace api_clipboard_test {

namespace {

using namespace td_webserver::api;
using td_test::http::Client;
using td_test::http::Reply;
using td_test::http::Served;
using Rep = td_test::HistoryApi::Rep;
using Kind = td_core::clipboard::PayloadState::Kind;

// The order of the members matters: `h` is built on the path of `dir`, the server's routes are
// built from `state`, and the client needs the server's port. Destruction runs in reverse, so the
// server goes before the state and the database it serves. In the expected values the n-th entry
// added has the id en, capture time 1000 + n, active time 5000 + n and first representation rn-0.
struct History : ::testing::Test {
    td_test::TempDir dir;
    td_test::HistoryApi h{dir.path(), false};
    DaemonApiState state = DaemonApiState::create("token", h.app, td_webserver::security::SecurityState::create().value());
    Served served{[this] {
        auto r = clipboard::router(state);
        r.merge(blob::router(state));
        return std::move(r).into_handler();
    }()};
    Client c{served.port};

    // The "data" of an envelope, as text; fails when the body is not {"data":…,"ts":<ms>} (a
    // history page also says where the next one starts).
    static std::string data_of(const Reply& r) {
        EXPECT_EQ(r["Content-Type"], "application/json");
        // The lazy group ends at the first point from which the rest of the pattern fits, so a
        // trailing nextOffset stays out of the returned data. Thirteen digits is the length of a
        // present-day Unix time in milliseconds.
        static const std::regex envelope(R"j(^\{"data":(.*?)(?:,"nextOffset":\d+)?,"ts":(\d{13})\}$)j");
        std::smatch m;
        if (!std::regex_match(r.body(), m, envelope)) {
            ADD_FAILURE() << "not an envelope: " << r.body();
            return {};
        }
        return m[1];
    }
    // A connection of its own: the server closes one left idle past its keep-alive timeout, which a
    // test filling thousands of rows on a loaded machine can exceed.
    Reply get(const std::string& target) { return Client(served.port).send("GET", target); }
};

std::string error_body(const std::string& code, const std::string& message) {
    return R"j({"code":")j" + code + R"j(","message":")j" + message + R"j("})j";
}

TEST_F(History, ListingCarriesEveryKeyInOrderAndLeavesAbsentOnesOut) {
    // present.txt holds 5 bytes and missing.txt is not created, which gives the fileSizes [5,-1]
    // expected below.
    td_test::write_file(dir / "present.txt", "12345");
    const auto file_list = "file://" + (dir / "present.txt").string() + "\nfile://" + (dir / "missing.txt").string();
    h.add({Rep{.inline_data = "short text"}});
    // The last link has a blank on each side. The preview loses only the one at the very end,
    // sizeBytes counts both, and linkUrls holds the link without them. The mailto link adds
    // nothing to linkDomains, so three URLs give two domains.
    const std::string links = "https://a.example/one\nhttps://a.example/two?x=1\n mailto:me@b.example ";
    h.add({Rep{.inline_data = links}});
    h.add({Rep{.mime = "text/uri-list", .inline_data = file_list}});
    h.put_blob("png-blob", "not read by the listing");
    h.put_blob("thumb-blob", "nor this");
    // The recorded size of 70000 is not the length of the stored text, so the preview and
    // sizeBytes must come from the record and not from the blob.
    const auto png = h.add({Rep{.mime = "image/png", .state = Kind::BlobReady, .blob_id = "png-blob", .size = 70000}});
    // The image is the fourth entry, hence r4-0. The thumbnail record supplies the 640 and 480
    // that the listing shows as imageWidth and imageHeight.
    ASSERT_TRUE(td_test::run(h.thumbnails->insert_thumbnail(
        {td_core::RepresentationId("r4-0"), td_core::BlobId("thumb-blob"), "image/webp", 640, 480, 70000, 7})));

    auto page = get("/clipboard/entries");
    ASSERT_EQ(page.result_int(), 200u);
    const std::string tail = R"j("isEncrypted":false,"isFavorited":false,)j";
    // Entries come newest first, from e4 down to e1. Comparing one exact string also pins the
    // order of the keys, which a comparison of parsed JSON would let slip. The line break in
    // file_list is cut out and written as a backslash and an n, the way JSON escapes it.
    const std::string expected =
              "[" R"j({"id":"e4","preview":"Image (70000 bytes)","hasDetail":true,"sizeBytes":70000,"capturedAt":1004,)j"
              R"j("contentType":"image/png","thumbnailUrl":"/clipboard/thumbnails/r4-0",)j" +
                  tail + R"j("updatedAt":1004,"activeTime":5004,"imageWidth":640,"imageHeight":480},)j"
                         R"j({"id":"e3","preview":")j" +
                  file_list.substr(0, file_list.find('\n')) + R"j(\n)j" + file_list.substr(file_list.find('\n') + 1) +
                  R"j(","hasDetail":false,"sizeBytes":)j" + std::to_string(file_list.size()) +
                  R"j(,"capturedAt":1003,"contentType":"text/uri-list",)j" + tail +
                  R"j("updatedAt":1003,"activeTime":5003,"fileSizes":[5,-1]},)j"
                  R"j({"id":"e2","preview":"https://a.example/one\nhttps://a.example/two?x=1\n mailto:me@b.example",)j"
                  R"j("hasDetail":false,"sizeBytes":)j" + std::to_string(links.size()) +
                  R"j(,"capturedAt":1002,"contentType":"text/plain",)j" +
                  tail +
                  R"j("updatedAt":1002,"activeTime":5002,"linkUrls":["https://a.example/one","https://a.example/two?x=1",)j"
                  R"j("mailto:me@b.example"],"linkDomains":["a.example","a.example"]},)j"
                  R"j({"id":"e1","preview":"short text","hasDetail":false,"sizeBytes":10,"capturedAt":1001,)j"
                  R"j("contentType":"text/plain",)j" +
                  tail + R"j("updatedAt":1001,"activeTime":5001}])j";
    EXPECT_EQ(data_of(page), expected);
    (void)png;

    // Query edges: the page size is cut to 1000, 0 is the use case's refusal, a bad number is
    // the HTTP layer's.
    EXPECT_EQ(data_of(get("/clipboard/entries?limit=2&offset=%2B1")).substr(0, 12), R"j([{"id":"e3",)j");
    EXPECT_EQ(get("/clipboard/entries?limit=5000").result_int(), 200u);
    auto zero = get("/clipboard/entries?limit=0");
    EXPECT_EQ(zero.result_int(), 500u);
    EXPECT_EQ(zero.body(), error_body("internal_error", "Invalid limit: Must be at least 1, got 0"));
    // A repeated key is refused just as a bad number is. These answers are plain text, unlike the
    // JSON error body of the zero limit above.
    for (const char* bad : {"limit=-1", "limit=ten", "limit=1&limit=2"}) {
        auto r = get(std::string("/clipboard/entries?") + bad);
        EXPECT_EQ(r.result_int(), 400u) << bad;
        EXPECT_EQ(r["Content-Type"], "text/plain; charset=utf-8");
        EXPECT_TRUE(r.body().starts_with("Failed to deserialize query string: ")) << r.body();
    }
    // An offset equal to the number of entries gives an empty page, not an error.
    EXPECT_EQ(data_of(get("/clipboard/entries?offset=4")), "[]");
}

TEST_F(History, ListingWithoutQueryGivesFifty) {
    for (int i = 0; i < 55; ++i) h.add({Rep{.inline_data = "x"}});
    auto page = get("/clipboard/entries");
    const auto data = data_of(page);
    // These text entries hold no nested objects, so each brace stands for one entry. Of the 55
    // rows the oldest 5 are left out.
    EXPECT_EQ(std::count(data.begin(), data.end(), '{'), 50);
    EXPECT_TRUE(data.starts_with(R"j([{"id":"e55",)j"));
}

TEST_F(History, DetailTextTestAndResource) {
    struct Case {
        std::optional<std::string> mime;
        unsigned status;
    };
    // The payload is the same {} for each case, so the declared type alone decides. The match is
    // case-sensitive, as TEXT/PLAIN shows, and SVG counts as text in spite of its image/ prefix.
    const std::vector<Case> cases = {{"application/json", 200}, {"image/svg+xml", 200}, {"text/html", 200},
                                     {"application/javascript", 200}, {"TEXT/PLAIN", 422}, {"image/png", 422},
                                     {std::nullopt, 422}};
    for (const auto& k : cases) {
        const auto id = h.add({Rep{.mime = k.mime, .inline_data = "{}"}});
        auto r = get("/clipboard/entries/" + id);
        EXPECT_EQ(r.result_int(), k.status) << k.mime.value_or("(none)");
        if (k.status == 422) {
            EXPECT_EQ(r.body(), error_body("unsupported_content", "entry is not text content"));
        }
    }

    // The seven cases above make this entry 8, hence the times 1008 and 5008. Its text takes 8
    // bytes: é takes two, and the lone 0xFF is not valid UTF-8. The detail shows a replacement
    // character for it, while the resource returns the raw bytes in base64.
    const auto text = h.add({Rep{.inline_data = std::string("caf\xC3\xA9 \xFF!")}});
    EXPECT_EQ(data_of(get("/clipboard/entries/" + text)),
              R"j({"id":")j" + text + R"j(","content":"café �!","sizeBytes":8,"createdAtMs":1008,"activeTimeMs":5008,)j"
                                    R"j("mimeType":"text/plain"})j");
    EXPECT_EQ(data_of(get("/clipboard/entries/" + text + "/resource")),
              R"j({"blobId":null,"mimeType":"text/plain","sizeBytes":8,"url":null,"inlineData":")j" +
                  tdlib::text::base64_encode(std::string_view("caf\xC3\xA9 \xFF!")) + R"j("})j");

    // A payload in a blob: the detail reads it, the resource names it and the blob route serves it.
    const std::string big(100 * 1024, 'z');
    h.put_blob("text-blob", big);
    // The recorded size agrees with the blob: 100 * 1024 = 102400 bytes.
    const auto stored = h.add({Rep{.state = Kind::BlobReady, .blob_id = "text-blob", .size = 102400}});
    auto detail = get("/clipboard/entries/" + stored);
    EXPECT_EQ(detail.result_int(), 200u);
    EXPECT_NE(detail.body().find(R"j("content":")j" + big + "\""), std::string::npos);
    EXPECT_EQ(data_of(get("/clipboard/entries/" + stored + "/resource")),
              R"j({"blobId":"text-blob","mimeType":"text/plain","sizeBytes":102400,"url":"/clipboard/blobs/text-blob",)j"
              R"j("inlineData":null})j");
    auto bytes = get("/clipboard/blobs/text-blob");
    EXPECT_EQ(bytes.result_int(), 200u);
    EXPECT_EQ(bytes["Content-Type"], "text/plain");
    EXPECT_EQ(bytes.body(), big);

    // A staged payload still in the cache answers inline; the representation has no MIME type.
    const auto staged = h.add({Rep{.mime = std::nullopt, .state = Kind::Staged, .size = 3}});
    // Seven cases, the text and the stored entry come before this one, hence r10-0. The bytes 1,
    // 2, 3 are AQID in base64, and the missing type is reported as application/octet-stream.
    td_test::run(h.cache->put(td_core::RepresentationId("r10-0"), td_core::share_bytes({1, 2, 3})));
    EXPECT_EQ(data_of(get("/clipboard/entries/" + staged + "/resource")),
              R"j({"blobId":null,"mimeType":"application/octet-stream","sizeBytes":3,"url":null,"inlineData":"AQID"})j");

    // Unknown ids and a missing selection are "entry not found" on both routes; a blob file gone
    // from the store is a server failure with the store's own text.
    h.sql("DELETE FROM clipboard_selection WHERE entry_id = '" + text + "'");
    // The last id decodes to ../x and gets the same answer as any unknown one. `text` still has
    // its entry but lost its selection just above.
    for (const std::string& id : {std::string("nope"), text, std::string("%2E%2E%2Fx")}) {
        for (const char* suffix : {"", "/resource"}) {
            auto r = get("/clipboard/entries/" + id + suffix);
            EXPECT_EQ(r.result_int(), 404u) << id << suffix;
            EXPECT_EQ(r.body(), error_body("not_found", "entry not found"));
        }
    }
    // The entry and its selection remain, so the lookup succeeds and the read fails, which makes
    // this a 500 and not a 404.
    std::filesystem::remove(h.blob_files / "text-blob");
    auto gone = get("/clipboard/entries/" + stored);
    EXPECT_EQ(gone.result_int(), 500u);
    EXPECT_EQ(gone.body(), error_body("internal_error", "failed to read encrypted blob from storage"));
}

TEST_F(History, StatisticsCountPastTheListingBound) {
    EXPECT_EQ(data_of(get("/clipboard/stats")), R"j({"totalItems":0,"totalSize":0})j");
    std::int64_t sum = 0;
    // 2500 entries are more than two pages of 1000. The sizes run from 1 to 97 bytes, so a page
    // that is skipped or counted twice would show in the total size as well as in the count.
    for (int i = 1; i <= 2500; ++i) {
        h.add({Rep{.inline_data = std::string(static_cast<std::size_t>(i % 97 + 1), 'a')}});
        sum += i % 97 + 1;
    }
    EXPECT_EQ(data_of(get("/clipboard/stats")), fmt::format(R"j({{"totalItems":2500,"totalSize":{}}})j", sum));
    // An entry among the newest thousand without a selection is skipped, and counting goes on.
    h.sql("DELETE FROM clipboard_selection WHERE entry_id = 'e2000'");
    // Entry e2000 was added at i = 2000, and 2000 % 97 is 60, so 61 bytes leave the sum.
    sum -= 2000 % 97 + 1;
    EXPECT_EQ(data_of(get("/clipboard/stats")), fmt::format(R"j({{"totalItems":2499,"totalSize":{}}})j", sum));
    // Entries the key does not open (sealed under another one) are not listed, and not counted.
    h.session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
    for (int i = 0; i < 3; ++i) h.add({Rep{.inline_data = "sealed under another key"}});
    // Under this key the first 2500 entries open again, while the three newest stay closed. The
    // page of one below still holds e2500, so rows that do not open take no place in a page.
    h.session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{9}));
    EXPECT_TRUE(data_of(get("/clipboard/entries?limit=1")).starts_with(R"j([{"id":"e2500",)j"));
    EXPECT_EQ(data_of(get("/clipboard/stats")), fmt::format(R"j({{"totalItems":2499,"totalSize":{}}})j", sum));
}

TEST_F(History, FavoriteIsAcknowledgedAndNothingIsStored) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    const auto id = h.add({Rep{.inline_data = "keep me"}});
    const auto before = data_of(get("/clipboard/entries"));
    const std::string json = "application/json";
    struct Bad {
        std::string body;
        std::string type;
    };
    // Wrong type, empty body, null, wrong content type and broken JSON are all answered with the
    // same message.
    const std::vector<Bad> bad = {{R"j({"isFavorited":"yes"})j", json},
                                  {"", json},
                                  {R"j({"isFavorited":null})j", json},
                                  {R"j({"isFavorited":true})j", "text/plain"},
                                  {"{", json}};
    // The known and the unknown id both get 400 here, so a bad body is reported ahead of a missing
    // entry.
    for (const auto& target : {id, std::string("unknown")}) {
        for (const auto& b : bad) {
            // A connection for each bad request keeps one refusal from influencing the next.
            Client fresh(served.port);
            auto r = fresh.send("POST", "/clipboard/entries/" + target + "/favorite", b.body, {{"Content-Type", b.type}});
            EXPECT_EQ(r.result_int(), 400u) << b.body.substr(0, 30);
            EXPECT_EQ(r.body(), error_body("bad_request", "missing isFavorited field"));
        }
        // A body over the cap is refused by its announced length, before it is sent.
        Client fresh(served.port);
        // Only the headers go out, announcing 3 MiB. A server that waited for the body would leave
        // the read below without an answer.
        fresh.write_raw("POST /clipboard/entries/" + target +
                        "/favorite HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 3145728\r\n\r\n");
        auto big = fresh.read();
        EXPECT_EQ(big.result_int(), 400u);
        EXPECT_EQ(big.body(), error_body("bad_request", "missing isFavorited field"));
    }
    // Discards what was logged so far, so that the line found below belongs to the valid request.
    log->take();
    // The additional key does not make the body invalid.
    auto ok = c.send("POST", "/clipboard/entries/" + id + "/favorite", R"j({"isFavorited":false,"extra":1})j",
                     {{"Content-Type", json}});
    EXPECT_EQ(ok.result_int(), 200u);
    EXPECT_EQ(data_of(ok), R"j({"success":true})j");
    auto line = log->find("Favorite toggle acknowledged for existing entry");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->target, "td_application::usecases::clipboard_history::toggle_favorite");
    EXPECT_EQ(line->field("entry_id"), id);
    EXPECT_EQ(line->field("is_favorited"), "false");
    // The envelope's timestamp differs between replies, but data_of leaves it out, so the two
    // listings can be compared whole.
    EXPECT_EQ(data_of(get("/clipboard/entries")), before);

    auto unknown = c.send("POST", "/clipboard/entries/unknown/favorite", R"j({"isFavorited":true})j", {{"Content-Type", json}});
    EXPECT_EQ(unknown.result_int(), 404u);
    EXPECT_EQ(unknown.body(), error_body("not_found", "entry not found"));
}

TEST_F(History, DeleteThenNotFound) {
    const auto id = h.add({Rep{.inline_data = "bye"}});
    auto first = c.send("DELETE", "/clipboard/entries/" + id);
    EXPECT_EQ(first.result_int(), 204u);
    EXPECT_TRUE(first.body().empty());
    // A 204 answer has no content, so there is no type to declare.
    EXPECT_FALSE(first.has("Content-Type"));
    auto second = c.send("DELETE", "/clipboard/entries/" + id);
    EXPECT_EQ(second.result_int(), 404u);
    EXPECT_EQ(second.body(), error_body("not_found", "entry not found"));
    EXPECT_EQ(data_of(get("/clipboard/entries")), "[]");
}

TEST_F(History, ClearReadsEveryPageFirst) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // A body is not read, so each clear has its own connection.
    auto clear = [&] {
        Client own(served.port);
        return own.send("POST", "/clipboard/entries/clear", "ignored", {{"Content-Type", "text/plain"}});
    };
    // Taking the spans removes them from the capture, so each call reports only the pages read
    // since the previous one.
    auto batch_offsets = [&] {
        std::vector<std::string> out;
        for (const auto& s : log->take_spans())
            if (s.name == "list_entries_batch") out.push_back(s.field("offset"));
        return out;
    };
    EXPECT_EQ(data_of(clear()), R"j({"deletedCount":0,"failedEntries":[]})j");

    for (int i = 0; i < 2500; ++i) h.add({Rep{.inline_data = "x"}});
    log->take_spans();
    EXPECT_EQ(data_of(clear()), R"j({"deletedCount":2500,"failedEntries":[]})j");
    // Pages of 1000, 1000 and 500 entries; the short one ends the reading. The offsets can grow by
    // 1000 only because nothing is deleted until the last page is read: deleting along the way
    // would shift the remaining rows under the offset.
    EXPECT_EQ(batch_offsets(), (std::vector<std::string>{"0", "1000", "2000"}));
    EXPECT_EQ(data_of(get("/clipboard/stats")), R"j({"totalItems":0,"totalSize":0})j");

    for (int i = 0; i < 1000; ++i) h.add({Rep{.inline_data = "x"}});
    EXPECT_EQ(data_of(clear()), R"j({"deletedCount":1000,"failedEntries":[]})j");
    // A full page does not show that it is the last, so exactly 1000 entries need a second read,
    // which comes back empty.
    EXPECT_EQ(batch_offsets(), (std::vector<std::string>{"0", "1000"}));

    // A trigger refuses the selection deletes of chosen entries.
    const auto a = h.add({Rep{.inline_data = "a"}});
    const auto b = h.add({Rep{.inline_data = "b"}});
    const auto d = h.add({Rep{.inline_data = "d"}});
    // RAISE(ABORT) makes the delete fail with the given text. The trigger looks entries up in the
    // `stuck` table, so the test can block further ones later by inserting their ids.
    h.sql("CREATE TABLE stuck (entry_id TEXT PRIMARY KEY);"
          "CREATE TRIGGER keep BEFORE DELETE ON clipboard_selection WHEN OLD.entry_id IN (SELECT entry_id FROM stuck) "
          "BEGIN SELECT RAISE(ABORT, 'kept by test'); END;");
    h.sql("INSERT INTO stuck VALUES ('" + b + "')");
    auto some = clear();
    // A partial failure still answers 200: a and d are deleted, and b is listed with the reason.
    EXPECT_EQ(some.result_int(), 200u);
    EXPECT_EQ(data_of(some), R"j({"deletedCount":2,"failedEntries":[[")j" + b +
                                 R"j(","Failed to delete selection: kept by test"]]})j");
    const auto e = h.add({Rep{.inline_data = "e"}});
    const auto f = h.add({Rep{.inline_data = "f"}});
    // Entry b is left over from the previous clear, so all three remaining entries are now
    // blocked. When none can be deleted the answer turns from 200 into 500.
    h.sql("INSERT INTO stuck VALUES ('" + e + "'), ('" + f + "')");
    auto none = clear();
    EXPECT_EQ(none.result_int(), 500u);
    EXPECT_EQ(none.body(), error_body("internal_error", "All 3 entries failed to delete"));
    (void)a;
    (void)d;
}

TEST_F(History, BytesAreServedAsStoredWithTheirType) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // The length is given because the literal contains zero bytes: read as a C string it would end
    // after the first 8 of its 16 bytes.
    const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
    h.put_blob("png-blob", png);
    h.add({Rep{.mime = "image/png", .state = Kind::BlobReady, .blob_id = "png-blob", .size = 16}});
    h.put_blob("thumb-blob", "RIFF....WEBP");
    ASSERT_TRUE(td_test::run(h.thumbnails->insert_thumbnail(
        {td_core::RepresentationId("r1-0"), td_core::BlobId("thumb-blob"), "image/webp", 64, 32, 16, 7})));
    h.put_blob("untyped", "raw");
    h.add({Rep{.mime = std::nullopt, .state = Kind::BlobReady, .blob_id = "untyped", .size = 3}});
    h.put_blob("split", "evil");
    // This type contains a line break. Written to the reply as it stands, it would add a header
    // field of its own, so a 500 without that field is expected below.
    h.add({Rep{.mime = "text/plain\r\nX-Injected: 1", .state = Kind::BlobReady, .blob_id = "split", .size = 4}});
    h.put_blob("vanished", "soon gone");
    h.add({Rep{.mime = "text/plain", .state = Kind::BlobReady, .blob_id = "vanished", .size = 9}});
    std::filesystem::remove(h.blob_files / "vanished");
    // Drops the events of the setup, so that the errors counted at the end come from the requests.
    log->take();

    struct Case {
        std::string target;
        unsigned status;
        std::string type;
        std::string body;
    };
    const std::string plain = "text/plain; charset=utf-8";
    // r2-0 is a stored representation without a thumbnail, and %2E%2E decodes to two dots and
    // counts as an unknown blob. A record whose file is gone is a 500, with a body that does not
    // name the cause.
    const std::vector<Case> cases = {
        {"/clipboard/blobs/png-blob", 200, "image/png", png},
        {"/clipboard/thumbnails/r1-0", 200, "image/webp", "RIFF....WEBP"},
        {"/clipboard/blobs/untyped", 200, "application/octet-stream", "raw"},
        {"/clipboard/blobs/unknown", 404, plain, "blob not found"},
        {"/clipboard/blobs/%2E%2E", 404, plain, "blob not found"},
        {"/clipboard/thumbnails/r2-0", 404, plain, "thumbnail not found"},
        {"/clipboard/blobs/vanished", 500, plain, "internal error"},
    };
    for (const auto& k : cases) {
        auto r = get(k.target);
        EXPECT_EQ(r.result_int(), k.status) << k.target;
        EXPECT_EQ(r["Content-Type"], k.type) << k.target;
        EXPECT_EQ(r.body(), k.body) << k.target;
        EXPECT_EQ(r.fields().size(), 2u) << k.target << ": only Content-Type and Content-Length";
    }
    auto split = get("/clipboard/blobs/split");
    EXPECT_EQ(split.result_int(), 500u);
    EXPECT_EQ(split["Content-Type"], plain);
    EXPECT_FALSE(split.has("X-Injected"));

    std::vector<td_test::CapturedEvent> errors;
    for (auto& e : log->take())
        if (e.level == tdlib::log::Level::Error) errors.push_back(std::move(e));
    // Of all the requests above only the vanished blob logs an error; the 404s and the refused
    // type do not. The cause withheld from the client stands in the `error` field.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "td_webserver::api::blob");
    EXPECT_EQ(errors[0].message, "Failed to resolve blob resource");
    EXPECT_EQ(errors[0].field("blob_id"), "vanished");
    EXPECT_EQ(errors[0].field("error"), "failed to resolve resource: failed to read encrypted blob from storage");
}

// Clients that ask for one large blob together and read nothing hold their answers open: they
// share one copy of its bytes, not one each.
TEST_F(History, ConcurrentDownloadsOfABlobShareOneCopy) {
    if (!td_test::kResidentSizeIsOurs) GTEST_SKIP() << "resident size is not the program's own under this build";
    constexpr std::size_t kMiB = 1024 * 1024;
    std::string bytes(32 * kMiB, '\0');
    // Writes a changing value at every 4096th byte, so that the blocks of the blob are not all
    // alike.
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    h.put_blob("big", bytes);
    h.add({Rep{.mime = "application/octet-stream", .state = Kind::BlobReady, .blob_id = "big", .size = static_cast<std::int64_t>(bytes.size())}});
    // clear alone keeps the capacity. Without shrink_to_fit the test's own 32 MiB could stay in
    // the baseline and distort the growth measured later.
    bytes.clear();
    bytes.shrink_to_fit();
    // A request made before measuring, so that one-time allocations of the server and client fall
    // into the baseline.
    ASSERT_EQ(get("/clipboard/blobs/small-warmup").result_int(), 404u);

    // Brings the peak down to the present size; otherwise it would still reflect the filling
    // above.
    td_test::reset_peak(::getpid());
    const double before = td_test::status_mib(::getpid(), "VmRSS");
    // The clients stay in the vector, so all eight connections are open, with their answers mostly
    // unread, when the peak is taken.
    std::vector<Client> readers;
    for (int i = 0; i < 8; ++i) {
        auto& r = readers.emplace_back(served.port);
        r.write("GET", "/clipboard/blobs/big");
        // Twelve bytes are just enough for the version, a space and the status code. Once they
        // have arrived, the server has begun to answer this client.
        char head[12];
        std::size_t got = 0;
        while (got < sizeof head) got += r.read_some(head + got, sizeof head - got);
        ASSERT_EQ(std::string_view(head, sizeof head), "HTTP/1.1 200") << i;
    }
    const double growth = td_test::status_mib(::getpid(), "VmHWM") - before;
    // Eight separate copies would need 8 * 32 = 256 MiB. The bound is three times the blob, which
    // leaves room for one shared copy and for buffers used while reading it.
    EXPECT_LT(growth, 96.0) << "eight answers of a 32 MiB blob grew the peak resident size by " << growth << " MiB";
    // Each still gets the whole blob.
    auto whole = get("/clipboard/blobs/big");
    EXPECT_EQ(whole.result_int(), 200u);
    EXPECT_EQ(whole.body().size(), 32 * kMiB);
}

}  // namespace

}  // namespace api_clipboard_test
