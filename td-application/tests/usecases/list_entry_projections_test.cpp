/*
 * Checks how stored history becomes list rows: limits, preview text, thumbnails, transfer status,
 * skipped entries, paging, links and file sizes. The Listing tests seed a FakeHistory, run
 * execute() or page() to completion and compare the rows, which come newest first and so in
 * reverse order of the add() calls. execute() gives the rows alone, while page() adds the offset
 * at which the next page starts. The ListHelpers tests call two text and URL helpers directly,
 * without a history.
 */
#include "td_application/usecases/clipboard_history/list_entry_projections.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "history_fakes.hpp"
#include "td_test/temp_dir.hpp"

namespace usecases_list_entry_projections_test {

namespace {

using namespace td_application_test;
using td_application::usecases::clipboard_history::EntryProjection;
using td_application::usecases::clipboard_history::ListEntryProjectionsError;
using td_application::usecases::clipboard_history::ListEntryProjectionsUseCase;

// GoogleTest builds a new fixture for each test, so seeded rows and fail switches do not leak
// between tests.
struct Listing : ::testing::Test {
    std::shared_ptr<FakeHistory> h = std::make_shared<FakeHistory>();
    // The same fake serves all five constructor arguments. It must be declared before uc, because
    // members are initialised in declaration order.
    ListEntryProjectionsUseCase uc{h, h, h, h, h};

    std::vector<EntryProjection> list(std::uint64_t limit = 50, std::uint64_t offset = 0) {
        auto r = run(uc.execute(limit, offset));
        // The error is read only when the expectation fails, since the streamed part is not
        // evaluated otherwise. The test then carries on with an empty list.
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(std::vector<EntryProjection>{});
    }
};

TEST_F(Listing, LimitOutsideOneToThousandIsRefused) {
    EXPECT_EQ(run(uc.execute(0, 0)).error().to_string(), "Invalid limit: Must be at least 1, got 0");
    EXPECT_EQ(run(uc.execute(1001, 0)).error().to_string(), "Invalid limit: Must be at most 1000, got 1001");
    // Both bounds are inclusive, and an empty history is no error.
    EXPECT_TRUE(run(uc.execute(1000, 0)).has_value());
    h->fail_list = true;
    EXPECT_EQ(run(uc.execute(5, 0)).error().to_string(), "Repository error: disk I/O error");
}

TEST_F(Listing, RowsCarryPreviewTimesAndTransfers) {
    h->add("1", rep("r1", "text/plain", "  hello \xff world \n"), std::nullopt, 77);
    h->statuses["e1"] = EntryTransferStatus{"e1", FileTransferStatus::Failed, "peer gone", {"t1", "t2"}};
    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r.id, "e1");
    // The outer whitespace is trimmed, and the lone \xff becomes U+FFFD, whose UTF-8 bytes are EF
    // BF BD.
    EXPECT_EQ(r.preview, "hello \xEF\xBF\xBD world");
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.captured_at, 1000);
    // updated_at follows the capture time of 1000, not the active time of 77.
    EXPECT_EQ(r.updated_at, 1000);
    EXPECT_EQ(r.active_time, 77);
    EXPECT_EQ(r.file_transfer_status, "failed");
    EXPECT_EQ(r.file_transfer_reason, "peer gone");
    EXPECT_EQ(r.file_transfers, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_FALSE(r.has_detail);
    EXPECT_FALSE(r.link_urls);  // invalid UTF-8 gives no links
    EXPECT_FALSE(r.link_domains);
    EXPECT_FALSE(r.is_encrypted || r.is_favorited);
}

TEST_F(Listing, PreviewFallbacksThumbnailAndDetail) {
    // The upper-case type is still treated as an image, yet content_type returns it as it was
    // stored.
    h->add("1", rep("img", "IMAGE/png", std::nullopt, PayloadState::Kind::BlobReady, "b1", 4096));
    h->thumbs["img"] = RepresentationThumbnail{RepresentationId("img"), BlobId("tb"), "image/webp", 640, 480, 4096, {}};
    h->add("2", rep("staged", "text/plain", std::nullopt, PayloadState::Kind::Staged, {}, 20000));
    h->add("3", rep("titled", std::nullopt, std::nullopt, PayloadState::Kind::Lost, {}, 5), std::string("  My title "));
    h->add("4", rep("img2", "image/png", std::nullopt, PayloadState::Kind::Processing, {}, 10));
    // A failing thumbnail or status lookup must cost the row only those fields, not remove it from
    // the list.
    h->fail_thumb_of.insert("img2");
    h->fail_status_of.insert("e4");
    auto rows = list();
    ASSERT_EQ(rows.size(), 4u);
    // Newest first: 4, 3, 2, 1.
    EXPECT_EQ(rows[0].preview, "Image (10 bytes)");
    EXPECT_FALSE(rows[0].thumbnail_url);
    EXPECT_FALSE(rows[0].file_transfer_status);
    // Detail is expected for the Processing, Staged and BlobReady payloads, but not for the Lost
    // one in rows[1].
    EXPECT_TRUE(rows[0].has_detail);
    EXPECT_EQ(rows[1].preview, "My title");
    EXPECT_EQ(rows[1].content_type, "unknown");
    EXPECT_FALSE(rows[1].has_detail);
    EXPECT_EQ(rows[2].preview, "Text content (full payload in background processing)");
    EXPECT_TRUE(rows[2].has_detail);
    EXPECT_EQ(rows[3].preview, "Image (4096 bytes)");
    // The URL is built from the representation id "img", not from the thumbnail's blob id "tb".
    EXPECT_EQ(rows[3].thumbnail_url, "/clipboard/thumbnails/img");
    EXPECT_EQ(rows[3].image_width, 640u);
    EXPECT_EQ(rows[3].image_height, 480u);
    EXPECT_EQ(rows[3].content_type, "IMAGE/png");
    EXPECT_TRUE(rows[3].has_detail);
}

TEST_F(Listing, EntriesWithoutSelectionOrPreviewAreSkippedAndThePageRefilled) {
    h->add("1", rep("r1", "text/plain", "one"));
    h->add("2", rep("r2", "text/plain", "two"));
    h->add("3", rep("r3", "text/plain", "three"));
    h->add("4", rep("r4", "text/plain", "four"));
    h->add("5", rep("r5", "text/plain", "five"));
    // Three ways for an entry not to open: no selection, a selection that fails to load, and a
    // preview id that has no representation.
    h->selections.erase("e2");
    h->fail_selection_of.insert("e3");
    h->selections["e4"].preview_rep_id = RepresentationId("gone");
    // Newest first: 5, then three that do not open, then 1.
    auto page = run(uc.page(2, 0)).value();
    ASSERT_EQ(page.rows.size(), 2u);
    EXPECT_EQ(page.rows[0].id, "e5");
    EXPECT_EQ(page.rows[1].id, "e1");
    // Counts the entries passed over, not the rows returned: e5, three skipped entries and e1 make
    // 5, although the page holds 2 rows.
    EXPECT_EQ(page.next_offset, 5u);
    // At the end of the history a page is short, and says where it ended.
    page = run(uc.page(4, 3)).value();
    ASSERT_EQ(page.rows.size(), 1u);
    // Reading from offset 3 meets e2, which is skipped, and e1. The offset stops at the history's
    // end, 5, rather than at 3 + 4 = 7.
    EXPECT_EQ(page.next_offset, 5u);
}

// A client paging by `next_offset`, or by the limit until a short page, sees every entry that
// opens, whatever the entries that do not.
TEST_F(Listing, PagingReturnsEveryEntryThatOpens) {
    std::set<std::string> readable;
    for (int n = 1; n <= 204; ++n) {
        const auto id = std::to_string(n);
        h->add(id, rep("r" + id, "text/plain", "text " + id));
        // Leaves scattered gaps at the multiples of 5 and one solid run from 151 to 169: 40 + 16 =
        // 56 entries do not open and 148 do.
        if (n % 5 == 0 || (n > 150 && n < 170)) {
            h->selections.erase("e" + id);
        } else {
            readable.insert("e" + id);
        }
    }
    std::set<std::string> by_next, by_limit;
    for (std::uint64_t offset = 0;;) {
        auto page = run(uc.page(100, offset)).value();
        // Continuing from next_offset must not list a row twice, so a repeated id fails here.
        for (const auto& row : page.rows) EXPECT_TRUE(by_next.insert(row.id).second) << row.id << " listed twice";
        if (page.rows.size() < 100) break;
        offset = page.next_offset;
    }
    for (std::uint64_t offset = 0;; offset += 100) {
        auto rows = list(100, offset);
        // Repeats are allowed here. The first page refills past its gaps down to e61, while offset
        // 100 starts again at e104, so the pages overlap. The second has 84 rows, which ends the
        // loop.
        for (const auto& row : rows) by_limit.insert(row.id);
        if (rows.size() < 100) break;
    }
    EXPECT_EQ(by_next, readable);
    EXPECT_EQ(by_limit, readable);
}

TEST_F(Listing, LinkUrlsAndFileSizes) {
    td_test::TempDir dir;
    const auto file = dir.path() / "a.txt";
    // The temporary stream closes at the end of this statement, so the 5 bytes are on disk before
    // the listing asks for the size.
    std::ofstream(file) << "12345";
    struct Case {
        const char* mime;
        std::string text;
        std::optional<std::vector<std::string>> links;
        // std::nullopt means the field is absent, which differs from the empty list expected for
        // the unreadable URI list.
        std::optional<std::vector<std::int64_t>> sizes;
    };
    // Plain text gives links only if every non-blank line is a URL, and its MIME type matches
    // despite case or parameters. In a URI list, comments are dropped and each other line gets a
    // size: 5 for the local file, -1 for a web link, another host or a missing file.
    const std::vector<Case> cases = {
        {"text/plain", "https://a.example/x\n  http://b.example  \n", std::vector<std::string>{"https://a.example/x", "http://b.example"}, {}},
        {"text/plain", "see https://a.example now", std::nullopt, {}},
        {"text/plain", "https://a.example\nnot a url", std::nullopt, {}},
        {"Text/Plain; charset=utf-8", " mailto:x@y.example ", std::vector<std::string>{"mailto:x@y.example"}, {}},
        {"text/html", "https://a.example", std::nullopt, {}},
        {"text/uri-list", "# c\nfile://" + file.string() + "\nhttps://w.example/p\n", std::vector<std::string>{"https://w.example/p"},
         std::vector<std::int64_t>{5, -1}},
        {"text/uri-list", "file://localhost" + file.string() + "\nfile://other" + file.string() + "\nfile:///no/such\n",
         std::nullopt, std::vector<std::int64_t>{5, -1, -1}},
        {"text/uri-list", "\xff", std::nullopt, std::vector<std::int64_t>{}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) h->add(std::to_string(i), rep("r" + std::to_string(i), cases[i].mime, cases[i].text));
    auto rows = list();
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Undoes the newest-first order: of the 8 cases, case 0 was added first and is found in
        // rows[7].
        const auto& row = rows[cases.size() - 1 - i];
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(row.link_urls, cases[i].links);
        EXPECT_EQ(row.file_sizes, cases[i].sizes);
    }
}

TEST(ListHelpers, FirstNonEmptyLineOwned) {
    using td_application::usecases::clipboard_history::first_non_empty_line_owned;
    EXPECT_EQ(first_non_empty_line_owned("\r\n  \n\t title \r\nnext"), "title");
    // The ideographic space U+3000 counts as whitespace, so a line holding nothing else is empty.
    EXPECT_EQ(first_non_empty_line_owned(" \n\u3000\n"), std::nullopt);
    EXPECT_EQ(first_non_empty_line_owned(""), std::nullopt);
}

TEST(ListHelpers, FirstParsableUrlWalksHostsInOrder) {
    using td_application::usecases::list_entries::first_parsable_url;
    // The first three have no host to return and must be passed over: one does not parse, and the
    // mailto and file URLs name none.
    const std::vector<std::string> links = {"not a url",        "mailto:a@b.example", "file:///tmp/x",
                                            "https://WWW.Example.com/p", "http://[::1]:8080/", "https://www.example.com/q"};
    auto it = links.cbegin();
    std::vector<std::string> hosts;
    while (auto h = first_parsable_url(it, links.cend())) hosts.push_back(*h);
    // Hosts come back in lower case without the port, an IPv6 address keeps its brackets, and a
    // repeated host is returned again. The iterator moves on with each call, which is what ends
    // the loop.
    EXPECT_EQ(hosts, (std::vector<std::string>{"www.example.com", "[::1]", "www.example.com"}));
    EXPECT_EQ(first_parsable_url(it, links.cend()), std::nullopt);
}

}  // namespace

}  // namespace usecases_list_entry_projections_test
