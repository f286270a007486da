/*
 * Checks how a clipboard entry and its representations become searchable content: text, HTML,
 * links, file paths, file names, extensions, a preview and a file type. The helpers build an entry
 * and its representations in memory and pass them to build_searchable_content, which answers null
 * when nothing in them can be searched. The later tests call the smaller steps directly, with
 * tables of inputs: collecting extensions, classifying the file type and cutting a file name out
 * of a path. No state is shared between the tests.
 */
#include "td_application/facade/search/projection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace search_projection_test {

using namespace td_application::facade::search::projection;
using td_core::SearchFileType;
using td_core::clipboard::PayloadState;
using td_core::clipboard::SnapshotRepresentation;
using V = std::vector<std::string>;

namespace {

// The state follows from the data: with data the representation is Inline, without it Staged with
// size 0 and no bytes. Bytes are copied as they are, so invalid UTF-8 reaches the projection. The
// result of create is dereferenced unchecked, so pass only arguments it accepts.
SnapshotRepresentation rep(const char* id, std::optional<std::string> mime, std::optional<std::string> data) {
    std::optional<td_core::Bytes> bytes;
    if (data) bytes = td_core::Bytes(data->begin(), data->end());
    const auto state = bytes ? PayloadState(PayloadState::Kind::Inline) : PayloadState(PayloadState::Kind::Staged);
    return *SnapshotRepresentation::create(td_core::RepresentationId(id), "fmt", std::move(mime),
                                           data ? static_cast<std::int64_t>(data->size()) : 0, std::move(bytes),
                                           std::nullopt, state, std::nullopt);
}

// The two times differ so that a projection that swapped them would be noticed.
td_core::clipboard::ClipboardEntry entry(std::optional<std::string> title = std::nullopt) {
    td_core::clipboard::ClipboardEntry e;
    e.entry_id = td_core::EntryId("entry-1");
    e.event_id = td_core::EventId("event-1");
    e.created_at_ms = 1000;
    e.active_time_ms = 2000;
    e.title = std::move(title);
    return e;
}

// The preview argument is the id of the representation that supplies the preview and the MIME
// type. It defaults to "p", which is why the cases below give their main representation that id.
std::optional<td_core::SearchableContent> project(const std::vector<SnapshotRepresentation>& reps,
                                                  const char* preview = "p",
                                                  std::optional<std::string> title = std::nullopt) {
    return build_searchable_content(entry(std::move(title)), td_core::RepresentationId(preview), reps);
}

}  // namespace

TEST(SearchProjection, PlainTextPreviewAndMimeType) {
    auto c = project({rep("p", "text/plain;charset=utf-8", "hello")});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->entry_id.str(), "entry-1");
    EXPECT_EQ(c->event_id.str(), "event-1");
    EXPECT_EQ(c->text, "hello");
    EXPECT_EQ(c->text_preview, "hello");
    EXPECT_EQ(c->mime_type, "text/plain;charset=utf-8");
    EXPECT_EQ(c->file_type, SearchFileType::Text);
    EXPECT_TRUE(c->file_extensions.empty());
    EXPECT_EQ(c->captured_at_ms, 1000);
    EXPECT_EQ(c->active_time_ms, 2000);

    // The preview is cut at 200 characters, the text is kept whole.
    std::string long_text;
    // Each é takes two bytes in UTF-8, so the text is 500 bytes long and its first 200 characters
    // are 400 bytes. A cut at 200 bytes would keep only 100 characters.
    for (int i = 0; i < 250; ++i) long_text += "é";
    // The upper-case type also shows that MIME types are matched without regard to case.
    c = project({rep("p", "TEXT/PLAIN", long_text)});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text, long_text);
    EXPECT_EQ(c->text_preview, long_text.substr(0, 400));

    // The last usable text wins; the preview follows the preview id.
    c = project({rep("p", "text/plain", "first"), rep("q", "text/plain", "second")});
    EXPECT_EQ(c->text, "second");
    EXPECT_EQ(c->text_preview, "first");

    // The preview representation is an image: title, image type and kind.
    c = project({rep("q", "text/plain", "words"), rep("p", "image/png", "\x89PNG")}, "p", "Title");
    EXPECT_EQ(c->text, "words");
    EXPECT_EQ(c->text_preview, "Title");
    EXPECT_EQ(c->mime_type, "image/png");
    EXPECT_EQ(c->file_type, SearchFileType::Image);

    // No representation carries the preview id.
    c = project({rep("q", "text/html", "<b>x</b>")}, "nope");
    EXPECT_EQ(c->html, "<b>x</b>");
    EXPECT_EQ(c->mime_type, "application/octet-stream");
    EXPECT_EQ(c->text_preview, std::nullopt);
    EXPECT_EQ(c->file_type, SearchFileType::Other);
}

TEST(SearchProjection, UnusableRepresentationsYieldNothing) {
    // A charset parameter makes a difference for HTML: text/html with one yields nothing here,
    // while bare text/html is taken in the test above and text/plain is taken with one.
    const std::vector<std::vector<SnapshotRepresentation>> none_cases = {
        {},
        {rep("p", "text/plain", "bad \xff byte")},
        {rep("p", "text/plain", std::nullopt), rep("q", "text/html", std::nullopt)},
        {rep("p", "text/plain", "")},
        {rep("p", "image/png", "\x89PNG")},
        {rep("p", "text/html; charset=utf-8", "<p>x</p>")},
        {rep("p", "text/rtf", "{\\rtf1 x}")},
        {rep("p", std::nullopt, "text without type")},
        {rep("p", "text/uri-list", "#\n\n")},
        {rep("p", "text/uri-list", "file:///a\xff")},
    };
    // Each case gets a title as well, so a title alone must not make an entry searchable.
    for (std::size_t i = 0; i < none_cases.size(); ++i)
        EXPECT_EQ(project(none_cases[i], "p", "A title"), std::nullopt) << "case " << i;

    // An invalid representation loses only itself.
    auto c = project({rep("p", "text/plain", "ok"), rep("q", "text/plain", "bad \xc3")});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text, "ok");
}

TEST(SearchProjection, UriLists) {
    // Lines are trimmed and may end in CRLF. Comments and blank lines add neither links nor paths.
    auto c = project({rep("p", "text/uri-list",
                          "# comment\r\n\r\n  https://example.com/a  \r\nfile:///home/u/Report.PDF\r\n")});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->urls, (V{"https://example.com/a"}));
    EXPECT_EQ(c->file_paths, (V{"/home/u/Report.PDF"}));
    EXPECT_EQ(c->file_names, (V{"Report.PDF"}));
    // Extensions are lower-cased, while the path and the name keep their case.
    EXPECT_EQ(c->file_extensions, (V{"pdf"}));
    // One file line outweighs the web link that stands before it.
    EXPECT_EQ(c->file_type, SearchFileType::File);

    // The type file/uri-list is parsed in the same way, here with bare newlines. Without a file
    // line the list counts as a link.
    c = project({rep("p", "file/uri-list", "# comment\n\nhttps://example.com/a\n")});
    EXPECT_EQ(c->file_type, SearchFileType::Link);
    EXPECT_EQ(c->text_preview, std::nullopt);
    EXPECT_EQ(c->text, "comment");  // a comment's words are the list's words too

    // A list of comments alone is found by their words.
    c = project({rep("p", "text/uri-list", "# only a comment\r\n\n#another\n")});
    ASSERT_TRUE(c);
    // The # and the spaces around the words are dropped, blank lines vanish, and the remaining
    // comments are joined by a newline.
    EXPECT_EQ(c->text, "only a comment\nanother");

    struct Case {
        const char* line;
        V paths, names, urls;
    };
    // Only file URLs are percent-decoded, and a decoded byte that is not UTF-8, such as %FF,
    // becomes U+FFFD (EF BF BD). The file scheme must be in lower case to give a path. A trailing
    // slash stays in the path but not in the name, so /home/u/photos/ is named photos, and the
    // root has no name.
    const Case cases[] = {
        {"file:///tmp/a%20b.txt", {"/tmp/a b.txt"}, {"a b.txt"}, {}},
        {"file://localhost/tmp/x", {"/tmp/x"}, {"x"}, {}},
        {"file://server/tmp/x", {}, {"x"}, {"file://server/tmp/x"}},  // another host's file: a link with a name
        {"/srv/share/a%20b.txt", {"/srv/share/a%20b.txt"}, {"a%20b.txt"}, {}},  // a plain path, taken as written
        {"FILE:///tmp/x", {}, {}, {"FILE:///tmp/x"}},
        {"file:///home/u/photos/", {"/home/u/photos/"}, {"photos"}, {}},
        {"file:///", {"/"}, {}, {}},
        {"file:///tmp/x/..", {"/tmp/"}, {"tmp"}, {}},  // the URL parser resolves dot segments
        {"file:///tmp/%FF.txt", {"/tmp/\xEF\xBF\xBD.txt"}, {"\xEF\xBF\xBD.txt"}, {}},
        {"not a url", {}, {}, {}},  // text, and the entry has text of its own
    };
    for (const auto& k : cases) {
        // The second representation keeps the content from being null when the line itself yields
        // nothing.
        c = project({rep("p", "text/uri-list", k.line), rep("q", "text/plain", "keep")});
        ASSERT_TRUE(c) << k.line;
        EXPECT_EQ(c->file_paths, k.paths) << k.line;
        EXPECT_EQ(c->file_names, k.names) << k.line;
        EXPECT_EQ(c->urls, k.urls) << k.line;
    }

    // Lines that are neither links nor paths (links without a scheme) are the text of an entry
    // that has none.
    c = project({rep("p", "text/uri-list", "www.example.org/a\r\n/srv/b.txt\r\nwww.example.org/c\r\n")});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text, "www.example.org/a\nwww.example.org/c");
    EXPECT_EQ(c->file_paths, (V{"/srv/b.txt"}));

    // A comment says what a user may search for: a list of nothing else is found by it.
    c = project({rep("p", "text/uri-list", "# Reading list for Monday\r\n#\r\n  #second note\r\n")});
    // The lone # adds no empty line, and the indented comment is recognised because lines are
    // trimmed first.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text, "Reading list for Monday\nsecond note");
}

TEST(SearchProjection, FileExtensions) {
    struct Case {
        V paths, names, want;
    };
    const Case cases[] = {
        {{"/x/archive.tar.gz"}, {}, {"gz"}},
        {{}, {".bashrc"}, {}},
        {{}, {"notes."}, {}},
        {{"C:\\Docs\\A.TXT"}, {}, {"txt"}},
        {{"/home/u/my.dir/Makefile"}, {}, {}},
        {{"/home/u/Report.PDF"}, {"Report.PDF"}, {"pdf"}},
        {{}, {"b.ZIP", "a.png"}, {"png", "zip"}},
        {{"/tmp/dir/"}, {}, {}},
        {{}, {"ΦΩΤΟ.ΣΑΣ"}, {"σας"}},  // full lower-casing, final sigma
    };
    for (const auto& c : cases) EXPECT_EQ(build_search_projection(c.paths, c.names), c.want);
}

TEST(SearchProjection, ClassifiesFileType) {
    struct Case {
        const char* mime;
        V lines;
        // Says that file paths were found. It turns a URI list without lines from Link into File.
        bool has_paths;
        SearchFileType want;
    };
    const Case cases[] = {
        {"application/json", {"x", " https://a.example "}, false, SearchFileType::Link},
        {"application/json", {"x", "file:///tmp/a", "https://a.example"}, false, SearchFileType::File},
        {"application/json", {}, false, SearchFileType::Other},
        {"application/json", {"HTTP://A.EXAMPLE"}, false, SearchFileType::Other},
        {"IMAGE/PNG", {}, false, SearchFileType::Image},
        {"Text/HTML", {"https://a.example"}, false, SearchFileType::Html},
        {"text/html;charset=utf-8", {}, false, SearchFileType::Other},
        {"text/plain;charset=utf-8", {"https://a.example"}, false, SearchFileType::Text},
        {"text/uri-list", {}, false, SearchFileType::Link},
        {"text/uri-list", {}, true, SearchFileType::File},
        {"file/uri-list", {"  file:///x"}, false, SearchFileType::File},
        {"text/uri-list", {"https://a.example"}, false, SearchFileType::Link},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_search_file_type(c.mime, c.lines, c.has_paths), c.want) << c.mime;
}

// The name is what follows the last / or \, whichever comes later. A path ending in a separator
// still appends an entry, an empty one.
TEST(SearchProjection, PushFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\dir\\report.pdf", "report.pdf"},
        {"/home/u/notes.txt", "notes.txt"},
        {"notes.txt", "notes.txt"},
        {"/tmp/", ""},
        {"a/b\\c", "c"},
    };
    for (const auto& [path, want] : cases) {
        // An entry is already present to show that the call appends and does not replace.
        std::vector<std::string_view> names{"kept"};
        const std::string_view p = path;
        push_file_name(names, p);
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], "kept");
        EXPECT_EQ(names[1], want) << path;
        // A name is a view into the path's own characters and not a copy, so the path must outlive
        // the list of names.
        EXPECT_TRUE(names[1].empty() || (names[1].data() >= p.data() && names[1].data() < p.data() + p.size()));
    }
}

}  // namespace search_projection_test
