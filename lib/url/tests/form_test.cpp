#include <gtest/gtest.h>

#include "tdlib/url/form.hpp"

namespace tests_form_test {

using tdlib::url::decode_form;
using tdlib::url::decode_form_strict;
using tdlib::url::FormPairs;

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
        if (std::string_view(input).find("%FF") == std::string_view::npos) {
            EXPECT_EQ(strict, pairs) << input;
        }
    }
}

TEST(Form, StrictRefusesBytesThatAreNotUtf8) {
    for (auto input : {"q=%FF", "%C3=1", "a=1&b=%E2%82", "x=\xFF"}) {
        auto r = decode_form_strict(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_TRUE(r.error().to_string().starts_with("invalid utf-8 in form data")) << r.error().to_string();
    }
    // The lossy decoder keeps the pair with U+FFFD instead.
    EXPECT_EQ(decode_form("x=\xFF"), (FormPairs{{"x", "\xEF\xBF\xBD"}}));
}

}  // namespace tests_form_test
