#include "td_infra/search/text_extractor.hpp"
#include "td_infra/search/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace search_tokenizer_test {

using namespace td_infra::search;
using V = std::vector<std::string>;

TEST(SearchTokenizer, TermsInOrder) {
    struct Case {
        const char* text;
        bool prefixes;
        V want;
    };
    const Case cases[] = {
        {"Hello World", false, {"hello", "world", "hello world"}},
        {"report-final.pdf", false, {"report-final.pdf", "report", "final.pdf", "final", "pdf", "report-final"}},
        {"a", false, {}},
        {"7", false, {"7"}},
        {"中", false, {"中"}},
        {"é", false, {}},
        {"", false, {}},
        {"中文搜索", false, {"中", "文", "搜", "索", "中文", "文搜", "搜索"}},
        {"fooBar", false, {"foobar", "foo", "bar"}},
        {"HTMLParser", false, {"htmlparser", "htm", "lparser"}},
        {"ﬁle Ⅻ", false, {"file", "xii", "file xii"}},  // NFKC before lower-casing
        {"ΟΔΟΣ", false, {"οδος"}},
        {"document", true, {"document", "doc", "docu", "docum", "docume", "documen"}},
        {"docs", true, {"docs", "doc"}},
        {"abc", true, {"abc"}},
        {"my-file", true, {"my-file", "my", "file", "fil"}},
        {"カタカナ", true, {"カタ", "タカ", "カナ"}},
        // A term holding a CJK run stands for its bigrams only.
        {"x 東京タワー x", false, {"東", "京", "タワ", "ワー", "東京", "京タ"}},
        // A two-character word is its own bigram.
        {"세계", false, {"세계"}},
        {"ペン と", false, {"ペン", "と"}},
        // Runs of adjacent pieces, up to four; one may start at the digits ending a piece.
        {"/usr/local/bin/tool/", false,
         {"/usr/local/bin/tool/", "usr", "local", "bin", "tool", "usr/local", "usr/local/bin", "usr/local/bin/tool",
          "local/bin", "local/bin/tool", "bin/tool"}},
        {"v1.2.3", false, {"v1.2.3", "v1", "2", "3", "v1.2", "1.2", "1.2.3", "2.3"}},
        {"a.b.c.d.e", false,
         {"a.b.c.d.e", "a.b", "a.b.c", "a.b.c.d", "b.c", "b.c.d", "b.c.d.e", "c.d", "c.d.e", "d.e"}},
        // No runs across blanks or inside a word holding CJK.
        {"東京.jp", false, {"東京", "東", "京", "jp"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer::tokenize(c.text, c.prefixes), c.want) << c.text;
}

TEST(SearchTokenizer, QueryTerms) {
    struct Case {
        const char* query;
        bool any_word;
        V want;
    };
    const Case cases[] = {
        // A compound word asks for itself as a run, its ends' separators left out.
        {"example.com", false, {"example.com"}},
        {"/usr/local/", false, {"usr/local"}},
        {"Report-Final today", false, {"report-final", "today"}},
        // Longer than the index's runs: each run of four adjacent pieces.
        {"a.b.c.d.e.f", false, {"a.b.c.d", "b.c.d.e", "c.d.e.f"}},
        // Any word: its pieces too, as before.
        {"report-final", true, {"report-final", "report", "final"}},
        // Words without an inner separator, or holding CJK, as before.
        {"example. 세계", false, {"example.", "example", "세계"}},
        {"東京.jp", false, {"東京", "東", "京", "jp"}},
        {"  ", false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer::query_terms(c.query, c.any_word), c.want) << c.query;
    // Below two pieces a run is no term: the previous version's query.
    EXPECT_EQ(tokenizer::query_terms("example.com", false, 0), (V{"example.com", "example", "com"}));
}

TEST(SearchTokenizer, HelpersAndCounting) {
    EXPECT_TRUE(tokenizer::is_cjk_char(U'中'));
    EXPECT_TRUE(tokenizer::is_cjk_char(U'ぁ'));
    EXPECT_TRUE(tokenizer::is_cjk_char(U'한'));
    EXPECT_TRUE(tokenizer::is_cjk_char(0x20000));
    EXPECT_FALSE(tokenizer::is_cjk_char(U'ㄱ'));  // Hangul jamo are outside the ranges
    EXPECT_FALSE(tokenizer::is_cjk_char(U'a'));

    using SV = std::vector<std::string_view>;
    EXPECT_EQ(tokenizer::split_compound_token("-a..b/c_d-"), (SV{"a", "b", "c", "d"}));
    EXPECT_EQ(tokenizer::split_compound_token("--"), SV{});
    EXPECT_EQ(tokenizer::cjk_bigrams("中文a日本語한"), (V{"中文", "日本", "本語", "語한"}));
    EXPECT_EQ(tokenizer::cjk_bigrams("中 文"), V{});

    using Counts = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(tokenizer::count_terms("fish fish fish", false), (Counts{{"fish", 3}, {"fish fish fish", 1}}));
    EXPECT_EQ(tokenizer::count_terms("aaaa aa", false), (Counts{{"aaaa", 1}, {"aa", 3}, {"aaaa aa", 1}}));
    EXPECT_EQ(tokenizer::count_terms("HTMLParser", false), (Counts{{"htmlparser", 1}, {"htm", 1}, {"lparser", 1}}));
    EXPECT_EQ(tokenizer::count_terms("", true), Counts{});
    // Camel pieces are lowered on their own ("ας" with a final sigma), so one may be missing
    // from the lowered text ("ασ.b"): it still counts 1.
    EXPECT_EQ(tokenizer::count_terms("ΑΣ.b", false), (Counts{{"ασ.b", 1}, {"ας", 1}, {"ασ", 1}}));

    // A field adds what its words give alone, after the terms of the whole string.
    EXPECT_EQ(tokenizer::count_terms("see example.com for details", false),
              (Counts{{"see example.com for details", 1}, {"see", 1}, {"example.com", 1}, {"for", 1}, {"details", 1},
                      {"see example", 1}, {"com for details", 1}, {"example", 1}, {"com", 1}}));
    EXPECT_EQ(tokenizer::count_terms("mail user@example.com today", false),
              (Counts{{"mail user@example.com today", 1}, {"mail", 1}, {"user", 1}, {"example.com", 1}, {"today", 1},
                      {"mail user@example", 1}, {"com today", 1}, {"user@example.com", 1}, {"user@example", 1},
                      {"com", 1}, {"example", 1}}));
    // Words keep the field's prefixes; a word inside brackets gives its own pieces.
    EXPECT_EQ(tokenizer::count_terms("my (notes.txt)", true),
              (Counts{{"my (notes.txt)", 1}, {"my", 1}, {"notes.txt", 1}, {"my (notes", 1}, {"txt)", 1},
                      {"my ", 1}, {"my (", 1}, {"my (n", 1}, {"my (no", 1}, {"my (not", 1}, {"my (note", 1},
                      {"txt", 1}, {"(notes.txt)", 1}, {"(notes", 1}, {"(no", 1}, {"(not", 1}, {"(note", 1},
                      {"notes", 1}, {"not", 1}, {"note", 1}}));
}

TEST(SearchTextExtractor, HtmlToText) {
    const std::pair<const char*, const char*> cases[] = {
        {"<p>Fish &amp; Chips</p>", "Fish & Chips"},
        {"&amp;lt;", "<"},
        {"&#39; &eacute;", "&#39; &eacute;"},
        {"&lt;b&gt; &quot;q&quot; &apos;s&apos;", "<b> \"q\" 's'"},
        {"a&nbsp;&nbsp;b", "a b"},
        {"  <div>\n one\t<br/>two  </div> ", "one two"},
        {"keep < hidden", "keep"},
        {"<!-- c --><script>x</script>", "x"},
        {"a>b", "ab"},
        {"", ""},
    };
    for (const auto& [html, want] : cases) EXPECT_EQ(text_extractor::html_to_text(html), want) << html;
}

TEST(SearchTextExtractor, SplitExtension) {
    struct Case {
        const char* name;
        const char* stem;
        const char* ext;
    };
    const Case cases[] = {
        {"report.final.pdf", "report.final", "pdf"}, {".bashrc", ".bashrc", ""}, {"file.", "file", ""},
        {"Makefile", "Makefile", ""},               {"A.TXT", "A", "TXT"},      {"é.x", "é", "x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto [stem, ext] = text_extractor::split_extension(c.name);
        EXPECT_EQ(stem, c.stem) << c.name;
        EXPECT_EQ(ext, c.ext) << c.name;
    }
}

}  // namespace search_tokenizer_test
