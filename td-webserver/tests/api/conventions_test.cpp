// The shared answer shapes and the JSON body reader of the resource routes, through real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_webserver/api/body.hpp"
#include "td_webserver/api/response.hpp"
#include "tdlib/error/error.hpp"

namespace api_conventions_test {

namespace probe {

// The nested member of Request, so that an error inside it is reported with its path, as in
// `nested.flag`.
struct Nested {
    bool flag = false;
    std::string label;
};
// It takes a Tag of the type and sits in the type's own namespace, so an unqualified call with
// that tag finds it through argument-dependent lookup. Moving it out of `probe` would break that.
inline auto json_record(tdlib::json::Tag<Nested>) {
    using tdlib::json::field;
    return tdlib::json::record<Nested>("NestedProbe", field("flag", &Nested::flag), field("label", &Nested::label));
}

// Each member's type serves some body cases: the 8-bit field has a range that 256 and -1 miss, the
// 64-bit field is exceeded by 18446744073709551616, and `note` is the one member a body may leave
// out.
struct Request {
    bool on = false;
    std::uint8_t small = 0;
    std::uint64_t big = 0;
    std::optional<std::string> note;
    Nested nested;
};
// The order of the fields is part of what the tests check. The array form is read by position, so
// `[true,1,2,null,{...}]` fills on, small, big, note and nested, and of several missing members
// the first in this order is reported. The name "ProbeRequest" appears word for word in the
// expected "expected struct ProbeRequest" messages.
inline auto json_record(tdlib::json::Tag<Request>) {
    using tdlib::json::field;
    return tdlib::json::record<Request>("ProbeRequest", field("on", &Request::on), field("small", &Request::small),
                                        field("big", &Request::big), field("note", &Request::note),
                                        field("nested", &Request::nested))
        .accept_array();
}

struct Sample {
    std::string name;
    std::optional<std::string> note;
    std::uint32_t count = 0;
};
// Members are written in this order, and an empty `note` is written as null instead of being left
// out; the golden bodies below depend on both.
inline auto json_record(tdlib::json::Tag<Sample>) {
    using tdlib::json::field;
    return tdlib::json::record<Sample>("Sample", field("name", &Sample::name), field("note", &Sample::note),
                                       field("count", &Sample::count));
}

}  // namespace probe

namespace {

using namespace td_webserver::api;
using td_test::http::Client;
using td_test::http::Served;

// Leaves out `note`, so each case built on it also shows that an optional member may be absent.
constexpr std::string_view kValid = R"({"on":true,"small":7,"big":9,"nested":{"flag":false,"label":"x"}})";
// The first two prefixes separate the two kinds of bad body: text that fails as JSON is answered
// with 400, and well-formed JSON that does not fit the record with 422.
constexpr const char* kParse = "Failed to parse the request body as JSON: ";
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";
constexpr const char* kNotJson = "Expected request with `Content-Type: application/json`";

// Puts the given members right after the opening brace, ahead of those of kValid. A bad value is
// therefore met before the second `small` or `big` that follows it, and its column is easy to
// count: in `{"small":256,` the value starts at column 10, in `{"big":` at column 8.
std::string with(std::string_view key_value) {
    std::string out(kValid);
    out.insert(1, std::string(key_value) + ",");
    return out;
}

// One request and the answer it must get. When `raw` is set, `content_type` and `body` are not
// used for sending; when `content_type` is empty, the request is sent without naming a media type.
struct BodyCase {
    const char* what;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string expected;  // the whole body, or (ending in "…") its beginning; empty for 200
    std::string raw = {};  // sent as it is instead of a request built from the fields above
};

// Runs every case against one route that counts the requests whose body was accepted. The order of
// the checks shows in the answers: media type first (415), then size (413), then syntax (400) and
// shape (422).
TEST(JsonBody, MediaTypeCapSyntaxAndShape) {
    std::atomic<int> ran{0};
    tdlib::http::Router r;
    r.route("POST", "/probe", [&](tdlib::http::Request& req) -> boost::asio::awaitable<tdlib::http::Response> {
        auto body = co_await read_json_body<probe::Request>(req);
        if (!body) co_return body.error().response();
        // Reached after the body has been accepted, so the counter tells an accepted request from
        // a rejected one independently of the status.
        ++ran;
        co_return record_response(*body);
    });
    // The daemon's JSON routes serve only clients their session proved, whose bodies the server
    // leaves to the route's own cap: every client here counts as proven, so that cap is the one met.
    tdlib::http::ServerLimits limits;
    limits.proves = [](const tdlib::http::Request&) { return std::optional(std::chrono::steady_clock::time_point::max()); };
    Served s(std::move(r).into_handler(), 2, limits);

    const std::string json = "application/json";
    // Trailing blanks are valid after a JSON value, so padding brings the body to exactly 2 MiB
    // (2097152 bytes) without changing what it means. This is the largest body that must still
    // pass.
    std::string padded(kValid);
    padded.resize(2'097'152, ' ');
    // Builds a request that ends after its headers. The announced body is not sent, so an answer
    // can come only if the route decides without waiting for it.
    auto header_only = [](std::string headers) { return "POST /probe HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"; };
    const std::string too_large = "Failed to buffer the request body: …";

    // For the chunked cases just the size line of the first chunk follows the headers: hexadecimal
    // 200001 is 2097153, one byte over the cap, and 300000 is 3145728. Error columns count from 1
    // and point at the offending place: with `"small":1` put in front, the second `small` key
    // opens at column 22, after 11 characters of brace and inserted member and 10 of `"on":true,`.
    // An array that is too short is a shape error (422), while one that is too long is answered as
    // a parse error (400).
    const BodyCase cases[] = {
        {"no media type", std::nullopt, std::string(kValid), 415, kNotJson},
        {"plain text, body never read", std::nullopt, {}, 415, kNotJson,
         header_only("Content-Type: text/plain\r\nContent-Length: 10\r\n")},
        {"text/json", "text/json", std::string(kValid), 415, kNotJson},
        {"a json prefix is not json", "application/jsonx", std::string(kValid), 415, kNotJson},
        {"charset parameter", "application/json; charset=utf-8", std::string(kValid), 200, ""},
        {"+json suffix", "application/merge-patch+json", std::string(kValid), 200, ""},
        {"case of the media type", "Application/JSON", std::string(kValid), 200, ""},
        {"exactly the cap", json, padded, 200, ""},
        {"one byte over, by length", json, {}, 413, too_large, header_only("Content-Type: application/json\r\nContent-Length: 2097153\r\n")},
        {"3 MiB, by length", json, {}, 413, too_large, header_only("Content-Type: application/json\r\nContent-Length: 3145728\r\n")},
        {"one byte over, chunked", json, {}, 413, too_large,
         header_only("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "200001\r\n"},
        {"3 MiB, chunked", json, {}, 413, too_large,
         header_only("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "300000\r\n"},
        {"truncated", json, R"({"on":true,)", 400, std::string(kParse) + "EOF while parsing an object at line 1 column 12"},
        {"trailing comma", json, R"({"a":1,})", 400, std::string(kParse) + "trailing comma at line 1 column 8"},
        {"recognised member twice", json, with(R"("small":1)"), 422,
         std::string(kShape) + "duplicate field `small` at line 1 column 22"},
        {"unknown member twice", json, with(R"("x":1,"x":[2])"), 200, ""},
        {"8-bit field at 256", json, with(R"("small":256)"), 422,
         std::string(kShape) + "small: invalid value: integer `256`, expected u8 at line 1 column 10"},
        {"above 64 bits", json, with(R"("big":18446744073709551616)"), 422,
         std::string(kShape) + "big: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 8"},
        {"fraction", json, with(R"("small":1.5)"), 422,
         std::string(kShape) + "small: invalid type: floating point `1.5`, expected u8 at line 1 column 10"},
        {"quoted number", json, with(R"("big":"1")"), 422,
         std::string(kShape) + "big: invalid type: string \"1\", expected u64 at line 1 column 8"},
        {"negative", json, with(R"("small":-1)"), 422,
         std::string(kShape) + "small: invalid value: integer `-1`, expected u8 at line 1 column 10"},
        {"wrong type in the nested record", json, R"({"on":true,"small":1,"big":2,"nested":{"flag":"yes","label":"x"}})", 422,
         std::string(kShape) + "nested.flag: invalid type: string \"yes\", expected a boolean at line 1 column 47"},
        {"missing member", json, R"({"on":true})", 422, std::string(kShape) + "missing field `small` at line 1 column 11"},
        {"array form", json, R"([true,1,2,null,{"flag":true,"label":""}])", 200, ""},
        {"array form too short", json, "[true,1,2,null]", 422,
         std::string(kShape) + "invalid length 4, expected struct ProbeRequest with 5 elements at line 1 column 1"},
        {"array form too long", json, R"([true,1,2,null,{"flag":true,"label":""},0])", 400,
         std::string(kParse) + "invalid length 6, expected struct ProbeRequest with 5 elements at line 1 column 1"},
        {"not a record", json, "true", 422, std::string(kShape) + "invalid type: boolean `true`, expected struct ProbeRequest at line 1 column 1"},
        {"blanks and line breaks after", json, std::string(kValid) + " \r\n\t\n", 200, ""},
        {"other text after", json, std::string(kValid) + "\nx", 400, std::string(kParse) + "trailing characters at line 2 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = ran.load();
        // A new connection for each case, because some requests leave an announced body unsent and
        // the next request on that connection could be taken for it.
        Client client(s.port);
        td_test::http::Reply res;
        if (!c.raw.empty()) {
            client.write_raw(c.raw);
            res = client.read();
        } else if (c.content_type) {
            res = client.send("POST", "/probe", c.body, {{"Content-Type", *c.content_type}});
        } else {
            res = client.send("POST", "/probe", c.body);
        }
        EXPECT_EQ(res.result_int(), c.status) << res.body();
        if (c.status == 200) {
            // The requests go out one at a time and the route counts before it answers, so exactly
            // one more run must be visible here.
            EXPECT_EQ(ran.load(), before + 1);
            continue;
        }
        EXPECT_EQ(ran.load(), before) << "the handler ran";
        EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
        // The ellipsis is three bytes long in UTF-8, hence the 3 taken off before the beginning is
        // compared.
        if (c.expected.ends_with("…")) EXPECT_TRUE(res.body().starts_with(c.expected.substr(0, c.expected.size() - 3))) << res.body();
        else EXPECT_EQ(res.body(), c.expected);
    }
}

// A rejection is handed back to the route as a value, so the route can look at its kind and choose
// another answer. Here `{"on":1}` gives a number where a boolean is expected, which is WrongShape,
// and the usual 422 text becomes a 400 in the ApiError form. Other kinds would keep their own
// response.
TEST(JsonBody, RejectionCanBeReplacedByTheRoute) {
    tdlib::http::Router r;
    r.route("POST", "/own", [](tdlib::http::Request& req) -> boost::asio::awaitable<tdlib::http::Response> {
        auto body = co_await read_json_body<probe::Request>(req);
        if (!body && body.error().kind == BodyRejection::Kind::WrongShape)
            co_return ApiError::bad_request("invalid request body").response();
        co_return body ? no_content_response() : body.error().response();
    });
    Served s(std::move(r).into_handler());
    Client c(s.port);
    auto res = c.send("POST", "/own", R"({"on":1})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), R"({"code":"bad_request","message":"invalid request body"})");
}

// Replaces the digits of the timestamp with TS, so bodies that differ from run to run can be
// compared whole. Bodies without `ts` pass through unchanged.
std::string mask_ts(const std::string& body) { return std::regex_replace(body, std::regex(R"("ts":\d+)"), R"("ts":TS)"); }

// The pattern is anchored at the closing brace, so it also requires `ts` to be the last member of
// the body. Without a match the test is marked as failed and 0 is returned, which avoids
// converting an empty match.
std::int64_t ts_of(const tdlib::http::Response& r) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.body, m, std::regex(R"("ts":(\d+)\}$)"))) << r.body;
    return m.empty() ? 0 : std::stoll(m[1]);
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compares whole bodies, so member order, spacing and the spelling of names such as `hasMore` are
// all fixed. The plain record and the error answers carry no `ts`, unlike the envelopes.
TEST(Answers, GoldenBytes) {
    const probe::Sample a{"a", std::nullopt, 1};
    const std::vector<probe::Sample> page{a, {"b", "n", 2}};
    struct Golden {
        tdlib::http::Response r;
        unsigned status;
        std::string body;
    };
    const Golden cases[] = {
        {envelope_response(a), 200, R"({"data":{"name":"a","note":null,"count":1},"ts":TS})"},
        {envelope_response(page, 202), 202,
         R"({"data":[{"name":"a","note":null,"count":1},{"name":"b","note":"n","count":2}],"ts":TS})"},
        {success_envelope_response(a), 200, R"({"success":true,"data":{"name":"a","note":null,"count":1},"ts":TS})"},
        {paged_envelope_response(page, 12, true), 200,
         R"({"data":[{"name":"a","note":null,"count":1},{"name":"b","note":"n","count":2}],"total":12,"hasMore":true,"ts":TS})"},
        {record_response(a), 200, R"({"name":"a","note":null,"count":1})"},
        {ApiError::not_found("member `x` not found").response(), 404, R"({"code":"not_found","message":"member `x` not found"})"},
        {ApiError::with_code(400, "invalid_query", "bad").response(), 400, R"({"code":"invalid_query","message":"bad"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.status, c.status) << c.body;
        EXPECT_EQ(c.r.headers.get("content-type"), "application/json") << c.body;
        EXPECT_EQ(mask_ts(c.r.body), c.body);
    }
    const std::pair<ApiError, unsigned> shared[] = {
        {ApiError::bad_request("m"), 400},          {ApiError::not_found("m"), 404},
        {ApiError::conflict("m"), 409},             {ApiError::unsupported_content("m"), 422},
        {ApiError::internal_error("m"), 500},       {ApiError::runtime_unavailable("m"), 503},
    };
    // The expected body is built from the error's own code, so this loop fixes the status and the
    // layout for each constructor, while the cases above spell codes out in full.
    for (const auto& [e, status] : shared) {
        EXPECT_EQ(e.response().status, status) << e.code;
        EXPECT_EQ(e.response().body, R"({"code":")" + e.code + R"(","message":"m"})");
    }
}

// Brackets each answer between two clock readings taken around the call, which shows that the
// stamp is taken while the response is built.
TEST(Answers, TimestampIsTheWallClockAtWriting) {
    const std::int64_t t0 = wall_ms();
    auto first = envelope_response(probe::Sample{});
    // Waits for the next millisecond before the second answer. Both calls could otherwise fall
    // into the same one and carry equal stamps, and the last check would fail.
    const std::int64_t t1 = wall_ms();
    while (wall_ms() == t1) std::this_thread::yield();
    const std::int64_t t2 = wall_ms();
    auto second = success_envelope_response(probe::Sample{});
    const std::int64_t t3 = wall_ms();
    EXPECT_GE(ts_of(first), t0);
    EXPECT_LE(ts_of(first), t1);
    EXPECT_GE(ts_of(second), t2);
    EXPECT_LE(ts_of(second), t3);
    EXPECT_NE(ts_of(first), ts_of(second));
}

// The byte 0xff cannot occur in valid UTF-8, so the JSON writer refuses the text. A record then
// turns into a 500 with the writer's message as plain text, whereas an ApiError keeps its own
// status, here 404, and changes just its body and media type.
TEST(Answers, UnwritableTextAndNoContent) {
    // Taken from the writer itself, so the test does not depend on the wording of that message.
    const std::string writer_error = tdlib::json::write_compact(std::string("\xff")).error().to_string();
    auto record = envelope_response(probe::Sample{"\xff", std::nullopt, 0});
    EXPECT_EQ(record.status, 500u);
    EXPECT_EQ(record.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(record.body, writer_error);
    EXPECT_EQ(record_response(probe::Sample{"\xff", std::nullopt, 0}).status, 500u);
    auto error = ApiError::not_found("\xff").response();
    EXPECT_EQ(error.status, 404u);
    EXPECT_EQ(error.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(error.body, writer_error);

    // 204 through the server: neither body nor Content-Type.
    tdlib::http::Router r;
    r.route("POST", "/done", [](tdlib::http::Request&) -> boost::asio::awaitable<tdlib::http::Response> {
        co_return no_content_response();
    });
    Served s(std::move(r).into_handler());
    Client c(s.port);
    auto res = c.send("POST", "/done");
    EXPECT_EQ(res.result_int(), 204u);
    EXPECT_TRUE(res.body().empty());
    EXPECT_FALSE(res.has("Content-Type"));
}

// The text is matched without regard to case and anywhere in the message. A match gets a fixed
// message, so the identifier in "Clipboard entry not found: 0b6f" does not reach the client; other
// errors become a 500 that keeps their text as written.
TEST(EntryErrors, ClassifiedByTheTopLevelText) {
    struct Case {
        tdlib::error::Error error;
        unsigned status;
        std::string body;
    };
    const std::string not_found = R"({"code":"not_found","message":"entry not found"})";
    const std::string not_text = R"({"code":"unsupported_content","message":"entry is not text content"})";
    // In the last case the added context becomes the top-level text and hides "entry not found"
    // beneath it, so the result is 500 and not 404. The array is not const because each error is
    // moved into the classifier. The `x` delimiter is needed where the text itself contains a
    // parenthesis followed by a quote.
    Case cases[] = {
        {tdlib::error::Error::msg("Clipboard entry not found: 0b6f"), 404, not_found},
        {tdlib::error::Error::msg("Preview representation not found"), 404, not_found},
        {tdlib::error::Error::msg("ENTRY NOT FOUND"), 404, not_found},
        {tdlib::error::Error::msg("Entry is not text content"), 422, not_text},
        {tdlib::error::Error::msg("NOT TEXT"), 422, not_text},
        {tdlib::error::Error::msg("Database Is Locked (code 5)"), 500,
         R"x({"code":"internal_error","message":"Database Is Locked (code 5)"})x"},
        {tdlib::error::Error::msg("entry not found").context("Failed to load the entry"), 500,
         R"({"code":"internal_error","message":"Failed to load the entry"})"},
    };
    for (auto& c : cases) {
        auto res = classify_entry_error_message(std::move(c.error)).into_api_error().response();
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.body);
    }
}

}  // namespace

}  // namespace api_conventions_test
