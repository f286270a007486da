/*
 * Checks reading and writing of records through three small types that between them use the field
 * options, the array form, an enum and a map. A helper builds valid documents with single members
 * replaced, so each case differs from a good document in one respect. Table tests compare
 * messages, positions, paths and error classes literally; changing a wording or the layout of the
 * helper's document breaks them. Further tests cover underflow, memory use, fallbacks, and the
 * agreement of compact, pretty and plain-tree output.
 */
#include "tdlib/json/record.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tdlib/json/value.hpp"

namespace demo {

enum class Color { Red, Green };
// The order here is the order in which an unknown text's error lists the accepted ones.
inline constexpr tdlib::json::EnumText<Color> color_texts[] = {{Color::Red, "red"}, {Color::Green, "green"}};
inline tdlib::json::EnumDesc<Color> json_enum(tdlib::json::Tag<Color>) { return {"Color", color_texts}; }

struct Inner {
    std::string name;
    // Bytes travel as an array of numbers; a string such as "AAEC" is refused.
    std::optional<std::vector<std::uint8_t>> tag;
    bool operator==(const Inner&) const = default;
};
// An absent tag is left out when writing. The array form has no names to leave out, so there the
// tag's place must be filled, with null if need be.
inline auto json_record(tdlib::json::Tag<Inner>) {
    using tdlib::json::field;
    return tdlib::json::record<Inner>("Inner", field("name", &Inner::name), field("tag", &Inner::tag).omit_if_none())
        .accept_array();
}

// Covers integers of several widths, a bool, an optional, an enum, a map and a nested record, so
// one document can exercise each kind of field.
struct Outer {
    std::uint8_t small = 0;
    std::uint32_t mid = 0;
    std::uint64_t big = 0;
    std::int64_t sign = 0;
    // The initial value is false while the record's fallback is true, so a test can tell the
    // fallback from a field that was simply never set.
    bool flag = false;
    std::optional<std::string> note;
    Color color = Color::Red;
    std::map<std::string, std::string> keys;
    Inner inner;
    bool operator==(const Outer&) const = default;
};
// Has no accept_array(), so `[1]` is a type error here though Inner and Tail would take an array.
// `note` lacks omit_if_none() and is therefore written as null when empty.
inline auto json_record(tdlib::json::Tag<Outer>) {
    using tdlib::json::field;
    return tdlib::json::record<Outer>("Outer", field("small", &Outer::small), field("mid", &Outer::mid),
                                      field("big", &Outer::big), field("sign", &Outer::sign),
                                      field("flag", &Outer::flag).otherwise(true), field("note", &Outer::note),
                                      field("color", &Outer::color),
                                      field("keys", &Outer::keys).otherwise({}), field("inner", &Outer::inner));
}

// An array form whose last position may be left off.
struct Tail {
    bool a = false;
    std::uint8_t b = 0;
    std::optional<std::string> c;
};
inline auto json_record(tdlib::json::Tag<Tail>) {
    using tdlib::json::field;
    // Two or three elements are accepted; fewer or more give a length error.
    return tdlib::json::record<Tail>("Tail", field("a", &Tail::a), field("b", &Tail::b), field("c", &Tail::c))
        .accept_array()
        .array_may_end_after(2);
}

}  // namespace demo

namespace {

using tdlib::json::read;

// A valid document; `set` replaces a member's value (an empty value leaves the member out) or
// adds members after the others.
std::string doc(const std::map<std::string, std::string>& set = {}, const std::string& inner = R"({"name":"n"})") {
    // Order and widths matter: with these values the color text starts at column 46 and inner at
    // column 60, numbers that the path tests spell out. flag, note and keys are missing because a
    // document may omit them.
    std::vector<std::pair<std::string, std::string>> members = {
        {"small", "1"}, {"mid", "2"}, {"big", "3"}, {"sign", "-4"}, {"color", "\"red\""}, {"inner", inner}};
    std::string out = "{";
    auto put = [&](const std::string& k, const std::string& v) {
        if (v.empty()) return;
        // More than the opening brace means that a member is already there and a comma is due.
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":" + v;
    };
    for (auto& [k, v] : members) put(k, set.contains(k) ? set.at(k) : v);
    // Additions come in the map's sorted key order, after inner.
    for (auto& [k, v] : set)
        if (std::none_of(members.begin(), members.end(), [&](auto& m) { return m.first == k; })) put(k, v);
    return out + "}";
}

// A line of 0 means that the case does not check the position.
struct ReadCase {
    const char* what;
    std::string input;
    const char* error;  // nullptr: must read; otherwise the message, without position
    std::size_t line = 0;
    std::size_t column = 0;
};

class ReadRules : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRules, FailsWithMessageAndPositionOrReads) {
    const ReadCase& c = GetParam();
    auto r = read<demo::Outer>(c.input);
    if (!c.error) {
        // The streamed text is evaluated only if the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
        return;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    if (c.line) {
        EXPECT_EQ(r.error().line, c.line) << c.what;
        EXPECT_EQ(r.error().column, c.column) << c.what;
    }
}

// Each numeric limit is tried on both sides, such as 255 and 256 for u8. Null is accepted for an
// optional field but refused for one with a fallback, which applies only when the member is
// absent. Repeated members are an error when the record knows them and ignored when it does not;
// insert(1, ...) places such members just after the opening brace. Cases are named by index, since
// the descriptions contain spaces, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRules,
    testing::Values(
        ReadCase{"plain", doc(), nullptr},
        ReadCase{"duplicate recognised field", R"({"small":1,"small":2})", "duplicate field `small`", 1, 12},
        ReadCase{"duplicate nested field", doc({}, R"({"name":"a",
 "name":"b"})"), "duplicate field `name`", 2, 2},
        ReadCase{"repeated unknown member holding anything",
                 doc().insert(1, R"("x":1,"x":{"y":[null,true]},"x":"z",)"), nullptr},
        ReadCase{"missing field names the first one", R"({"color":"red"})", "missing field `small`", 1, 15},
        ReadCase{"missing nested field", doc({}, "{}"), "missing field `name`"},
        ReadCase{"null on an optional field", doc({{"note", "null"}}), nullptr},
        ReadCase{"null on a field with a fallback", doc({{"flag", "null"}}),
                 "invalid type: null, expected a boolean"},
        ReadCase{"null on a required field", doc({{"mid", "null"}}), "invalid type: null, expected u32"},
        ReadCase{"wrong type", doc({{"flag", R"("yes")"}}), "invalid type: string \"yes\", expected a boolean"},
        ReadCase{"u8 at its top", R"({"small":255,"mid":0,"big":0,"sign":0,"color":"red","inner":["n",null]})",
                 nullptr},
        ReadCase{"u8 above its top", R"({"small":256})", "invalid value: integer `256`, expected u8", 1, 10},
        ReadCase{"u32 above its top", R"({"mid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"u64 at its top", doc({{"big", "18446744073709551615"}}), nullptr},
        ReadCase{"u64 above its top", R"({"big":18446744073709551616})",
                 "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        ReadCase{"negative into unsigned", R"({"big":-1})", "invalid value: integer `-1`, expected u64"},
        ReadCase{"fraction into unsigned", R"({"small":30.5})", "invalid type: floating point `30.5`, expected u8"},
        ReadCase{"exponent into unsigned", R"({"small":1e2})", "invalid type: floating point `100`, expected u8"},
        ReadCase{"i64 at its bottom", doc({{"sign", "-9223372036854775808"}}), nullptr},
        ReadCase{"enum text is case-sensitive", R"({"color":"Red"})",
                 "unknown variant `Red`, expected one of `red`, `green`"},
        ReadCase{"enum of wrong type", R"({"color":1})", "invalid type: integer `1`, expected enum Color"},
        ReadCase{"record of wrong type", "[1]", "invalid type: sequence, expected struct Outer", 1, 1},
        ReadCase{"array form", doc({}, R"(["n",[1,2]])"), nullptr},
        ReadCase{"array form with null optional", doc({}, R"(["n",null])"), nullptr},
        ReadCase{"array form too short", doc({}, R"(["n"])"),
                 "invalid length 1, expected struct Inner with 2 elements"},
        ReadCase{"array form too long", doc({}, R"(["n",null,3])"),
                 "invalid length 3, expected struct Inner with 2 elements"},
        ReadCase{"byte above 255", doc({}, R"({"name":"n","tag":[256]})"),
                 "invalid value: integer `256`, expected u8"},
        ReadCase{"negative byte", doc({}, R"({"name":"n","tag":[-1]})"), "invalid value: integer `-1`, expected u8"},
        ReadCase{"bytes as text", doc({}, R"({"name":"n","tag":"AAEC"})"),
                 "invalid type: string \"AAEC\", expected a sequence"},
        ReadCase{"map of wrong type", doc({{"keys", "[]"}}), "invalid type: sequence, expected a map"},
        ReadCase{"trailing text", doc() + " x", "trailing characters"},
        ReadCase{"second value", doc() + "{}", "trailing characters"},
        ReadCase{"empty input", "", "EOF while parsing a value", 1, 1},
        ReadCase{"only whitespace", " \n ", "EOF while parsing a value", 2, 2},
        ReadCase{"unterminated object", R"({"small":1)", "EOF while parsing an object"},
        ReadCase{"trailing comma", R"({"small":1,})", "trailing comma"},
        ReadCase{"bare key", R"({small:1})", "key must be a string"},
        ReadCase{"control character in text", "{\"note\":\"a\nb\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string"},
        ReadCase{"lone surrogate escape", R"({"note":"\udc00"})", "lone leading surrogate in hex escape"},
        ReadCase{"invalid UTF-8 in text", "{\"note\":\"\xff\"}", "invalid unicode code point"},
        ReadCase{"leading zero", R"({"small":01})", "invalid number"},
        ReadCase{"unknown members too small for a double read as zero",
                 doc({{"tiny", "1e-400"}, {"tiny2", "-0.00000001e-320"}, {"tiny3", "[0.0e-99999999999]"}}), nullptr},
        ReadCase{"number too large for a double", doc({{"huge", "1e400"}}), "number out of range"},
        ReadCase{"number too large however written", doc({{"huge", "-0.001e312"}}), "number out of range"},
        ReadCase{"nesting beyond the limit", std::string(200, '['), "recursion limit exceeded"}),
    [](const testing::TestParamInfo<ReadCase>& i) { return std::to_string(i.index); });

// Unlike the table above, this compares the full text, with path and position.
struct PathCase {
    std::string input;
    const char* text;  // the whole error text
    tdlib::json::ErrorClass error_class;
};

// Every failure names the member at fault from the outside in, and says whether the text or the
// data is wrong.
TEST(Read, FailuresCarryPathAndClass) {
    using enum tdlib::json::ErrorClass;
    // The class does not follow from the wording. An array form that is too short is Data and one
    // that is too long is Syntax; for the enum, an object is Data while a number, null or an array
    // is Syntax. Positions follow from the layout of doc(): inner opens at column 60, so the
    // closing brace of an empty inner is at 61, where its missing field is reported.
    const PathCase cases[] = {
        {doc({}, R"({"name":"n","tag":[1,256]})"), "inner.tag[1]: invalid value: integer `256`, expected u8 at line 1 column 81",
         Data},
        {doc({}, R"(["n",[300]])"), "inner.tag[0]: invalid value: integer `300`, expected u8 at line 1 column 66", Data},
        {doc({{"keys", R"({"a":1})"}}), "keys.a: invalid type: integer `1`, expected a string at line 1 column 85", Data},
        {doc({}, R"({"name":"a","name":"b"})"), "inner: duplicate field `name` at line 1 column 72", Data},
        {doc({}, "{}"), "inner: missing field `name` at line 1 column 61", Data},
        {doc({}, R"(["n"])"), "inner: invalid length 1, expected struct Inner with 2 elements at line 1 column 60", Data},
        {doc({}, R"(["n",null,3])"), "inner: invalid length 3, expected struct Inner with 2 elements at line 1 column 60",
         Syntax},
        {doc({{"color", R"("blue")"}}), "color: unknown variant `blue`, expected one of `red`, `green` at line 1 column 46",
         Data},
        {doc({{"color", "{}"}}), "color: invalid type: map, expected enum Color at line 1 column 46", Data},
        {doc({{"color", "1"}}), "color: invalid type: integer `1`, expected enum Color at line 1 column 46", Syntax},
        {doc({{"color", "null"}}), "color: invalid type: null, expected enum Color at line 1 column 46", Syntax},
        {doc({{"color", "[]"}}), "color: invalid type: sequence, expected enum Color at line 1 column 46", Syntax},
        {"[1]", "invalid type: sequence, expected struct Outer at line 1 column 1", Data},
        {R"({"small":1,})", "trailing comma at line 1 column 12", Syntax},
        {doc() + " x", "trailing characters at line 1 column 74", Syntax},
    };
    for (const auto& c : cases) {
        auto r = read<demo::Outer>(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().to_string(), c.text) << c.input;
        EXPECT_EQ(r.error().error_class, c.error_class) << c.input;
    }

    // At the top level the path starts with an index, and the name below it is joined with a dot.
    auto list = read<std::vector<demo::Inner>>(R"([{"name":"n"},{"name":1}])");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().path, "[1].name");
}

TEST(Read, ArrayFormMayEndEarlyWhereTheRecordSaysSo) {
    auto two = read<demo::Tail>("[true,7]");
    ASSERT_TRUE(two) << two.error().to_string();
    EXPECT_EQ(two->b, 7);
    // The position left off reads as an empty optional.
    EXPECT_FALSE(two->c);
    auto three = read<demo::Tail>(R"([false,1,"x"])");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->c, "x");

    // One element is below the minimum of two, and the message gives the range, not a single
    // count.
    auto one = read<demo::Tail>("[true]");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "invalid length 1, expected struct Tail with 2 to 3 elements");
    EXPECT_EQ(one.error().error_class, tdlib::json::ErrorClass::Data);
    // The surplus element counts even though it is null.
    auto four = read<demo::Tail>(R"([true,1,"x",null])");
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().error_class, tdlib::json::ErrorClass::Syntax);
}

TEST(Parse, UnderflowIsZeroOfItsSign) {
    // The last text has a positive leading part with many zeros: its first digit stands at 10^-7,
    // and with the exponent at 10^-337.
    for (auto [text, negative] : {std::pair{"1e-400", false}, {"-1e-400", true}, {"0.0000001e-330", false}}) {
        auto v = tdlib::json::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->as_float(), 0.0) << text;
        // -0.0 compares equal to 0.0, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(v->as_float()), negative) << text;
    }
}

// The parsed tree costs a small multiple of its text: a megabyte of short members and elements
// stays within about 16 bytes of heap per byte of input.
TEST(Parse, TreeMemoryFollowsTheInput) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own accounts";
#endif
    std::string text = "{";
    // Each member is about 28 bytes and holds six elements, so a megabyte gives roughly 37,000
    // members. Keys repeat every thousand, and the parser keeps the repeats.
    for (int i = 0; text.size() < (1 << 20); ++i) text += "\"k" + std::to_string(i % 1000) + "\":[0,1,2,\"ab\",null,{}],";
    // Turns the last comma into the closing brace; without it the text would not parse.
    text.back() = '}';
    // Taken after the text is built, so its buffer does not enter the difference. The second
    // reading comes while the tree is still alive.
    const auto before = mallinfo2().uordblks;
    auto v = tdlib::json::parse(text);
    const auto held = mallinfo2().uordblks - before;
    ASSERT_TRUE(v);
    // Guards the limit below against passing just because little was parsed.
    ASSERT_GT(v->members().size(), 30'000u);
    EXPECT_LT(held, 16 * text.size()) << held / double(text.size()) << " bytes per input byte";
}

TEST(Read, FieldValuesFallbacksAndMaps) {
    // Members come in another order than declared, and flag and note are absent. The integers sit
    // at the limits of their types to show that they are not passed through a double.
    auto r = read<demo::Outer>(
        R"({"inner":{"tag":[0,255],"name":"\u00e9\ud83d\ude00"},"keys":{"a":"1","b":"2","a":"3"},)"
        R"("small":7,"mid":4294967295,"big":18446744073709551615,"sign":-9223372036854775808,"color":"green"})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->small, 7);
    EXPECT_EQ(r->mid, 4294967295u);
    EXPECT_EQ(r->big, 18446744073709551615u);
    EXPECT_EQ(r->sign, INT64_MIN);
    EXPECT_TRUE(r->flag);  // fallback
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->color, demo::Color::Green);
    // A repeated key is allowed in a map, whereas a repeated record field is an error.
    EXPECT_EQ(r->keys, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));  // later value wins
    // The first escape becomes the two bytes of é, the surrogate pair one four-byte character.
    EXPECT_EQ(r->inner.name, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(r->inner.tag, (std::vector<std::uint8_t>{0, 255}));
}

TEST(Read, ColumnsCountCharactersNotBytes) {
    // Each é is two bytes but one column. Counted in bytes, `true` would start at column 28
    // instead of 26.
    auto r = read<demo::Outer>("{\n  \"note\": \"\xc3\xa9\xc3\xa9\", \"small\": true}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "small: invalid type: boolean `true`, expected u8 at line 2 column 26");
}

TEST(Write, CompactAndPrettyBytesInDeclarationOrder) {
    demo::Outer o;
    // mid, note and keys stay at their defaults, to show that zero, an empty optional and an empty
    // map are still written.
    o.small = 255;
    o.big = 18446744073709551615u;
    o.sign = -1;
    o.flag = true;
    o.color = demo::Color::Green;
    o.inner = {"a\"b", std::vector<std::uint8_t>{1, 2}};
    auto compact = tdlib::json::write_compact(o);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, R"({"small":255,"mid":0,"big":18446744073709551615,"sign":-1,"flag":true,"note":null,)"
                        R"("color":"green","keys":{},"inner":{"name":"a\"b","tag":[1,2]}})");

    // An empty tag disappears from the output, while the empty note is written as null: only tag
    // is declared with omit_if_none().
    o.inner.tag.reset();
    o.keys = {{"k", "v"}};
    auto pretty = tdlib::json::write_pretty(o);
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty, R"({
  "small": 255,
  "mid": 0,
  "big": 18446744073709551615,
  "sign": -1,
  "flag": true,
  "note": null,
  "color": "green",
  "keys": {
    "k": "v"
  },
  "inner": {
    "name": "a\"b"
  }
})");
    // Reading the text back must restore every field, including the omitted tag as an empty
    // optional; the defaulted comparison covers them all.
    auto back = read<demo::Outer>(*pretty);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, o);
}

// The plain tree holds what the writer would write, its keys sorted, and fails where it fails.
TEST(Write, PlainTreeIsTheWrittenValueWithKeysSorted) {
    demo::Outer o;
    o.big = 18446744073709551615u;
    o.sign = -1;
    o.keys = {{"k", "v"}};
    o.inner = {"a\"b", std::vector<std::uint8_t>{1, 2}};
    auto tree = tdlib::json::write_tree(o);
    ASSERT_TRUE(tree) << tree.error().to_string();
    // Parsing the compact text back into the sorted type removes the difference in key order, so
    // equal dumps mean equal content.
    EXPECT_EQ(tree->dump(), nlohmann::json::parse(*tdlib::json::write_compact(o)).dump());
    // "big" sorts first although "small" is declared first.
    EXPECT_EQ(tree->begin().key(), "big");
    // Above the range of int64_t, so the tree must have kept the unsigned type.
    EXPECT_EQ((*tree)["big"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ((*tree)["sign"].get<std::int64_t>(), -1);
    // A text that is not UTF-8, as a value or as a key, deep inside.
    o.inner.name = "\xff";
    EXPECT_FALSE(tdlib::json::write_tree(o));
    // The name is made valid again so that only the key can cause the next failure. Its single
    // byte starts a two-byte sequence that never ends.
    o.inner.name = "ok";
    o.keys = {{"\xc3", "v"}};
    EXPECT_FALSE(tdlib::json::write_tree(o));
    // Both ways report the same words because the plain copy takes its message from the writer.
    EXPECT_EQ(tdlib::json::write_tree(std::string("\xff")).error().message, tdlib::json::write_compact(std::string("\xff")).error().message);
}

TEST(Write, EmptyContainersAndWriterFailure) {
    // Empty containers stay on one line even in the indented form.
    EXPECT_EQ(*tdlib::json::write_pretty(std::vector<std::uint8_t>{}), "[]");
    EXPECT_EQ(*tdlib::json::write_pretty(std::map<std::string, bool>{}), "{}");
    EXPECT_FALSE(tdlib::json::write_compact(std::string("\xff")));
}

}  // namespace
