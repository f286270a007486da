/*
 * Tests how versions parse, print and order. Two orderings are kept apart: compare_precedence
 * ignores build metadata, while the comparison operators use it to break ties, so that versions
 * differing only in metadata are still unequal. Valid inputs go through v, which turns a parse
 * failure into a test failure; the refusal test calls the parser directly.
 */
#include "tdlib/text/semver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tests_semver_test {

using tdlib::text::Version;

namespace {

Version v(const char* s) {
    auto r = Version::parse(s);
    // Not fatal, since a function returning a value cannot use ASSERT; a bad input is reported and
    // the default version takes its place.
    EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error().to_string());
    return r.value_or(Version{});
}

}  // namespace

TEST(Semver, ParsesAndPrintsValidVersions) {
    for (const char* s : {"0.6.0", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0-alpha+001",
                          "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD",
                          "18446744073709551615.0.0"}) {
        // Printing must give back the exact input, including the largest 64-bit major, 2^64 - 1.
        EXPECT_EQ(v(s).to_string(), s);
    }
    const Version x = v("1.2.3-rc.1+build.7");
    EXPECT_EQ(x.major, 1u);
    EXPECT_EQ(x.minor, 2u);
    EXPECT_EQ(x.patch, 3u);
    EXPECT_EQ(x.pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(x.build, (std::vector<std::string>{"build", "7"}));
}

TEST(Semver, RefusesInvalidVersions) {
    for (const char* s : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "1.2.3+a+b", " 1.2.3", "1.2.3 ", "1.2.-3", "1..3",
                          "18446744073709551616.0.0", "1.2.3-\xc3\xa9", "not a version"}) {
        // 18446744073709551616 is 2^64, one more than fits, and must fail instead of wrapping to
        // 0.
        EXPECT_FALSE(Version::parse(s).has_value()) << s;
    }
}

TEST(Semver, PrecedenceFollowsTheStandardExamples) {
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        // Comparing all 66 pairs, not just neighbours, also catches an order that is not
        // transitive. beta.2 before beta.11 and 2.1.1 before 10.0.0 fail if numbers compare as
        // text.
        for (std::size_t j = i + 1; j < std::size(ordered); ++j) {
            EXPECT_LT(v(ordered[i]), v(ordered[j])) << ordered[i] << " < " << ordered[j];
            EXPECT_TRUE(tdlib::text::compare_precedence(v(ordered[j]), v(ordered[i])) > 0);
        }
    }
    // The cases of upgrade detection against a build of 0.6.0.
    EXPECT_LT(v("0.5.9"), v("0.6.0"));
    EXPECT_GT(v("0.7.0"), v("0.6.0"));
    EXPECT_LT(v("0.6.0-rc.1"), v("0.6.0"));
    EXPECT_EQ(v("0.6.0") <=> v("0.6.0"), std::strong_ordering::equal);
}

TEST(Semver, BuildMetadataBreaksTiesOnly) {
    // Equal precedence...
    EXPECT_EQ(tdlib::text::compare_precedence(v("1.0.0+a"), v("1.0.0")), std::strong_ordering::equal);
    EXPECT_EQ(tdlib::text::compare_precedence(v("1.0.0-rc.1+x"), v("1.0.0-rc.1+y")), std::strong_ordering::equal);
    // ...but never equal versions: no metadata first, then identifier by identifier.
    // Numeric identifiers by value, the shorter spelling first at equal value.
    for (const auto& ordered : {std::vector<const char*>{"1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+010", "1.0.0+a",
                                                         "1.0.0+a.1", "1.0.0+b"},
                                std::vector<const char*>{"0.6.0+0", "0.6.0+00", "0.6.0+1", "0.6.0+1.a", "0.6.0+01",
                                                         "0.6.0+build.5"}}) {
        for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
            // Numeric identifiers come before textual ones, and the first differing identifier
            // decides: 1.a precedes 01 because 1 is the shorter spelling, whatever follows.
            EXPECT_LT(v(ordered[i]), v(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
            EXPECT_NE(v(ordered[i]), v(ordered[i + 1]));
        }
    }
    EXPECT_EQ(v("0.6.0+01.x") <=> v("0.6.0+01.x"), std::strong_ordering::equal);
    // Metadata never outweighs precedence.
    EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0"));
    EXPECT_LT(v("1.0.0+zzz"), v("1.0.1"));
}

}  // namespace tests_semver_test
