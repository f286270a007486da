/*
 * Tests normalisation, case mapping, character properties, splitting and word segmentation.
 * Hand-picked tables cover special cases, and two larger sources back them up: ICU's own property
 * queries across the code space and the Unicode conformance file for word boundaries, which must
 * be installed on the machine. A further test feeds ill-formed and random text and checks
 * properties that hold for any input, such as segments joining back to the original bytes.
 */
#include "tdlib/text/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tests_unicode_test {

using namespace tdlib::text;

namespace {

std::vector<std::string> owned(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

std::string utf8_of(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

}  // namespace

TEST(Unicode, NormalisesAndLowerCases) {
    struct Case {
        const char* input;
        const char* nfkc;
        const char* lower;
    };
    // The two mappings are independent: the ligature ﬁ normalises to two letters but is already
    // lower case, so lowering leaves it alone. Sigma becomes ς at the end of a word, before a
    // space or a full stop as well, and σ elsewhere.
    const Case cases[] = {
        {"ΟΔΟΣ", "ΟΔΟΣ", "οδος"},  // final sigma
        {"ΣΑΣ ΟΔΟΣ.", "ΣΑΣ ΟΔΟΣ.", "σας οδος."},
        {"ﬁ", "fi", "ﬁ"},
        {"Ⅻ", "XII", "ⅻ"},
        {"ＡＢＣ", "ABC", "ａｂｃ"},
        {"İ", "İ", "i\xCC\x87"},  // i + U+0307, the root locale (not Turkish)
        {"I", "I", "i"},
        {"e\xCC\x81", "\xC3\xA9", "e\xCC\x81"},  // composition
        {"Straße", "Straße", "straße"},         // lower-casing, not folding
        {"ABC-def_1", "ABC-def_1", "abc-def_1"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nfkc(c.input), c.nfkc) << c.input;
        EXPECT_EQ(to_lower_full(c.input), c.lower) << c.input;
    }
    const std::string lowered = to_lower_full("ΟΔΟΣ");
    // The final form is CF 82 and the ordinary one CF 83; spelling out the bytes tells apart two
    // letters that look much alike.
    EXPECT_EQ(lowered.substr(lowered.size() - 2), "\xCF\x82");  // ends in U+03C2
}

TEST(Unicode, UpperCasesByTheFullMapping) {
    const std::pair<const char*, const char*> cases[] = {
        {"and", "AND"},      {"oR", "OR"},  {"Straße", "STRASSE"},  // one letter becomes two
        {"ﬁ", "FI"},         {"ı", "I"},    {"i", "I"},             // dotless i, and no Turkish dotted capital
        {"ａｎｄ", "ＡＮＤ"}, {"ǆ", "Ǆ"},    {"A\xff", "A\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& [in, upper] : cases) EXPECT_EQ(to_upper_full(in), upper) << in;
}

TEST(Unicode, PredicatesFollowTheProperties) {
    struct Case {
        const char* ch;
        bool lower, upper, alpha, numeric;
    };
    // The properties overlap: Ⅻ is an upper-case, alphabetic number, and ª is lower case though it
    // has no capital.
    const Case cases[] = {
        {"a", true, false, true, false},   {"Z", false, true, true, false},
        {"é", true, false, true, false},   {"Σ", false, true, true, false},
        {"ª", true, false, true, false},   {"Ⅻ", false, true, true, true},
        {"中", false, false, true, false}, {"カ", false, false, true, false},
        {"7", false, false, false, true},  {"٣", false, false, false, true},
        {"½", false, false, false, true},  {"\xCC\x81", false, false, false, false},  // U+0301
        {"\xE0\xA4\xBE", false, false, true, false},  // U+093E, a spacing mark that is alphabetic
        {"_", false, false, false, false}, {"-", false, false, false, false},
        {"€", false, false, false, false}, {"😀", false, false, false, false},
        {" ", false, false, false, false},
    };
    for (const auto& c : cases) {
        const char32_t ch = char_at(c.ch, 0).c;
        EXPECT_EQ(is_lowercase(ch), c.lower) << c.ch;
        EXPECT_EQ(is_uppercase(ch), c.upper) << c.ch;
        EXPECT_EQ(is_alphabetic(ch), c.alpha) << c.ch;
        EXPECT_EQ(is_numeric(ch), c.numeric) << c.ch;
    }
    // Across the whole code space, against ICU's separate property queries.
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x30000 ? 1 : 0x101)) {
        // Every code point below U+30000 is compared, and one in 257 from there on. A mismatch is
        // fatal, so a broken predicate does not report many thousands of failures.
        const auto u = static_cast<UChar32>(c);
        ASSERT_EQ(is_lowercase(c), static_cast<bool>(u_isULowercase(u))) << std::hex << u;
        ASSERT_EQ(is_uppercase(c), static_cast<bool>(u_isUUppercase(u))) << std::hex << u;
        ASSERT_EQ(is_alphabetic(c), static_cast<bool>(u_isUAlphabetic(u))) << std::hex << u;
        // Numeric means the general categories Nd, Nl and No, so a letter with a numeric value
        // such as 一 does not count.
        const bool number = (U_GET_GC_MASK(u) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
        ASSERT_EQ(is_numeric(c), number) << std::hex << u;
    }
}

TEST(Unicode, SplitsOnWhiteSpace) {
    using V = std::vector<std::string>;
    // Runs of white space and space at either end yield no empty pieces.
    EXPECT_EQ(owned(split_whitespace("  alpha\tbeta\u3000gamma \u2028")), (V{"alpha", "beta", "gamma"}));
    EXPECT_EQ(owned(split_whitespace("one")), (V{"one"}));
    EXPECT_EQ(owned(split_whitespace(" \n\u00a0 ")), V{});
    EXPECT_EQ(owned(split_whitespace("a\xff b")), (V{"a\xff", "b"}));
}

TEST(Unicode, WordSegmentsAndWords) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V segments;
        V words;
    };
    // A full stop between letters or between digits does not break a word, but a hyphen does.
    // Katakana runs stay together, while Han and Hiragana characters stand alone. Regional
    // indicators pair up from the left, so five give two flags and one left over. Segments include
    // the spaces and symbols that words leave out.
    const Case cases[] = {
        {"Hello World", {"Hello", " ", "World"}, {"Hello", "World"}},
        {"report-final.pdf", {"report", "-", "final.pdf"}, {"report", "final.pdf"}},
        {"中文搜索", {"中", "文", "搜", "索"}, {"中", "文", "搜", "索"}},
        {"カタカナ", {"カタカナ"}, {"カタカナ"}},
        {"ひらがな", {"ひ", "ら", "が", "な"}, {"ひ", "ら", "が", "な"}},
        {"3.14 can't", {"3.14", " ", "can't"}, {"3.14", "can't"}},
        {"a\r\nb", {"a", "\r\n", "b"}, {"a", "b"}},
        // ZWJ family, then a flag pair and a lone regional indicator.
        {"👨\u200d👩\u200d👧!", {"👨\u200d👩\u200d👧", "!"}, {}},
        {"🇫🇷🇩🇪🇮", {"🇫🇷", "🇩🇪", "🇮"}, {}},
        {"e\u0301t\u00e9_2", {"e\u0301t\u00e9_2"}, {"e\u0301t\u00e9_2"}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(owned(word_segments(c.text)), c.segments) << c.text;
        EXPECT_EQ(owned(unicode_words(c.text)), c.words) << c.text;
    }
}

// Every line of the conformance file of the Unicode version that ICU implements.
TEST(Unicode, WordBoundariesPassTheConformanceFile) {
    const char* path = "/usr/share/unicode/auxiliary/WordBreakTest.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path << " is missing: scripts/install-deps installs the unicode-data package";
    std::string line;
    std::size_t checked = 0;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream tokens(line);
        std::string tok, text;
        std::vector<std::string> expected;
        std::string current;
        while (tokens >> tok) {
            // ÷ marks a boundary and × the lack of one: "÷ 0061 × 0308 ÷ 0062 ÷" gives a with its
            // diaeresis, then b. The opening ÷ finds current empty and adds nothing.
            if (tok == "\xC3\xB7") {  // ÷
                if (!current.empty()) expected.push_back(current);
                current.clear();
            } else if (tok != "\xC3\x97") {  // ×
                const auto c = static_cast<char32_t>(std::stoul(tok, nullptr, 16));
                const std::string ch = utf8_of(c);
                current += ch;
                text += ch;
            }
        }
        if (text.empty()) continue;
        ++checked;
        EXPECT_EQ(owned(word_segments(text)), expected) << line;
    }
    // Keeps an empty or cut-off file from passing with nothing checked.
    EXPECT_GT(checked, 1000u);
}

TEST(Unicode, IllFormedInputCountsAsReplacementCharacter) {
    // These hold a stray byte, cut-off sequences, an encoded surrogate and an overlong slash.
    const std::string bad[] = {"\xff", "a\xc3", "\xe2\x82x\xed\xa0\x80", "\xf0\x9f\x98", "\xc0\xaf Z"};
    for (const auto& b : bad) {
        const std::string n = nfkc(b), l = to_lower_full(b);
        EXPECT_TRUE(is_valid_utf8(n)) << b;
        EXPECT_NE(n.find("\xEF\xBF\xBD"), std::string::npos) << b;
        EXPECT_NE(l.find("\xEF\xBF\xBD"), std::string::npos) << b;
        std::string joined;
        for (auto s : word_segments(b)) joined += s;
        // Segments cover the original bytes, so the join must give back b itself and not a
        // repaired copy.
        EXPECT_EQ(joined, b);
        for (auto w : unicode_words(b)) EXPECT_FALSE(w.empty());
        for (auto p : split_whitespace(b)) EXPECT_FALSE(p.empty());
        std::size_t next = 0;
        for (const CharAt ch : Utf8Chars(b)) {
            EXPECT_EQ(ch.offset, next);
            EXPECT_GT(ch.len, 0u);
            next = ch.offset + ch.len;
        }
        EXPECT_EQ(next, b.size());
    }
    // The literals are split because B and b are hex digits and would extend the escape.
    EXPECT_EQ(to_lower_full("A\xff" "B"), "a\xEF\xBF\xBD" "b");

    // Random texts from a pool of characters that exercise the rules: segments cover the text.
    const char32_t pool[] = {'a', 'Z', '1', '.', '\'', '"', ',', '_', ' ', '\r', '\n', 0x05D0, 0x0301, 0x200D,
                             0x200B, 0x00AD, 0x1F1E6, 0x1F1E7, 0x1F468, 0x30AB, 0x3042, 0x4E2D, 0x3000, 0xFFFD};
    // The fixed seed makes each run test the same texts, of 0 to 11 characters.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) text += utf8_of(pool[rng() % std::size(pool)]);
        std::string joined;
        for (auto s : word_segments(text)) {
            EXPECT_FALSE(s.empty());
            joined += s;
        }
        EXPECT_EQ(joined, text);
    }
}

TEST(Unicode, WalksCharactersWithOffsets) {
    using T = std::tuple<std::uint32_t, std::size_t, std::size_t>;
    std::vector<T> got;
    for (const CharAt ch : Utf8Chars("aé中😀\xff")) got.emplace_back(ch.c, ch.offset, ch.len);
    // Offsets add up the lengths before them, 1, 2, 3 and 4 bytes, so the bad byte sits at 10 and
    // counts as one character of one byte.
    const std::vector<T> want = {{U'a', 0, 1}, {U'é', 1, 2}, {U'中', 3, 3}, {U'😀', 6, 4}, {0xFFFD, 10, 1}};
    EXPECT_EQ(got, want);
}

}  // namespace tests_unicode_test
