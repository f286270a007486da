/*
 * Checks how a query string is read into a struct and how a bad one is refused. Params is the
 * target, query_record ties its members to query keys, and both tests go through read_query, which
 * yields either a filled Params or an error whose reason is compared word for word.
 */
#include <gtest/gtest.h>

#include "tdlib/http/query.hpp"

namespace tests_query_test {

namespace {

struct Params {
    std::string query;
    std::optional<std::string> op;
    std::optional<std::int64_t> from;
    std::uint32_t limit = 0;
    std::uint64_t offset = 0;
    // Eight bits wide, so range checks at the field's own width show: -128 is read and -129 is
    // refused.
    std::optional<std::int8_t> small;
};

// Keys may differ from member names, as "operator" fills op. A default given with otherwise
// replaces the member's initialiser: an absent limit reads as 50, not 0.
auto query_record(tdlib::http::QueryTag<Params>) {
    using tdlib::http::qfield;
    return tdlib::http::query_fields<Params>(qfield("query", &Params::query), qfield("operator", &Params::op),
                                             qfield("fromMs", &Params::from), qfield("limit", &Params::limit).otherwise(50),
                                             qfield("offset", &Params::offset).otherwise(0), qfield("small", &Params::small));
}

TEST(QueryRecord, ReadsKeysExactlyWithDefaults) {
    // Keys match by case, so "Limit" is ignored like the repeated "other" and limit stays 50.
    // "%2B20" decodes to "+20", which parses as 20.
    auto p = tdlib::http::read_query<Params>("query=a+b%21&Limit=7&other=x&other=y&operator=&offset=%2B20");
    ASSERT_TRUE(p.has_value()) << p.error().reason;
    EXPECT_EQ(p->query, "a b!");
    EXPECT_EQ(p->op, std::optional<std::string>(""));
    EXPECT_EQ(p->from, std::nullopt);
    EXPECT_EQ(p->limit, 50u);
    EXPECT_EQ(p->offset, 20u);

    auto neg = tdlib::http::read_query<Params>("query=&fromMs=-9223372036854775808&small=-128");
    ASSERT_TRUE(neg.has_value()) << neg.error().reason;
    EXPECT_EQ(neg->from, INT64_MIN);
    EXPECT_EQ(neg->small, std::optional<std::int8_t>(-128));
}

TEST(QueryRecord, Refusals) {
    struct Case {
        // nullopt means no query string at all, which fails like one lacking the required key.
        std::optional<std::string_view> query;
        std::string reason;
    } cases[] = {
        {std::nullopt, "missing field `query`"},
        {"limit=5", "missing field `query`"},
        {"query=a&limit=1&limit=2", "duplicate field `limit`"},
        {"query=a&query=b", "duplicate field `query`"},
        {"query=a&limit=-1", "invalid digit found in string"},
        {"query=a&limit=+20", "invalid digit found in string"},  // "+" is a blank in a query
        {"query=a&limit=%2B", "invalid digit found in string"},
        {"query=a&limit=1x", "invalid digit found in string"},
        {"query=a&limit=", "cannot parse integer from empty string"},
        {"query=a&fromMs=", "cannot parse integer from empty string"},
        {"query=a&fromMs=-", "invalid digit found in string"},
        {"query=a&limit=4294967296", "number too large to fit in target type"},
        {"query=a&fromMs=9223372036854775808", "number too large to fit in target type"},
        {"query=a&fromMs=-9223372036854775809", "number too small to fit in target type"},
        {"query=a&small=-129", "number too small to fit in target type"},
        {"query=a&limit=x&limit=1", "invalid digit found in string"},  // the first fault in order
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.query.value_or("<none>")));
        auto p = tdlib::http::read_query<Params>(k.query);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().reason, k.reason);
        EXPECT_EQ(p.error().to_string(), "Failed to deserialize query string: " + k.reason);
    }
    // 2^32 is one past what the 32-bit limit takes, but fits the 64-bit offset.
    auto big = tdlib::http::read_query<Params>("query=a&offset=4294967296");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->offset, 4294967296u);
}

}  // namespace

}  // namespace tests_query_test
