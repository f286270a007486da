/*
 * Checks how clipboard content is measured and classified: snapshot size and choice of
 * representation, URI list parsing, the test for lists of links, and the helpers for lines and
 * whitespace. The table tests print the input of a failing row and go on to the next.
 */
#include <gtest/gtest.h>

#include "td_core/clipboard/link_list.hpp"
#include "td_core/clipboard/representation.hpp"

namespace clipboard_classification_test {

using namespace td_core;
using namespace td_core::clipboard;

namespace {
ClipboardRepresentation rep(std::string id, std::string_view data) {
    return ClipboardRepresentation(RepresentationId(std::move(id)), "text", Bytes(data.begin(), data.end()));
}
}  // namespace

TEST(Snapshot, SizesAndSelection) {
    // "a" is empty, so it adds nothing to the total of 0 + 3 + 5 = 8 and is passed over for "b"
    // below.
    ClipboardSnapshot s{{rep("a", ""), rep("b", "xyz"), rep("c", "12345")}};
    EXPECT_EQ(s.total_size_bytes(), 8u);
    EXPECT_EQ(ClipboardSnapshot{}.total_size_bytes(), 0u);

    const auto* first = first_non_empty_representation(s.representations);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id().str(), "b");
    EXPECT_EQ(first_non_empty_representation(std::span<const ClipboardRepresentation>{}), nullptr);

    // Only the chosen representation is left out; the empty "a" stays, and the order is kept.
    auto others = other_representation_ids(s.representations, *first);
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].str(), "a");
    EXPECT_EQ(others[1].str(), "c");
}

TEST(UriList, Table) {
    struct Case {
        std::string_view text;
        std::vector<std::string> entries;
    };
    // Comments, blank lines and outer whitespace go, while percent escapes stay as written. The
    // no-break space (C2 A0) and ideographic space (E3 80 80) are trimmed too. That literal is
    // split because the f of "file" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"# comment\r\nfile:///a%20b.txt\r\n\r\n  file:///c  \r\n", {"file:///a%20b.txt", "file:///c"}},
        {"", {}},
        {"#a\n  # b\n", {}},
        {"file:///x\n\tfile:///y", {"file:///x", "file:///y"}},
        {"\xC2\xA0" "file:///nbsp\xE3\x80\x80\n", {"file:///nbsp"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_uri_list(c.text), c.entries) << c.text;
}

TEST(UriList, LinkListsNameNoFile) {
    // A link list needs at least one entry, and a single entry that is a file URI, a path or plain
    // words makes the whole text fail.
    const std::pair<std::string_view, bool> cases[] = {
        {"https://a.example/x\r\nhttps://b.example/y\r\n", true},
        {"# comment\nmailto:someone@example.net\n  ftp://f.example/z  \n", true},
        {"HTTP://A.EXAMPLE\nx-custom+scheme.v1:payload", true},
        {"https://a.example\nfile:///home/u/a.txt", false},  // names a file
        {"FILE:///home/u/a.txt", false},
        {"https://a.example\n/home/u/a.txt", false},  // a bare path
        {"https://a.example\nnot a link", false},
        {"1http://x\n", false},  // a scheme starts with a letter
        {":nothing", false},
        {"", false},
        {"# only a comment\n\n", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_link_list(text), expected) << text;

    // Kept as copied by its format, whatever it names; a files list only when it holds links alone.
    EXPECT_TRUE(is_verbatim_uri_list("text/uri-list", "/srv/share/a.txt"));
    // The format is matched without regard to case.
    EXPECT_TRUE(is_verbatim_uri_list("TEXT/URI-LIST", "file://fileserver/a.txt"));
    EXPECT_TRUE(is_verbatim_uri_list("files", "https://a.example/x"));
    EXPECT_FALSE(is_verbatim_uri_list("files", "https://a.example/x\nfile:///home/u/a.txt"));
    EXPECT_FALSE(is_verbatim_uri_list("files", "/home/u/a.txt"));
}

TEST(TextLines, FirstNonEmptyLineAndWhitespace) {
    EXPECT_EQ(first_non_empty_line("\n   \r\n  hello world \r\nnext"), "hello world");
    EXPECT_EQ(first_non_empty_line(" \n\t\n  \r\n "), std::nullopt);
    EXPECT_EQ(first_non_empty_line(""), std::nullopt);

    // Split for the same reason as above: b is a hex digit.
    EXPECT_TRUE(contains_whitespace("a\xC2\xA0" "b"));
    EXPECT_TRUE(contains_whitespace("a b"));
    EXPECT_FALSE(contains_whitespace(""));
    // C3 A9 is a letter outside ASCII, so bytes above 0x7F do not count as whitespace by
    // themselves.
    EXPECT_FALSE(contains_whitespace("https://example.com/\xC3\xA9"));
    // These bytes are not valid UTF-8 and must not be taken for whitespace.
    EXPECT_FALSE(contains_whitespace("\xFF\xFE"));
}

}  // namespace clipboard_classification_test
