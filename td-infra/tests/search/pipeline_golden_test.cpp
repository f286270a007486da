// The terms, tags and documents of a fixed corpus, checked byte for byte against a file: stored
// postings only match queries while this output stays the same.
#include "td_infra/search/pipeline.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "td_infra/search/tokenizer.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/encoding.hpp"
#include "tdlib/text/unicode.hpp"

namespace search_pipeline_golden_test {

using namespace td_infra::search::pipeline;
using td_core::SearchableContent;
using td_core::SearchFileType;

namespace {

// Builds search entries for a fixed corpus under this fixed key and compares them, written out as
// text, with stored files. corpus gives the samples and render turns each into document lines and
// posting lines; golden_tags reads the tags back out of such text. The first test compares the
// bytes, the second checks rules that hold whatever the terms are, and the third checks that
// queries which found a sample before still find it. The key, the sample names and the fixed ids
// and times all feed the comparison, so changing one of them breaks it.
constexpr std::array<std::uint8_t, 32> kKey = {0x6b, 0x65, 0x79, 0x2d, 0x66, 0x6f, 0x72, 0x2d, 0x67, 0x6f, 0x6c,
                                               0x64, 0x65, 0x6e, 0x2d, 0x74, 0x61, 0x67, 0x73, 0x00, 0x01, 0x02,
                                               0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xfd, 0xfe, 0xff};

struct Sample {
    const char* name;
    SearchableContent content;
};

// Common part of all samples. The ids and times are constants because render prints them. The two
// times differ, so mixing them up would show in the output.
SearchableContent make(SearchFileType type, const char* mime) {
    SearchableContent c;
    c.entry_id = td_core::EntryId("entry");
    c.event_id = td_core::EventId("event");
    c.mime_type = mime;
    c.file_type = type;
    c.active_time_ms = 1700000000000;
    c.captured_at_ms = 1690000000000;
    return c;
}

SearchableContent text(const std::string& t) {
    auto c = make(SearchFileType::Text, "text/plain");
    c.text = t;
    return c;
}

SearchableContent html(const std::string& h) {
    auto c = make(SearchFileType::Html, "text/html");
    c.html = h;
    return c;
}

// The strings are taken as they are, so a sample can hold text that is no URL and show what the
// pipeline does with it.
SearchableContent links(std::vector<std::string> urls) {
    auto c = make(SearchFileType::Link, "text/uri-list");
    c.urls = std::move(urls);
    return c;
}

// The three lists are independent. A sample may leave the extensions empty, or repeat them in
// another case, without the paths having to agree.
SearchableContent files(std::vector<std::string> paths, std::vector<std::string> names, std::vector<std::string> exts) {
    auto c = make(SearchFileType::File, "text/uri-list");
    c.file_paths = std::move(paths);
    c.file_names = std::move(names);
    c.file_extensions = std::move(exts);
    return c;
}

// The names serve as keys: render writes them as headings, and the hits file of the last test
// refers to samples by them. They must stay unique, hold no tab or line break, and not be renamed
// without that file.
std::vector<Sample> corpus() {
    std::string long_text;
    // 1500 characters, some of them several bytes long.
    const char* chars[] = {"L", "o", "r", "e", "m", " ", "i", "p", "s", "ü", "m", "東", "京",
                           " ", "d", "o", "l", "o", "r", "-", "s", "i", "t", ".", " "};
    // The table has 25 entries, so 1500 steps go through it 60 times. One round takes 30 bytes in
    // UTF-8, which gives 1800 bytes for 1500 characters; a limit counted in bytes would therefore
    // cut elsewhere than one counted in characters.
    for (int i = 0; i < 1500; ++i) long_text += chars[i % std::size(chars)];
    auto mixed = text("Meeting notes: see https://example.com/a for details");
    mixed.text_preview = "Meeting notes";
    // Carries both forms with different words, so the stored output records what becomes of the
    // HTML when plain text is there too.
    auto both = text("plain wins");
    both.html = "<p>html loses</p>";
    // The word q3 stands in the text, the URL, the path and the file name, so one sample shows how
    // a word found in several fields is stored.
    auto everything = text("Quarterly report Q3");
    everything.urls = {"https://intranet.example/reports/q3?view=full"};
    everything.file_paths = {"/srv/reports/q3.xlsx"};
    everything.file_names = {"q3.xlsx"};
    everything.file_extensions = {"xlsx"};
    // Samples with nothing to index, such as "whitespace only", belong here as well: render
    // expects an entry to be built for them too.
    return {
        {"plain words", text("Hello World")},
        {"compound file name", text("report-final.pdf")},
        {"sentence with punctuation", text("The quick (brown) fox, jumps; over 2 lazy dogs!")},
        {"repeated word", text("fish fish fish Fish FISH")},
        {"camel case", text("parseHTMLDocument fooBar XMLHttpRequest")},
        {"snake and dotted", text("my_variable_name config.yaml.bak")},
        {"numbers", text("3.14 1,000,000 v2.0.1 42")},
        {"chinese", text("中文搜索")},
        {"japanese mix", text("東京タワーへ行きましょう")},
        {"korean", text("한국어 검색 테스트")},
        {"cjk with latin", text("iPhone用の充電器 USB-C")},
        {"emoji", text("party 🎉 time 👨‍👩‍👧 flags 🇫🇷🇩🇪")},
        {"combining marks", text("Cafe\u0301 Ame\u0301lie nai\u0308ve")},
        {"compatibility forms", text("ﬁle Ⅻ ＡＢＣ ½ ①")},
        {"greek final sigma", text("ΟΔΟΣ ΣΟΦΟΣ")},
        {"turkish dotted capital", text("İstanbul")},
        {"single characters", text("a 7 é 中 _ -")},
        {"long text", text(long_text)},
        {"whitespace only", text(" \t\n")},
        {"html", html("<html><body><h1>Title</h1><p>Fish &amp; Chips &lt;3 &#39;x&#39;</p></body></html>")},
        {"html with stray bracket", html("a < b and c > d <i>e</i>")},
        {"url with port and query",
         links({" http://127.0.0.1:8080/docs/intro?q=1&lang=en ", "not a url"})},
        {"url with idn", links({"https://Bücher.example/Straße/%C3%BCber?Größe=10"})},
        {"url with ipv6", links({"http://[2001:db8::1]:443/api/v1/items?page_size=20&sort-order=desc"})},
        {"opaque urls", links({"mailto:user@example.com?subject=hi", "data:text/plain,hello"})},
        {"posix paths", files({"/home/user/Documents/Report.Final.PDF", "/tmp/"}, {"Report.Final.PDF"}, {"pdf"})},
        {"windows path", files({"C:\\Users\\me\\report.final.pdf"}, {"report.final.pdf"}, {"pdf"})},
        {"dot files", files({"/home/u/.bashrc", "/home/u/file."}, {".bashrc", "file."}, {})},
        {"extensions repeated", files({"/a/x.pdf", "/a/y.PDF"}, {"x.pdf", "y.PDF"}, {"pdf", "PDF", "pdf"})},
        {"text with preview", mixed},
        {"text and html", both},
        {"all fields", everything},
        {"nothing searchable", links({"not a url"})},
    };
}

// Control characters, backslash and non-UTF-8 bytes escaped; the rest as is.
std::string escaped(std::string_view s) {
    std::string out;
    // The unsigned type matters: as a signed char, a byte such as 0xe4 would be negative, pass the
    // test for less than 0x20 and be escaped, making the non-ASCII terms unreadable.
    for (unsigned char c : s) {
        // Keeps each posting on one line, which the line-by-line readers below rely on. A tab,
        // 0x09, becomes \x09: the high half gives 0 and the low half 9. The backslash is escaped
        // too, so that a literal \x09 in a term cannot be taken for a tab.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Gives the text block of one sample. It reports a failed build with EXPECT and returns an empty
// string, since the fatal ASSERT form cannot be used in a function that returns a value.
std::string render(const Sample& s) {
    // A clock that stands at zero. The index time is not printed, so the output does not depend on
    // it.
    const SearchPipeline pipeline([] { return std::int64_t{0}; });
    auto entry = pipeline.build_entry(s.content, kKey);
    EXPECT_TRUE(entry) << s.name;
    if (!entry) return {};
    const auto& d = entry->document;

    // Term of each tag, for the reader of the file.
    std::map<td_core::SearchTermTag, std::string> terms;
    // Postings hold just the keyed hash of a term, which cannot be turned back. So the terms are
    // produced again from the same fields, hashed with the same key and looked up by tag.
    const SearchFields f = extract_fields(s.content);
    for (const auto* field : {&f.text, &f.html, &f.url, &f.path, &f.file_name}) {
        // Expansion is on for URL, path and file name and off for text and HTML. If this differed
        // from what the pipeline does, a tag would have no known term and would be printed with
        // empty brackets.
        const bool expand = field != &f.text && field != &f.html;
        for (const auto& str : *field)
            for (const auto& [term, n] : td_infra::search::tokenizer::count_terms(str, expand))
                terms[*hmac_sha256(kKey, tdlib::crypto::as_bytes(term))] = term;
    }

    std::ostringstream o;
    o << "== " << s.name << "\n";
    o << "document entry_id=" << d.entry_id.str() << " event_id=" << d.event_id.str()
      << " active_time_ms=" << d.active_time_ms << " captured_at_ms=" << d.captured_at_ms
      << " file_type=" << td_core::stored_name(d.file_type) << " mime_type=" << d.mime_type
      << " index_version=" << d.index_version << "\n";
    o << "extensions";
    for (const auto& e : d.file_extensions) o << " [" << escaped(e) << "]";
    // A present preview is put in brackets, so a preview with the text "none" still differs from a
    // missing one.
    o << "\npreview " << (d.text_preview ? "[" + escaped(*d.text_preview) + "]" : std::string("none")) << "\n";
    // The tag comes first as 64 hex digits followed by a space; golden_tags and the first test
    // recognise posting lines by that shape.
    for (const auto& p : entry->postings)
        o << tdlib::text::hex_encode(tdlib::text::ByteView(p.term_tag)) << " " << int(p.field_mask) << " "
          << p.term_freq << " [" << escaped(terms[p.term_tag]) << "]\n";
    return o.str();
}

// Part of the compared bytes, so even a change of wording here needs the stored file to match.
const char* kHeader =
    "# Search pipeline output for a fixed corpus under a fixed test key: document fields (indexed_at_ms\n"
    "# left out) and every posting as tag, field mask, frequency and [term].\n"
    "# It guards the term tags that profiles have stored: it changes only together with a new index\n"
    "# version. Regenerate with TD_UPDATE_GOLDEN=1 only for that.\n";

// Without TD_SOURCE_DIR the path starts at "..", so the test then has to run from a directory
// directly below the source root.
std::string golden_path(const char* file = "pipeline_golden.txt") {
    const char* root = std::getenv("TD_SOURCE_DIR");
    return std::string(root ? root : "..") + "/td-infra/tests/search/data/" + file;
}

// The tags of each sample in a golden file, as hex.
std::map<std::string, std::set<std::string>> golden_tags(const std::string& text) {
    // The inner sets are sorted, which std::includes needs in the last test. A sample gets an
    // entry only when a tag line follows its heading, so one without postings is absent from the
    // map.
    std::map<std::string, std::set<std::string>> out;
    std::istringstream lines(text);
    std::string line, sample;
    while (std::getline(lines, line)) {
        // A posting line has its first character that is not a hex digit at index 64, and that
        // character is a space. Header, document and preview lines do not fit this and are passed
        // over.
        if (line.starts_with("== ")) sample = line.substr(3);
        else if (line.size() > 64 && line[64] == ' ' && line.find_first_not_of("0123456789abcdef") == 64)
            out[sample].insert(line.substr(0, 64));
    }
    return out;
}

// The tags a query text asks for with all its words, as the index's query does; with runs of
// fewer than 2 pieces, as the previous version asked.
std::set<std::string> query_tags(std::string_view query, std::size_t run_pieces = td_infra::search::tokenizer::kRunPieces) {
    // Uses the same key and hex form as render, so the result can be compared directly with what
    // golden_tags returns.
    std::set<std::string> out;
    for (const auto& term : td_infra::search::tokenizer::query_terms(query, false, run_pieces))
        out.insert(tdlib::text::hex_encode(tdlib::text::ByteView(*hmac_sha256(kKey, tdlib::crypto::as_bytes(term)))));
    return out;
}

// Computes a tag by calling OpenSSL directly, so the stored tags are not checked merely against
// the function that made them. The buffer has room for the largest digest; len says how much was
// filled, 32 bytes for SHA-256, and only that part is encoded.
std::string hmac_openssl(std::string_view term) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(term.data()),
         term.size(), out, &len);
    return tdlib::text::hex_encode(tdlib::text::ByteView(out, len));
}

}  // namespace

TEST(SearchPipelineGolden, CorpusMatchesTheStoredOutput) {
    std::string rendered = kHeader;
    for (const auto& s : corpus()) rendered += render(s);

    // The variable counts as set whatever its value, even an empty one. The test then ends as
    // skipped, so a run that rewrites the file is not taken for one that compared it.
    if (std::getenv("TD_UPDATE_GOLDEN")) {
        std::ofstream(golden_path(), std::ios::binary) << rendered;
        GTEST_SKIP() << "golden file rewritten";
    }
    // Binary mode, here and when writing, keeps the platform from translating line ends, which
    // would spoil a comparison of bytes.
    std::ifstream in(golden_path(), std::ios::binary);
    ASSERT_TRUE(in) << golden_path();
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rendered, stored);

    // Three stored tags recomputed with another HMAC implementation.
    for (const std::string term : {"hello", "中文", "127.0"}) {
        // The match includes the space and the opening bracket, so "hello" does not match a longer
        // term that ends in it. If no line matches, tag_hex stays empty and the comparison below
        // fails.
        std::istringstream lines(stored);
        std::string line, tag_hex;
        while (std::getline(lines, line))
            if (line.size() > 64 && line.ends_with(" [" + term + "]") && line.find_first_not_of("0123456789abcdef") == 64)
                tag_hex = line.substr(0, 64);
        EXPECT_EQ(tag_hex, hmac_openssl(term)) << term;
    }
}

TEST(SearchPipelineGolden, InvariantsHoldOnTheCorpus) {
    const SearchPipeline pipeline;
    for (const auto& s : corpus()) {
        auto a = pipeline.build_entry(s.content, kKey);
        auto b = pipeline.build_entry(s.content, kKey);
        ASSERT_TRUE(a && b) << s.name;
        // This pipeline is built without a fixed clock, so two builds may carry different index
        // times. That field is evened out before the entries are compared as a whole.
        b->document.indexed_at_ms = a->document.indexed_at_ms;
        EXPECT_EQ(*a, *b) << s.name;
        for (std::size_t i = 0; i < a->postings.size(); ++i) {
            const auto& p = a->postings[i];
            if (i > 0) {
                // Strictly less means both sorted by tag and free of duplicates: a word that
                // occurs several times has to be one posting with a higher frequency.
                EXPECT_LT(a->postings[i - 1].term_tag, p.term_tag) << s.name;
            }
            EXPECT_GE(p.term_freq, 1u) << s.name;
            EXPECT_GE(p.field_mask, 1) << s.name;
            // 31 has the lowest five bits set, so a higher bit fails here, and the lower bound
            // rejects a posting that belongs to no field.
            EXPECT_LE(p.field_mask, 31) << s.name;
            EXPECT_EQ(p.entry_id, s.content.entry_id);
        }
    }
}

// What each query found in the corpus under the previous version, kept in a file (the query, then
// the samples it found, tab-separated), against the current pipeline: a query that found a sample
// before finds it still. The queries are every term the previous version stored and every word of
// the samples' strings.
TEST(SearchPipelineGolden, NoQueryFindsLessThanThePreviousVersion) {
    std::ifstream in(golden_path("pipeline_hits_v4.txt"), std::ios::binary);
    ASSERT_TRUE(in);
    // Uses the output of the current code and not the stored golden file, so a regenerated golden
    // file cannot hide a lost hit.
    std::string rendered;
    for (const auto& s : corpus()) rendered += render(s);
    const auto now = golden_tags(rendered);
    // Found before, and rightly no longer: parts of a camel-case word cut in the wrong place
    // ("htm" and "ldocument" of "HTMLDocument"), prefixes of percent-encoded or IPv6 runs, a
    // lone letter with a colon, and the digits of a numeric character reference in HTML, which
    // the page shows as the character it names.
    const std::set<std::string> dropped = {"htm", "ldocument", "ldocument foo", "lhttp", "xm", "bar xm",
                                           "%c3%b", "%c3%bcb", "%c3%bcbe", "[2001:d", "C:", "c:",
                                           "&#39;x&#39;", "39", "fish & chips <3 &#39;x&#39;",
                                           "titlefish & chips <3 &#39;x&#39;"};
    std::size_t queries = 0;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        // Splits the line at tabs. For a query "a", a tab and a sample "b", the first round stores
        // "a" and moves to index 2; the second finds no tab, stores the rest and stops.
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        ASSERT_GE(fields.size(), 2u) << line;
        // The comparison is on the exact query text, so an exception does not extend to similar
        // queries. Skipped lines are not counted either.
        if (dropped.contains(fields[0])) continue;
        const auto asked = query_tags(fields[0]);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            const auto it = now.find(fields[i]);
            // Fails if a sample named in the file is no longer in the corpus or no longer has
            // postings.
            ASSERT_NE(it, now.end()) << fields[i];
            // An empty set is contained in any other, so without this check a query that yields no
            // terms would pass as a hit.
            EXPECT_FALSE(asked.empty()) << fields[0];
            // A query finds a sample when all of its tags are among the sample's tags, which is
            // the rule of a search for all words.
            EXPECT_TRUE(std::includes(it->second.begin(), it->second.end(), asked.begin(), asked.end()))
                << "[" << fields[0] << "] no longer finds " << fields[i];
        }
        ++queries;
    }
    // Guards against an empty hits file, or one where the exceptions cover all lines, with which
    // the loop would pass without testing anything.
    EXPECT_GT(queries, 0u);
}

}  // namespace search_pipeline_golden_test
