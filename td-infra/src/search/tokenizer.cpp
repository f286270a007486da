#include "td_infra/search/tokenizer.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tdlib/url/url.hpp"

#include "tdlib/text/unicode.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::search::tokenizer {
namespace {

namespace text = tdlib::text;
using text::CharAt;
using text::Utf8Chars;

struct Span {
    std::size_t begin;
    std::size_t end;
};

// A maximal run of letters, digits and marks inside a blank-free segment, cut where CJK meets
// other scripts ("GitHub에서" is "GitHub" and "에서"). A non-CJK word also has its parts, cut at
// camel case and between letters and digits ("getUser" is "get" and "User", "v1" is "v" and "1").
struct Word {
    Span span;
    bool cjk = false;
    std::vector<Span> parts;
};

// A blank-free segment of text: its words in order, and the symbols (emoji and the like) in it.
struct Segment {
    std::vector<Word> words;
    std::vector<Span> symbols;
};

bool is_word_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c) || text::is_mark(c); }

// Characters nobody sees or types: a soft hyphen, zero-width spaces and joiners, direction marks,
// the word joiner and byte order mark, variation selectors (the one after "⚠" above all). Left in,
// they would cut a word in two or start one of their own.
bool is_invisible(char32_t c) {
    return c == 0xAD || c == 0x34F || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Typographic hyphens and dashes, and the minus sign, that stand where a keyboard types "-".
bool is_hyphen(char32_t c) { return (c >= 0x2010 && c <= 0x2014) || c == 0x2212 || c == 0xFE63 || c == 0xFF0D; }

// NFKC without the invisible characters, and the typographic apostrophes and hyphens as the ones
// a keyboard types ("don’t" and "donʼt" are "don't", "well‐known" is "well-known").
std::string normalize(std::string_view s) {
    const std::string n = text::nfkc(s);
    std::string out;
    out.reserve(n.size());
    for (const CharAt ch : Utf8Chars(n)) {
        if (is_invisible(ch.c)) continue;
        if (ch.c == 0x2019 || ch.c == 0x2018 || ch.c == 0x02BC) out.push_back('\'');
        else if (is_hyphen(ch.c)) out.push_back('-');
        else out.append(n, ch.offset, ch.len);
    }
    return out;
}

// Prefixes of a term are indexed up to this many characters: enough for a word typed in part, and
// a long term (a data: URL's body) costs a bounded number of them.
constexpr std::size_t kMaxPrefixChars = 32;

enum class Kind { Lower, Upper, Digit, Other };

Kind kind_of(char32_t c) {
    if (c < 0x80) {
        if (c >= '0' && c <= '9') return Kind::Digit;
        if (c >= 'a' && c <= 'z') return Kind::Lower;
        if (c >= 'A' && c <= 'Z') return Kind::Upper;
        return Kind::Other;
    }
    if (text::is_numeric(c)) return Kind::Digit;
    if (text::is_uppercase(c)) return Kind::Upper;
    if (text::is_lowercase(c)) return Kind::Lower;
    return Kind::Other;
}

// Parts of a non-CJK word: a cut before an upper-case letter after a lower-case one, before the
// last of a run of capitals followed by a lower-case letter ("HTMLParser"), and between a digit
// and a non-digit. Marks stay with the character before them.
std::vector<Span> word_parts(std::string_view s, Span w) {
    std::vector<Span> parts;
    std::size_t start = w.begin;
    Kind prev = Kind::Other;
    Kind prev2 = Kind::Other;
    std::size_t prev_at = w.begin;
    const std::string_view body = s.substr(w.begin, w.end - w.begin);
    const Utf8Chars chars(body);
    std::vector<CharAt> all(chars.begin(), chars.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::size_t at = w.begin + all[i].offset;
        if (text::is_mark(all[i].c)) continue;
        const Kind k = kind_of(all[i].c);
        bool cut = false;
        if (i > 0) {
            const bool digit_edge = (k == Kind::Digit) != (prev == Kind::Digit);
            const bool camel = k == Kind::Upper && prev == Kind::Lower;
            cut = digit_edge || camel;
            // "HTMLParser": the "P" starts the next part.
            if (k == Kind::Lower && prev == Kind::Upper && prev2 == Kind::Upper && prev_at > start) {
                parts.push_back({start, prev_at});
                start = prev_at;
            }
        }
        if (cut && at > start) {
            parts.push_back({start, at});
            start = at;
        }
        prev2 = prev;
        prev = k;
        prev_at = at;
    }
    if (w.end > start) parts.push_back({start, w.end});
    return parts;
}

// The words and symbols of one blank-free segment of `s` (NFKC form, case kept).
Segment scan_segment(std::string_view s, Span seg) {
    Segment out;
    bool in_word = false;
    bool word_cjk = false;
    std::size_t start = 0;
    const auto close = [&](std::size_t at) {
        if (!in_word) return;
        Word w{{start, at}, word_cjk, {}};
        if (!word_cjk) w.parts = word_parts(s, w.span);
        out.words.push_back(std::move(w));
        in_word = false;
    };
    // A lone letter with "+" or "#" after it is a name of its own ("C++", "C#", "F#").
    std::optional<Span> lone_letter;
    for (const CharAt ch : Utf8Chars(s.substr(seg.begin, seg.end - seg.begin))) {
        const std::size_t at = seg.begin + ch.offset;
        if (!is_word_char(ch.c)) {
            const CharAt first = text::char_at(s, start);
            const bool was_lone = in_word && !word_cjk && first.len == at - start && text::is_alphabetic(first.c);
            close(at);
            if (ch.c == '+' || ch.c == '#') {
                if (was_lone) lone_letter = Span{start, at};
                if (lone_letter) lone_letter->end = at + 1;
                continue;
            }
            if (lone_letter) out.symbols.push_back(*std::exchange(lone_letter, std::nullopt));
            if (text::is_other_symbol(ch.c)) out.symbols.push_back({at, at + ch.len});
            continue;
        }
        lone_letter.reset();  // "a+b" is no name
        const bool cjk = is_cjk_char(ch.c);
        // A mark joins the word before it, whatever its script.
        if (in_word && (cjk == word_cjk || text::is_mark(ch.c))) continue;
        close(at);
        in_word = true;
        word_cjk = cjk;
        start = at;
    }
    close(seg.end);
    if (lone_letter) out.symbols.push_back(*lone_letter);
    return out;
}

std::vector<Segment> scan(std::string_view s) {
    std::vector<Segment> out;
    for (std::string_view seg : text::split_whitespace(s)) {
        const auto begin = static_cast<std::size_t>(seg.data() - s.data());
        out.push_back(scan_segment(s, {begin, begin + seg.size()}));
    }
    return out;
}

// The search form of a piece of text: NFKC already applied, then full case folding. The dot that
// folding leaves after "i" of "İ" goes, and the dotless "ı" folds to "i": Turkish "I" and "ı" are
// one letter, "İ" and "i" another, and folding "I" to "i" as other languages need would keep
// "ILIK" from "ılık" otherwise. One pass, so a text of many of them costs no more.
std::string fold(std::string_view s) {
    const std::string f = text::fold_case(s);
    std::string out;
    out.reserve(f.size());
    for (std::size_t at = 0; at < f.size(); ++at) {
        if (f.compare(at, 2, "\xC4\xB1") == 0) {  // ı
            out.push_back('i');
            ++at;
            continue;
        }
        out.push_back(f[at]);
        if (f[at] == 'i' && f.compare(at + 1, 2, "\xCC\x87") == 0) at += 2;
    }
    return out;
}

std::string fold_span(std::string_view s, Span sp) { return fold(s.substr(sp.begin, sp.end - sp.begin)); }

// A single character is a term when it is a digit, CJK or a symbol; a lone letter is not.
bool keeps(std::string_view term) {
    if (term.empty()) return false;
    const CharAt first = text::char_at(term, 0);
    if (first.len != term.size()) return true;
    return is_cjk_char(first.c) || text::is_numeric(first.c) || text::is_other_symbol(first.c);
}

// The runs of non-CJK words that stand next to each other in a segment, only punctuation between
// them (a CJK word between two others breaks the chain).
std::vector<std::vector<const Word*>> chains(const Segment& seg) {
    std::vector<std::vector<const Word*>> out;
    std::vector<const Word*> cur;
    for (const Word& w : seg.words) {
        if (w.cjk) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
            continue;
        }
        cur.push_back(&w);
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The distinct terms in the order first met, each with the number of times it was met.
class Terms {
public:
    void add(std::string term) {
        if (!keeps(term)) return;
        const auto [it, fresh] = index_.try_emplace(term, out_.size());
        if (fresh) out_.emplace_back(std::move(term), 1);
        else ++out_[it->second].second;
    }
    std::vector<std::pair<std::string, std::uint32_t>> take() { return std::move(out_); }
    const std::vector<std::pair<std::string, std::uint32_t>>& terms() const { return out_; }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::pair<std::string, std::uint32_t>> out_;
};

std::vector<std::string> names_of(std::vector<std::pair<std::string, std::uint32_t>> counted) {
    std::vector<std::string> out;
    out.reserve(counted.size());
    for (auto& [term, n] : counted) out.push_back(std::move(term));
    return out;
}

void add_cjk(std::string_view s, Span w, Terms& terms, bool unigrams) {
    const std::string word = fold_span(s, w);
    const std::vector<std::string> grams = cjk_bigrams(word);
    if (unigrams || grams.empty())
        for (const CharAt ch : Utf8Chars(word)) terms.add(word.substr(ch.offset, ch.len));
    for (const std::string& g : grams) terms.add(g);
}

// Every run of 2 to `run_pieces` adjacent spans, with what lies between them as written.
void add_runs(std::string_view s, const std::vector<Span>& spans, std::size_t run_pieces, Terms& terms) {
    for (std::size_t i = 0; i < spans.size(); ++i)
        for (std::size_t j = i + 1; j < spans.size() && j - i < run_pieces; ++j)
            terms.add(fold(s.substr(spans[i].begin, spans[j].end - spans[i].begin)));
}

// Index terms of `s` (NFKC form): each word and word part, the bigrams and characters of CJK
// words, the symbols, and the runs of adjacent words and of adjacent word parts.
std::vector<std::pair<std::string, std::uint32_t>> index_terms(std::string_view s, bool expand_prefixes,
                                                                std::size_t run_pieces) {
    Terms terms;
    for (const Segment& seg : scan(s)) {
        for (const Word& w : seg.words) {
            if (w.cjk) {
                add_cjk(s, w.span, terms, true);
                continue;
            }
            terms.add(fold_span(s, w.span));
            if (w.parts.size() > 1)
                for (const Span& p : w.parts) terms.add(fold_span(s, p));
        }
        for (const Span& sym : seg.symbols) terms.add(fold_span(s, sym));
        if (run_pieces < 2) continue;
        for (const auto& chain : chains(seg)) {
            std::vector<Span> words;
            std::vector<Span> parts;
            for (const Word* w : chain) {
                words.push_back(w->span);
                parts.insert(parts.end(), w->parts.begin(), w->parts.end());
            }
            add_runs(s, words, run_pieces, terms);
            if (parts.size() > words.size()) add_runs(s, parts, run_pieces, terms);
        }
    }
    if (expand_prefixes) {
        const auto plain = terms.terms();  // grows below
        for (const auto& [term, n] : plain) {
            bool word = true;
            std::vector<std::size_t> ends;  // byte end of each character, up to the longest prefix
            for (const CharAt ch : Utf8Chars(term)) {
                word = word && is_word_char(ch.c) && !is_cjk_char(ch.c);
                if (ends.size() < kMaxPrefixChars + 1) ends.push_back(ch.offset + ch.len);
            }
            if (!word || ends.size() < 4) continue;
            const std::size_t last = std::min(ends.size() - 1, kMaxPrefixChars);
            for (std::size_t n = 3; n <= last; ++n) terms.add(term.substr(0, ends[n - 1]));
        }
    }
    return terms.take();
}

// A local file pasted back as its file URL asks for its path, as the file list holds it.
std::string with_file_urls_as_paths(std::string_view query) {
    std::string out;
    for (std::string_view seg : text::split_whitespace(query)) {
        if (!out.empty()) out.push_back(' ');
        // Prose may put its punctuation before it, as before any word.
        const std::size_t at = std::min(seg.find_first_not_of("([{<\"'`"), seg.size());
        if (seg.substr(at).starts_with("file:")) {
            if (auto path = tdlib::url::file_url_to_path(seg.substr(at)); path && text::is_valid_utf8(*path)) {
                out.append(seg.substr(0, at)).append(*path);
                continue;
            }
        }
        out += seg;
    }
    return out;
}

}  // namespace

bool is_cjk_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

std::vector<std::string> cjk_bigrams(std::string_view s) {
    std::vector<std::string> out;
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t prev = kNone;  // start of the previous character, when it is CJK
    for (const CharAt ch : Utf8Chars(s)) {
        if (!is_cjk_char(ch.c)) {
            prev = kNone;
            continue;
        }
        if (prev != kNone) out.emplace_back(s.substr(prev, ch.offset + ch.len - prev));
        prev = ch.offset;
    }
    return out;
}

std::vector<std::string> tokenize(std::string_view text, bool expand_prefixes, std::size_t run_pieces) {
    if (text.empty()) return {};
    return names_of(index_terms(normalize(text), expand_prefixes, run_pieces));
}

std::vector<std::string> query_terms(std::string_view query, bool any_word, std::size_t run_pieces) {
    Terms terms;
    const std::string s = normalize(with_file_urls_as_paths(query));
    for (const Segment& seg : scan(s)) {
        for (const Word& w : seg.words)
            if (w.cjk) add_cjk(s, w.span, terms, false);
        for (const Span& sym : seg.symbols) terms.add(fold_span(s, sym));
        for (const auto& chain : chains(seg)) {
            if (chain.size() == 1 || run_pieces < 2) {
                for (const Word* w : chain) terms.add(fold_span(s, w->span));
                continue;
            }
            // A run of words asks for itself, or for each of its runs the index holds.
            const std::size_t width = std::min(run_pieces, chain.size());
            for (std::size_t k = 0; k + width <= chain.size(); ++k)
                terms.add(fold(s.substr(chain[k]->span.begin, chain[k + width - 1]->span.end - chain[k]->span.begin)));
            if (any_word)
                for (const Word* w : chain) terms.add(fold_span(s, w->span));
        }
    }
    return names_of(terms.take());
}

std::vector<std::pair<std::string, std::uint32_t>> count_terms(std::string_view field, bool expand_prefixes,
                                                               std::size_t run_pieces) {
    if (field.empty()) return {};
    return index_terms(normalize(field), expand_prefixes, run_pieces);
}

}  // namespace td_infra::search::tokenizer
