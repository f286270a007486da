// The parser against a table recorded from a browser-grade URL implementation (see golden/).
#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "tdlib/url/url.hpp"

namespace tests_url_golden_test {

namespace {

using namespace std::string_view_literals;

// One expected parse. A row for a refused input needs only the first two fields, since the test
// reads no others then. The fields are views, so the text they point at must outlive the table.
struct Golden {
    std::string_view input;
    bool ok;
    std::string_view href = {};
    std::string_view scheme = {};
    std::string_view hostname = {};
    std::string_view port = {};
    bool opaque = false;
    std::vector<std::string_view> segments = {};
    std::string_view search = {};  // with its "?", empty when none or empty
    std::vector<std::pair<std::string_view, std::string_view>> query = {};
    std::string_view hash = {};  // with its "#", empty when none or empty
};

// Built on the first call and shared afterwards. The included text lands inside the braces, so it
// may hold only row initialisers.
const std::vector<Golden>& golden() {
    static const std::vector<Golden> table = {
#include "golden/url_golden.inc"
    };
    return table;
}

}  // namespace

TEST(UrlGolden, MatchesRecordedParses) {
    // Without this floor an empty or truncated table would pass with nothing checked.
    ASSERT_GE(golden().size(), 60u);
    for (const auto& g : golden()) {
        SCOPED_TRACE(::testing::Message() << "input: " << g.input);
        auto url = tdlib::url::Url::parse(g.input);
        // Must be an ASSERT: the lines below dereference the result, which a failed parse does not
        // have.
        ASSERT_EQ(url.has_value(), g.ok) << (url ? url->href() : url.error().to_string());
        if (!g.ok) continue;
        EXPECT_EQ(url->href(), g.href);
        EXPECT_EQ(url->scheme(), g.scheme);
        EXPECT_EQ(url->hostname(), g.hostname);
        // No port compares as "", so it stays distinct from port 0, which gives "0".
        EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", g.port);
        EXPECT_EQ(url->has_opaque_path(), g.opaque);
        std::vector<std::string_view> segments(url->path_segments().begin(), url->path_segments().end());
        EXPECT_EQ(segments, g.segments);
        const auto& q = url->query();
        // An absent query and an empty one both become "", because the table does not tell them
        // apart; "a=1" is compared as "?a=1".
        EXPECT_EQ(q && !q->empty() ? "?" + *q : "", g.search);
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        // The pairs hold views into these strings, so the decoded list needs a name that lives
        // until the comparison.
        auto decoded = url->query_pairs();
        for (const auto& [k, v] : decoded) pairs.emplace_back(k, v);
        EXPECT_EQ(pairs, g.query);
        const auto& f = url->fragment();
        EXPECT_EQ(f && !f->empty() ? "#" + *f : "", g.hash);

        // A serialised URL parses back to itself.
        auto again = tdlib::url::Url::parse(url->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), url->href());
    }
}

}  // namespace tests_url_golden_test
