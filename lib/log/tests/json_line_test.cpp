/*
 * Pins the exact text of a JSON log line, since readers depend on its member order, escaping and
 * number forms. Helpers build an event or a span chain by hand and format it at a fixed time, so
 * whole strings can be compared without any output running. Further tests cover the timestamp
 * format and the fallback line for an event that cannot be formatted. The last one goes through
 * the shared capture instead, to see a bridged record come out as a line.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.hpp"
#include "tdlib/log/output.hpp"

namespace tests_json_line_test {

using namespace tdlib::log;
using namespace std::chrono_literals;

namespace {

// The epoch itself, so the timestamp in every expected line is a constant.
const std::chrono::system_clock::time_point kT0{};
// Left without a closing brace: each test appends the members it expects and the brace.
const std::string kHead = R"({"timestamp":"1970-01-01T00:00:00.000Z","level":"INFO","target":"td_core::x")";

// The defaults stand for no span, no device id and a filter that excludes nothing, so a test names
// only what it varies.
std::string line(std::optional<std::string_view> message, std::initializer_list<Field> fields,
                 std::shared_ptr<const SpanData> span = nullptr, const std::string* device_id = nullptr,
                 const Filter& filter = Filter::parse_lenient("trace")) {
    Event ev{Level::Info, "td_core::x", "event x.cpp:1", message, std::span<const Field>(fields.begin(), fields.size())};
    ev.span = std::move(span);
    return format_json_line(ev, filter, kT0, device_id);
}

// Builds the span data directly, without entering it or making it current; the parent link is the
// only thing that forms a chain.
std::shared_ptr<SpanData> span(std::string name, std::initializer_list<Field> fields,
                               std::shared_ptr<const SpanData> parent = nullptr, std::string target = "td_core::x") {
    auto s = std::make_shared<SpanData>(Level::Info, std::move(target), std::move(name), std::move(parent));
    for (const auto& f : fields) s->record(f.name, f.value);
    return s;
}

TEST(JsonLine, MemberOrderMessageAndFieldOrder) {
    EXPECT_EQ(line("hello", {}), kHead + R"(,"message":"hello"})");
    // An event without a message still gets the member, as an empty string.
    EXPECT_EQ(line(std::nullopt, {{"a", 1}}), kHead + R"(,"message":"","a":1})");
    // Byte order: upper case before lower case.
    EXPECT_EQ(line("m", {{"zeta", 1}, {"alpha", 2}, {"Beta", 3}}), kHead + R"(,"message":"m","Beta":3,"alpha":2,"zeta":1})");
    // "message" recorded again: the last value wins.
    EXPECT_EQ(line("fixed", {{"message", "payload"}}), kHead + R"(,"message":"payload"})");
}

TEST(JsonLine, SpanFieldsMergeInnerWinsAndParentPrefix) {
    auto a = span("a", {{"x", 1}, {"only_a", "A"}});
    auto b = span("b", {{"x", 2}, {"k", "span"}}, a);
    // The inner x, 2, replaces the outer 1. The event's own k keeps its name, so the span's k is
    // written as parent_k instead of being lost.
    EXPECT_EQ(line("m", {{"k", "event"}}, b),
              kHead + R"(,"message":"m","span":"b","parent_k":"span","only_a":"A","x":2,"k":"event"})");
    // A span field named like a fixed member is written again among the span fields.
    auto odd = span("odd", {{"level", "custom"}});
    EXPECT_EQ(line("m", {}, odd), kHead + R"(,"message":"m","span":"odd","level":"custom"})");
    // Spans the output's filter excludes are left out of the chain.
    auto hidden = span("hidden", {{"h", 1}}, a, "quiet::mod");
    // With "hidden" excluded, the line names its parent "a" as the span and h is missing, while
    // a's fields stay.
    EXPECT_EQ(line("m", {}, hidden, nullptr, Filter::parse_lenient("trace,quiet=off")),
              kHead + R"(,"message":"m","span":"a","only_a":"A","x":1})");
}

TEST(JsonLine, DeviceIdOnlyWhenNoFieldNamesIt) {
    std::string id = "dev-1\n";  // exactly as stored
    // The newline in the stored id comes out as the two characters \n, because the expected text
    // is a raw string.
    EXPECT_EQ(line("m", {}, nullptr, &id), kHead + R"(,"message":"m","device_id":"dev-1\n"})");
    // An event field of that name replaces the stored id and takes its place in byte order, after
    // "a".
    EXPECT_EQ(line("m", {{"device_id", "own"}, {"a", 1}}, nullptr, &id), kHead + R"(,"message":"m","a":1,"device_id":"own"})");
    auto s = span("s", {{"device_id", "from-span"}});
    EXPECT_EQ(line("m", {}, s, &id), kHead + R"(,"message":"m","span":"s","device_id":"from-span"})");
}

TEST(JsonLine, ValueKindsAndEscaping) {
    struct Case {
        Field field;
        std::string json;
    };
    // JSON has no NaN or infinity, so both become null. 128-bit integers are quoted whatever their
    // size, even 5, while the largest 64-bit value stays a bare number. Of the characters, only
    // quotes, backslashes and control codes below 0x20 are escaped; "é", "/" and 0x7f pass as they
    // are.
    const Case cases[] = {
        {{"v", 1.5}, "1.5"},
        {{"v", std::nan("")}, "null"},
        {{"v", std::numeric_limits<double>::infinity()}, "null"},
        {{"v", i128{5}}, R"("5")"},
        {{"v", -(i128{1} << 100)}, R"("-1267650600228229401496703205376")"},
        {{"v", ~u128{0}}, R"("340282366920938463463374607431768211455")"},
        {{"v", std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
        {{"v", -42}, "-42"},
        {{"v", true}, "true"},
        {{"v", "a\nb"}, R"("a\nb")"},
        {{"v", "é/\x7f"}, "\"é/\x7f\""},
        {{"v", "q\"b\\\b\f\r\t\x01"}, R"("q\"b\\\b\f\r\t\u0001")"},
        {{"v", Bytes{{0x0a, 0x1b, 0xff}}}, R"("[0a 1b ff]")"},
        {{"v", Bytes{}}, R"("[]")"},
        {{"v", ErrorValue{"disk full"}}, R"("disk full")"},
        {{"v", Debug{"Some(3)"}}, R"x("Some(3)")x"},
    };
    for (const auto& c : cases) {
        Event ev{Level::Info, "td_core::x", "e", "m", std::span<const Field>(&c.field, 1)};
        EXPECT_EQ(format_json_line(ev, Filter::parse_lenient("trace"), kT0, nullptr), kHead + R"(,"message":"m","v":)" + c.json + "}")
            << c.json;
    }
}

// Paths and outside text are bytes: every maximal ill-formed sequence becomes one U+FFFD, so the
// line stays valid JSON for any reader.
TEST(JsonLine, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The three UTF-8 bytes of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string value;
        std::string written;
    };
    // How many replacements appear depends on where a sequence stops being well formed. E2 82 is a
    // valid start of three bytes, so it counts as one. ED may not be followed by A0, so ED, A0 and
    // 80 each count alone, giving three. C0 can start nothing and AF is a stray continuation byte,
    // giving two.
    const Case cases[] = {
        {"/home/u/caf\xe9.txt", "/home/u/caf" + fffd + ".txt"},  // Latin-1 file name
        {"a\xff" "b", "a" + fffd + "b"},
        {"end\xe2\x82", "end" + fffd},                        // truncated sequence: one replacement
        {"\xed\xa0\x80", fffd + fffd + fffd},                  // encoded surrogate
        {"\xc0\xaf", fffd + fffd},                              // overlong "/"
        {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},                   // valid text stays as it is
    };
    for (const auto& c : cases) {
        // The same bytes go in as a string field, an error value and the message, since each must
        // be cleaned on its way out.
        Field fs[] = {{"path", c.value}, {"error", ErrorValue{c.value}}};
        Event ev{Level::Info, "td_core::x", "e", c.value, fs};
        const auto text = format_json_line(ev, Filter::parse_lenient("trace"), kT0, nullptr);
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(text)) << text;  // the reader refuses invalid UTF-8
        EXPECT_EQ(j["message"], c.written);
        EXPECT_EQ(j["path"], c.written);
        EXPECT_EQ(j["error"], c.written);
    }
}

TEST(JsonLine, TimestampIsUtcWithTruncatedMilliseconds) {
    // 2026-01-04T09:05:03.000123456Z
    auto t = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 1 / 4).time_since_epoch() +
                                                   9h + 5min + 3s + std::chrono::nanoseconds(123456));
    // The time is 0.123456 ms past the second, which leaves .000; with 999 ms more it is still
    // .999 and the second does not change.
    EXPECT_EQ(format_rfc3339_ms(t), "2026-01-04T09:05:03.000Z");
    EXPECT_EQ(format_rfc3339_ms(t + 999ms), "2026-01-04T09:05:03.999Z");
}

TEST(JsonLine, FailureLineNamesTheFields) {
    Field fs[] = {{"a", 1}, {"b", 2}};
    Event ev{Level::Info, "t", "event x.cpp:3", "m", fs};
    // Field names only, without their values; "message" is listed first although it is not among
    // the fields.
    EXPECT_EQ(format_failure_line(ev), "Unable to format the following event. Name: event x.cpp:3; Fields: {message, a, b}");
}

TEST(Bridge, CLibraryRecordsCarryTheirOrigin) {
    auto& cap = td_log_test::capture();
    // The capture is shared between tests, so lines left by an earlier one are discarded first.
    cap.take();
    emit_bridged(Level::Warn, "sqlite", "database is locked", "sqlite3", "sqlite3.c", 1234);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    // The line's target is the fixed "log"; the library's own target moves to log.target beside
    // its file, line and module.
    EXPECT_EQ(lines[0], R"({"timestamp":"1970-01-01T00:00:00.000Z","level":"WARN","target":"log","message":"database is locked",)"
                        R"("log.file":"sqlite3.c","log.line":1234,"log.module_path":"sqlite3","log.target":"sqlite"})");
}

}  // namespace

}  // namespace tests_json_line_test
