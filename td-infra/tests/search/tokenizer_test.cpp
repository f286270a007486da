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
        {"Hello World", false, {"hello", "world"}},
        {"a", false, {}},
        {"7", false, {"7"}},
        {"é", false, {}},
        {"", false, {}},
        {"中文搜索", false, {"中", "文", "搜", "索", "中文", "文搜", "搜索"}},
        // Camel-case parts and the runs of them.
        {"fooBar", false, {"foobar", "foo", "bar"}},
        {"HTMLParser", false, {"htmlparser", "html", "parser"}},
        {"ﬁle Ⅻ", false, {"file", "xii"}},  // NFKC before folding
        {"ΟΔΟΣ Straße İSTANBUL", false, {"οδοσ", "strasse", "istanbul"}},
        {"document", true, {"document", "doc", "docu", "docum", "docume", "documen"}},
        {"docs", true, {"docs", "doc"}},
        {"abc", true, {"abc"}},
        {"my-file", true, {"my", "file", "my-file", "fil"}},
        {"カタカナ", true, {"カ", "タ", "ナ", "カタ", "タカ", "カナ"}},
        // Words are cut where CJK meets another script.
        {"x 東京タワー x", false, {"東", "京", "タ", "ワ", "ー", "東京", "京タ", "タワ", "ワー"}},
        {"GitHub에서", false, {"github", "git", "hub", "에", "서", "에서"}},
        {"세계", false, {"세", "계", "세계"}},
        // Pairs of adjacent words, with what stands between them; the punctuation around a
        // compound is in no pair.
        {"(/usr/local/bin/tool/),", false, {"usr", "local", "bin", "tool", "usr/local", "local/bin", "bin/tool"}},
        {"std::vector<int>", false, {"std", "vector", "int", "std::vector", "vector<int"}},
        // Pairs of word parts: a pair may start at the digits ending a word, or at a camel part.
        {"v1.2.3", false, {"v1", "1", "2", "3", "v1.2", "2.3", "1.2"}},
        {"getUser_name", false,
         {"getuser", "get", "user", "name", "getuser_name", "user_name"}},
        {"l'été", false, {"été", "l'été"}},
        {"🎉 ok👍🏽", false, {"🎉", "ok", "👍"}},
        {"a.b.c.d.e", false, {"a.b", "b.c", "c.d", "d.e"}},
        // Turkish: the dotless "ı" and its capital "I" meet "i", as "İ" does.
        {"Işık yandı TOPLANTI", false, {"işik", "yandi", "toplanti"}},
        // What nobody sees neither starts, cuts nor joins a word.
        {"⚠️Warning ✔️Done", false, {"warning", "⚠", "done", "✔"}},
        {"infor\u00ADmation docs/\u200Bintro a\u2060b\uFEFFc", false, {"information", "docs", "intro", "docs/intro", "abc"}},
        // A typographic apostrophe is the one a keyboard types.
        {"don’t l’été", false, {"don", "don't", "été", "l'été"}},
        {"donʼt", false, {"don", "don't"}},
        // A lone letter with "+" or "#" after it names something; between two letters it does not.
        {"C++ C# (F#), a+b", false, {"c++", "c#", "f#", "a+b"}},
        // Typographic hyphens, dashes and the minus sign are the "-" a keyboard types.
        {"well\u2010known non\u2011stop 1\u20122 co\u2013op A\u2014Z 5\u22123 x\uFE63y ab\uFF0Dcd", false,
         {"well", "known", "well-known", "non", "stop", "non-stop", "1", "2", "1-2", "co", "op", "co-op", "a-z", "5", "3",
          "5-3", "x-y", "ab", "cd", "ab-cd"}},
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
        // A compound asks for itself as a run; the punctuation around it asks for nothing.
        {"example.com", false, {"example.com"}},
        {"/usr/local/", false, {"usr/local"}},
        {"Report-Final today", false, {"report-final", "today"}},
        {"(lazy) quick? fox. \"brown", false, {"lazy", "quick", "fox", "brown"}},
        {"--verbose", false, {"verbose"}},
        // Longer than the index's runs: each pair of adjacent words.
        {"a.b.c.d.e", false, {"a.b", "b.c", "c.d", "d.e"}},
        // Any word: its words too.
        {"report-final", true, {"report-final", "report", "final"}},
        // A CJK word asks for its bigrams, or for itself as one character; the words beside it
        // as they stand.
        {"세계 책", false, {"세계", "책"}},
        {"请下载my-app.tar.gz文件", false, {"请下", "下载", "文件", "my-app", "app.tar", "tar.gz"}},
        {"GitHub에서", false, {"에서", "github"}},
        {"🎉", false, {"🎉"}},
        {"STRASSE", false, {"strasse"}},
        {"a", false, {}},
        {"  ", false, {}},
        {"ışık ILIK", false, {"işik", "ilik"}},
        {"C++ C#", false, {"c++", "c#"}},
        {"John’s", false, {"john's"}},
        {"well\u2010known x\u2212y", false, {"well-known", "x-y"}},
        // A local file's URL asks for its path, with punctuation before it or not.
        {"file:///home/me/my%20notes.txt", false, {"home/me", "me/my", "notes.txt"}},
        {"(file:///tmp/report-final.pdf)", false, {"tmp/report", "report-final", "final.pdf"}},
        {"file://otherhost/x/y.txt", false, {"file://otherhost", "otherhost/x", "x/y", "y.txt"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer::query_terms(c.query, c.any_word), c.want) << c.query;
}

TEST(SearchTokenizer, HelpersAndCounting) {
    EXPECT_TRUE(tokenizer::is_cjk_char(U'中'));
    EXPECT_TRUE(tokenizer::is_cjk_char(U'ぁ'));
    EXPECT_TRUE(tokenizer::is_cjk_char(U'한'));
    EXPECT_TRUE(tokenizer::is_cjk_char(0x20000));
    EXPECT_FALSE(tokenizer::is_cjk_char(U'ㄱ'));  // Hangul jamo are outside the ranges
    EXPECT_FALSE(tokenizer::is_cjk_char(U'a'));
    EXPECT_EQ(tokenizer::cjk_bigrams("中文a日本語한"), (V{"中文", "日本", "本語", "語한"}));
    EXPECT_EQ(tokenizer::cjk_bigrams("中 文"), V{});

    using Counts = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(tokenizer::count_terms("fish fish fish", false), (Counts{{"fish", 3}}));
    // A word of any length has a bounded number of prefixes (a data: URL's body is one word).
    EXPECT_LE(tokenizer::tokenize(std::string(5000, 'q'), true).size(), 64u);

    // Counted as terms, not as substrings: counting stays linear in the text.
    EXPECT_EQ(tokenizer::count_terms("aaaa aa", false), (Counts{{"aaaa", 1}, {"aa", 1}}));
    EXPECT_EQ(tokenizer::count_terms("docs docs", true), (Counts{{"docs", 2}, {"doc", 1}}));
    EXPECT_EQ(tokenizer::count_terms("", true), Counts{});
    EXPECT_EQ(tokenizer::count_terms("see example.com for Example", false),
              (Counts{{"see", 1}, {"example", 2}, {"com", 1}, {"example.com", 1}, {"for", 1}}));
}

TEST(SearchTextExtractor, HtmlToText) {
    const std::pair<const char*, const char*> cases[] = {
        {"<p>Fish &amp; Chips</p>", "Fish & Chips"},
        // One pass: what a reference yields starts no other, as a browser shows it.
        {"&amp;lt;", "&lt;"},
        {"don&rsquo;t infor&shy;mation C&#43;&#43; l&#x2019;&Eacute;t&eacute; &#39;q&#X27;", "don’t infor\u00ADmation C++ l’Été 'q'"},
        {"&euro;&hellip;&mdash;&ndash;&copy;&thetasym;&apos;", "€…—–©ϑ'"},
        // The C1 numbers as browsers read them; none, a surrogate or past Unicode's end: U+FFFD.
        {"&#150;&#x93;&#128;", "–“€"},
        {"&#0;&#xD800;&#1114112;&#x0000000000041;&#99999999999;", "\uFFFD\uFFFD\uFFFDA\uFFFD"},
        // No reference: kept as it stands.
        {"AT&T &unknown; &# &#; &#x; &#12 &amp &eacute", "AT&T &unknown; &# &#; &#x; &#12 &amp &eacute"},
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
