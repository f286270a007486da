#include "tdlib/text/utf8.hpp"

#include "tdlib/text/utf8_sequence.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tests_utf8_test {

using namespace tdlib::text;

TEST(Utf8, ValidationFindsTheFirstBadSequence) {
    struct Case {
        std::string input;
        std::optional<Utf8Error> error;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},  // é € 😀
        {"\xf4\x8f\xbf\xbf", std::nullopt},                      // U+10FFFF
        {"ab\x80", Utf8Error{2, 1}},                             // lone continuation
        {"\xc0\xaf", Utf8Error{0, 1}},                           // overlong
        {"\xe0\x80\xaf", Utf8Error{0, 1}},                       // overlong, three bytes
        {"\xed\xa0\x80", Utf8Error{0, 1}},                       // surrogate
        {"\xf4\x90\x80\x80", Utf8Error{0, 1}},                   // above U+10FFFF
        {"\xf5\x80", Utf8Error{0, 1}},
        {"x\xe2\x82", Utf8Error{1, std::nullopt}},               // cut short at the end
        {"\xe2\x82x", Utf8Error{0, 2}},                          // cut short mid-text
    };
    for (const auto& c : cases) {
        auto r = validate_utf8(c.input);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.input;
        } else {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error(), *c.error) << c.input;
        }
    }
}

TEST(Utf8, SequenceLengthAtAPosition) {
    struct Case {
        std::string input;
        std::size_t at, expected;
    };
    const Case cases[] = {
        {"a", 0, 1},
        {"x\xc3\xa9", 1, 2},
        {"\xef\xbf\xbd", 0, 3},  // a real U+FFFD
        {"\xf4\x8f\xbf\xbf", 0, 4},
        {"\xc3\xa9", 1, 0},          // inside a sequence
        {"\xc1\xbf", 0, 0},          // overlong
        {"\xe0\x9f\xbf", 0, 0},      // overlong, three bytes
        {"\xed\xa0\x80", 0, 0},      // surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xf0\x9f\x98", 0, 0},      // cut short by the end
        {"\xe2\x82x", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_sequence_len(c.input, c.at), c.expected) << c.input;
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    const std::string R = "\xef\xbf\xbd";
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"ok \xc3\xa9", "ok \xc3\xa9"},
        {"a\xffz", "a" + R + "z"},
        // A truncated sequence is one replacement; the byte that broke it starts afresh.
        {"\xe2\x82x", R + "x"},
        {"\xf0\x9f\x98", R},
        // The example of the Unicode standard: each maximal subpart gives one U+FFFD.
        {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"\xed\xa0\x80", R + R + R},  // surrogate bytes one by one
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.input;
}

TEST(Utf8, CountsAndCutsByCharacters) {
    const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(count_chars(s), 5u);
    EXPECT_EQ(take_chars(s, 0), "");
    EXPECT_EQ(take_chars(s, 3), "a\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(take_chars(s, 4), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(take_chars(s, 5), s);
    EXPECT_EQ(take_chars(s, 99), s);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", nel = "\xc2\x85";
    EXPECT_EQ(trim(" \t\r\n" + nbsp + "x y" + ideographic + nel + "\x0b\x0c"), "x y");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim_start("  a "), "a ");
    EXPECT_EQ(trim_end("  a "), "  a");
    // Not White_Space: zero width space, BOM.
    EXPECT_EQ(trim("\xe2\x80\x8b" "a\xef\xbb\xbf"), "\xe2\x80\x8b" "a\xef\xbb\xbf");
    // A character ending in a white space byte value is not cut.
    EXPECT_EQ(trim("\xc4\xa0"), "\xc4\xa0");

    EXPECT_TRUE(contains_whitespace("a" + nbsp + "b"));
    EXPECT_TRUE(contains_whitespace("a\u2028b"));
    EXPECT_FALSE(contains_whitespace(""));
    EXPECT_FALSE(contains_whitespace("https://example.test/a_b"));
}

TEST(Utf8, AsciiCaseInsensitiveCompares) {
    EXPECT_TRUE(eq_ignore_ascii_case("Text/Plain", "text/plain"));
    EXPECT_FALSE(eq_ignore_ascii_case("text/plain", "text/plai"));
    // Only ASCII letters fold.
    EXPECT_FALSE(eq_ignore_ascii_case("\xc3\x89", "\xc3\xa9"));
    EXPECT_TRUE(starts_with_ignore_ascii_case("URN:uuid:x", "urn:UUID:"));
    EXPECT_FALSE(starts_with_ignore_ascii_case("urn", "urn:"));
    EXPECT_EQ(to_ascii_lower("FuLL \xc3\x89"), "full \xc3\x89");
}

}  // namespace tests_utf8_test
