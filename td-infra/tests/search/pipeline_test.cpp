#include "td_infra/search/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "td_infra/search/tokenizer.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/unicode.hpp"

namespace search_pipeline_test {

using namespace td_infra::search::pipeline;
using td_core::SearchableContent;
using V = std::vector<std::string>;

namespace {

constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

SearchableContent content() {
    SearchableContent c;
    c.entry_id = td_core::EntryId("e1");
    c.event_id = td_core::EventId("ev1");
    c.mime_type = "text/plain";
    c.file_type = td_core::SearchFileType::Text;
    return c;
}

td_core::SearchTermTag tag_of(std::string_view term) { return *hmac_sha256(kKey, tdlib::crypto::as_bytes(term)); }

const td_core::SearchPosting* find(const std::vector<td_core::SearchPosting>& ps, std::string_view term) {
    const auto tag = tag_of(term);
    auto it = std::find_if(ps.begin(), ps.end(), [&](const auto& p) { return p.term_tag == tag; });
    return it == ps.end() ? nullptr : &*it;
}

}  // namespace

TEST(SearchPipeline, ExtractsFieldStrings) {
    auto c = content();
    c.urls = {" http://127.0.0.1:8080/docs/intro?q=1&lang=en ", "not a url", "mailto:someone@example.com",
              "https://Bücher.example/a%20b//?=v&+x+=1"};
    c.file_paths = {"C:\\Users\\me\\report.final.pdf", "/tmp/a"};
    c.file_names = {".bashrc", "file.", "my-file"};
    const SearchFields f = extract_fields(c);
    EXPECT_TRUE(f.text.empty());
    EXPECT_TRUE(f.html.empty());
    // A link's and a path's own text first, then their parts.
    EXPECT_EQ(f.url, (V{"http://127.0.0.1:8080/docs/intro?q=1&lang=en", "127.0.0.1", "docs", "intro", "q", "lang",
                        "mailto:someone@example.com", "https://Bücher.example/a%20b//?=v&+x+=1", "xn--bcher-kva.example", "a%20b", "x"}));
    EXPECT_EQ(f.path, (V{"C:\\Users\\me\\report.final.pdf", "C:", "Users", "me", "report.final.pdf", "report.final", "pdf",
                         "/tmp/a", "tmp", "a"}));
    EXPECT_EQ(f.file_name, (V{".bashrc", "file.", "file", "my-file"}));
}

TEST(SearchPipeline, TextFieldsAndPreview) {
    std::string long_text;
    for (int i = 0; i < 1500; ++i) long_text += i % 2 ? "ü" : "w";
    auto c = content();
    c.text = long_text;
    c.html = "<p>ignored</p>";
    const SearchFields f = extract_fields(c);
    ASSERT_EQ(f.text.size(), 1u);
    EXPECT_EQ(f.text[0], long_text.substr(0, 1500));  // 1000 characters, 500 of them two bytes long
    EXPECT_TRUE(f.html.empty());
    EXPECT_EQ(choose_preview(c), long_text.substr(0, 300));

    struct Case {
        std::optional<std::string> text, html, text_preview;
        V names, urls;
        std::optional<std::string> preview;
        V html_field;
    };
    const Case cases[] = {
        {"body", std::nullopt, "given", {}, {}, "given", {}},
        {"", std::nullopt, std::nullopt, {"n.txt"}, {}, "", {}},
        {std::nullopt, "<p>Fish &amp; Chips</p>", std::nullopt, {"n.txt"}, {}, "Fish & Chips", {"Fish & Chips"}},
        {std::nullopt, "<br>", std::nullopt, {"n.txt"}, {}, "n.txt", {}},
        {std::nullopt, std::nullopt, std::nullopt, {}, {" https://Example.COM/x"}, "example.com", {}},
        {std::nullopt, std::nullopt, std::nullopt, {}, {"file:///tmp/x"}, std::nullopt, {}},
        {std::nullopt, std::nullopt, std::nullopt, {}, {}, std::nullopt, {}},
    };
    for (const auto& k : cases) {
        auto c2 = content();
        c2.text = k.text;
        c2.html = k.html;
        c2.text_preview = k.text_preview;
        c2.file_names = k.names;
        c2.urls = k.urls;
        EXPECT_EQ(choose_preview(c2), k.preview);
        EXPECT_EQ(extract_fields(c2).html, k.html_field);
    }
}

TEST(SearchPipeline, DocumentFields) {
    const SearchPipeline pipeline([] { return std::int64_t{1234}; });
    auto c = content();
    c.file_extensions = {"pdf", "PDF", "pdf"};
    c.active_time_ms = 5;
    c.captured_at_ms = 6;
    c.text = "x";
    const auto d = pipeline.build_document(c);
    EXPECT_EQ(d.file_extensions, (V{"PDF", "pdf"}));
    EXPECT_EQ(d.entry_id.str(), "e1");
    EXPECT_EQ(d.event_id.str(), "ev1");
    EXPECT_EQ(d.active_time_ms, 5);
    EXPECT_EQ(d.captured_at_ms, 6);
    EXPECT_EQ(d.indexed_at_ms, 1234);
    EXPECT_EQ(d.index_version, "search-v7");
    EXPECT_EQ(d.mime_type, "text/plain");
    EXPECT_EQ(d.text_preview, "x");

    const std::int64_t before = system_wall_clock_ms();
    const auto d2 = SearchPipeline().build_document(c);
    EXPECT_GE(d2.indexed_at_ms, before);
    EXPECT_LE(d2.indexed_at_ms, system_wall_clock_ms());
}

// A line of any length (a page's copy handler can put a data: URL of megabytes in a link list)
// costs the index what a line of a thousand characters costs, and so does a path of one long
// name; a word of a list is still found by its start.
TEST(SearchPipeline, OneLongLineCostsTheIndexNoMoreThanABoundedOne) {
    const SearchPipeline pipeline;
    // Base64's alphabet: its "/" and "+" cut it into many words.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(20261216);
    std::string body;
    while (body.size() < 500'000) body += kAlphabet[rng() % kAlphabet.size()];
    const std::string first_word = tdlib::text::fold_case(body.substr(0, body.find_first_of("+/")));
    // Only a line's first thousand characters are indexed, its parts (host, folders, names) taken
    // from them alone, however short its parts are: a word beyond them is not found.
    std::string short_parts;  // parts of two characters: the line is half as long again as its parts
    while (short_parts.size() < 1200) short_parts += "ab/";
    struct Case {
        const char* name;
        V urls, paths;
        std::string found, not_found;
    };
    const Case cases[] = {
        {"data url", {"data:text/plain;base64," + body}, {}, first_word, ""},
        {"link with a long path", {"https://example.com/" + body + "/end"}, {}, first_word, "end"},
        {"path", {}, {"/home/me/" + body}, first_word, ""},
        {"link of short parts", {"https://h.example/openingword/" + short_parts + "closingword"}, {}, "openingword", "closingword"},
        {"path of short parts", {}, {"/openingword/" + short_parts + "closingword.txt"}, "openingword", "closingword"},
    };
    for (const auto& k : cases) {
        auto c = content();
        c.urls = k.urls;
        c.file_paths = k.paths;
        const auto ps = pipeline.build_postings(c, kKey);
        ASSERT_TRUE(ps) << k.name;
        EXPECT_LE(ps->size(), 5000u) << k.name;
        EXPECT_NE(find(*ps, k.found), nullptr) << k.name;
        if (!k.not_found.empty()) EXPECT_EQ(find(*ps, k.not_found), nullptr) << k.name;
    }
}

// A list's links and files are indexed in the order listed until they hold the entry's budget of
// characters: a list of fifty thousand files or two thousand long links costs the index what its
// first lines within the budget cost, and a list of a few hundred is indexed whole.
TEST(SearchPipeline, AListCostsTheIndexNoMoreThanItsBudget) {
    const SearchPipeline pipeline;
    const auto files = [](int n) {
        V out;
        for (int i = 0; i < n; ++i)
            out.push_back("/home/me/projects/acme-" + std::to_string(i % 50) + "/src/module_" + std::to_string(i % 400) +
                          "/report" + std::to_string(i) + ".final.pdf");
        return out;
    };
    std::mt19937 rng(20261217);
    const auto links = [&rng](int n) {
        static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789-./";
        V out;
        for (int i = 0; i < n; ++i) {
            std::string link = "https://host" + std::to_string(i) + ".example/";
            while (link.size() < 1000) link += kChars[rng() % kChars.size()];
            out.push_back(std::move(link));
        }
        return out;
    };
    const auto postings = [&](V urls, V paths) {
        auto c = content();
        c.urls = std::move(urls);
        c.file_paths = std::move(paths);
        return pipeline.build_postings(c, kKey).value();
    };
    const V many_links = links(2000);
    const auto all_links = postings(many_links, {});
    const auto first_links = postings(V(many_links.begin(), many_links.begin() + 100), {});
    EXPECT_TRUE(all_links == first_links) << all_links.size() << " postings, " << first_links.size() << " for the first lines";
    EXPECT_NE(find(all_links, "host0.example"), nullptr);
    EXPECT_EQ(find(all_links, "host1999.example"), nullptr);

    const auto all_files = postings({}, files(50'000));
    const auto first_files = postings({}, files(5'000));
    EXPECT_TRUE(all_files == first_files) << all_files.size() << " postings, " << first_files.size() << " for the first lines";
    EXPECT_NE(find(all_files, "report0.final"), nullptr);
    EXPECT_EQ(find(all_files, "report49999.final"), nullptr);
    // Links and files share it.
    EXPECT_EQ(find(postings(many_links, files(10)), "report0.final"), nullptr);

    const auto few = postings({}, files(400));
    EXPECT_NE(find(few, "report399.final"), nullptr);
}

TEST(SearchPipeline, PostingsMergeFieldsAndCount) {
    const SearchPipeline pipeline;
    auto c = content();
    c.text = "fish fish fish";
    c.urls = {"http://127.0.0.1/fish"};
    c.file_names = {"document.txt"};
    auto ps = pipeline.build_postings(c, kKey);
    ASSERT_TRUE(ps);
    const auto* fish = find(*ps, "fish");
    ASSERT_NE(fish, nullptr);
    EXPECT_EQ(fish->field_mask, 5);
    EXPECT_EQ(fish->term_freq, 5u);  // three in the text, in the link and in its path
    EXPECT_EQ(fish->entry_id.str(), "e1");
    // Prefixes come from the URL and name fields only.
    ASSERT_NE(find(*ps, "fis"), nullptr);
    EXPECT_EQ(find(*ps, "fis")->field_mask, 4);
    ASSERT_NE(find(*ps, "documen"), nullptr);
    EXPECT_EQ(find(*ps, "documen")->field_mask, 16);
    EXPECT_EQ(find(*ps, "txt")->term_freq, 2u);  // in "document.txt" and in "txt"
    EXPECT_EQ(find(*ps, "document.txt")->term_freq, 1u);
    EXPECT_TRUE(std::is_sorted(ps->begin(), ps->end(),
                               [](const auto& a, const auto& b) { return a.term_tag < b.term_tag; }));

    // Text wins over HTML: the HTML words are not indexed.
    c = content();
    c.text = "alpha";
    c.html = "<b>beta</b>";
    ps = pipeline.build_postings(c, kKey);
    ASSERT_EQ(ps->size(), 1u);
    EXPECT_EQ(ps->front().term_tag, tag_of("alpha"));
    EXPECT_EQ(ps->front().field_mask, 1);

    c.text.reset();
    ps = pipeline.build_postings(c, kKey);
    ASSERT_EQ(ps->size(), 1u);
    EXPECT_EQ(ps->front().term_tag, tag_of("beta"));
    EXPECT_EQ(ps->front().field_mask, 2);

    // Nothing searchable: an empty list, and the entry is still built.
    c = content();
    c.urls = {"not a url"};
    c.text = "";
    auto entry = pipeline.build_entry(c, kKey);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->postings.empty());
    EXPECT_EQ(entry->document.text_preview, "");
}

}  // namespace search_pipeline_test
