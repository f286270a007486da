/*
 * Checks form decoding and percent decoding, each in a lenient variant that always yields a result
 * and a strict one that can refuse. The tables run both variants on the same inputs, so they pin
 * down where the two agree as well as where they part.
 */
#include <gtest/gtest.h>

#include "tdlib/url/form.hpp"
#include "tdlib/url/url.hpp"

namespace tests_form_test {

using tdlib::url::decode_form;
using tdlib::url::decode_form_strict;
using tdlib::url::FormPairs;

// Empty pieces between ampersands vanish, but a piece with an empty name or value stays. Only the
// first equals sign splits, so "k=a=b" gives "a=b". A plus becomes a space before escapes are
// decoded: "%2b+" gives "+ ", not two spaces.
TEST(Form, DecodesLikeBrowsers) {
    const std::pair<std::string_view, FormPairs> cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"auth=Session+tok&auth=Session%20tok2", {{"auth", "Session tok"}, {"auth", "Session tok2"}}},
        {"&&a&=x&b=", {{"a", ""}, {"", "x"}, {"b", ""}}},
        {"k=a=b", {{"k", "a=b"}}},
        {"%zz=%&x=%4&y=%41%4a", {{"%zz", "%"}, {"x", "%4"}, {"y", "AJ"}}},
        {"%2B=%2b+", {{"+", "+ "}}},
        {"q=%C3%A9t%C3%A9", {{"q", "\xC3\xA9t\xC3\xA9"}}},
        {"q=%FF%C3", {{"q", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    };
    for (const auto& [input, pairs] : cases) {
        EXPECT_EQ(decode_form(input), pairs) << input;
        auto strict = decode_form_strict(input);
        // The row with %FF is not valid UTF-8, so the strict decoder returns an error there and
        // has no pairs to compare.
        if (std::string_view(input).find("%FF") == std::string_view::npos) {
            EXPECT_EQ(strict, pairs) << input;
        }
    }
}

TEST(Form, StrictRefusesBytesThatAreNotUtf8) {
    // The bad bytes sit in a value, in a name, in a three-byte sequence cut after two, and
    // unescaped.
    for (auto input : {"q=%FF", "%C3=1", "a=1&b=%E2%82", "x=\xFF"}) {
        auto r = decode_form_strict(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_TRUE(r.error().to_string().starts_with("invalid utf-8 in form data")) << r.error().to_string();
    }
    // The lossy decoder keeps the pair with U+FFFD instead.
    EXPECT_EQ(decode_form("x=\xFF"), (FormPairs{{"x", "\xEF\xBF\xBD"}}));
}

TEST(PercentDecode, AnEscapeIsAPercentAndTwoHexDigitsAnythingElseIsKeptOrRefused) {
    struct Case {
        std::string_view input;
        std::string kept;                 // the forgiving form
        std::optional<std::string> exact;  // nothing: refused
    };
    // The explicit length 2 keeps the leading NUL, where a plain literal would end. In "%%41" the
    // first percent is kept alone and scanning resumes at the second, giving "%A".
    const Case cases[] = {
        {"", "", ""},
        {"a%20b%2f%2F", "a b//", "a b//"},
        {"%00%ff", std::string("\0\xff", 2), std::string("\0\xff", 2)},
        {"100%", "100%", std::nullopt},
        {"%4", "%4", std::nullopt},
        {"x%4", "x%4", std::nullopt},
        {"%g1%1g", "%g1%1g", std::nullopt},
        {"%%41", "%A", std::nullopt},
        {"%41%", "A%", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tdlib::url::percent_decode(c.input), c.kept) << c.input;
        EXPECT_EQ(tdlib::url::percent_decode_exact(c.input), c.exact) << c.input;
    }
}

}  // namespace tests_form_test
