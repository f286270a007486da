/*
 * Checks which strings pass as HTTP header names and values: values may hold tabs and printable
 * ASCII but no other control bytes and nothing above 0x7E, while names are held to the narrower
 * token alphabet.
 */
#include "tdlib/text/http_field.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tests_http_field_test {

using namespace tdlib::text;

TEST(HttpField, ValuesThatCouldSplitOrCutAHeaderAreRefused) {
    struct Case {
        std::string value;
        bool sendable;
    };
    const Case cases[] = {
        {"", true},
        {"text/plain; charset=utf-8", true},
        {"a\tb c~!", true},
        {"x\r\nSet-Cookie: a=b", false},
        {"x\ny", false},
        {"x\ry", false},
        {std::string("a\0b", 3), false},
        {"a\x01", false},
        {"a\x1f", false},
        {"x\x7f", false},
        {"caf\xC3\xA9", false},
    };
    // PrintToString escapes control bytes, so a failing value stays readable in the log.
    for (const auto& k : cases) EXPECT_EQ(is_http_field_value(k.value), k.sendable) << testing::PrintToString(k.value);
}

TEST(HttpField, NamesAreTokens) {
    for (const char* name : {"Content-Type", "x-b3-traceid", "!#$%&'*+-.^_`|~09azAZ"}) EXPECT_TRUE(is_http_field_name(name)) << name;
    for (const std::string name : {"", "Bad Name", "X:Y", "a\r\nb", "caf\xC3\xA9", "a\tb", "(x)"}) EXPECT_FALSE(is_http_field_name(name)) << name;
    // The explicit length keeps the NUL inside the string.
    EXPECT_FALSE(is_http_field_name(std::string("a\0b", 3)));
}

}  // namespace tests_http_field_test
