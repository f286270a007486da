#include "td_infra/search/tokenizer.hpp"

#include <algorithm>
#include <unordered_set>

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
    for (const CharAt ch : Utf8Chars(s.substr(seg.begin, seg.end - seg.begin))) {
        const std::size_t at = seg.begin + ch.offset;
        if (!is_word_char(ch.c)) {
            close(at);
            if (text::is_other_symbol(ch.c)) out.symbols.push_back({at, at + ch.len});
            continue;
        }
        const bool cjk = is_cjk_char(ch.c);
        // A mark joins the word before it, whatever its script.
        if (in_word && (cjk == word_cjk || text::is_mark(ch.c))) continue;
        close(at);
        in_word = true;
        word_cjk = cjk;
        start = at;
    }
    close(seg.end);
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

// The search form of a piece of text: NFKC already applied, then full case folding; the dot that
// folding leaves after "i" of "İ" goes, so "İSTANBUL" and "istanbul" meet.
std::string fold(std::string_view s) {
    std::string f = text::fold_case(s);
    constexpr std::string_view kDotAfterI = "i\xCC\x87";
    for (std::size_t at = f.find(kDotAfterI); at != std::string::npos; at = f.find(kDotAfterI, at + 1))
        f.erase(at + 1, 2);
    return f;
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

class Terms {
public:
    void add(std::string term) {
        if (keeps(term) && seen_.insert(term).second) out_.push_back(std::move(term));
    }
    std::vector<std::string> take() { return std::move(out_); }
    const std::vector<std::string>& terms() const { return out_; }

private:
    std::unordered_set<std::string> seen_;
    std::vector<std::string> out_;
};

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
std::vector<std::string> index_terms(std::string_view s, bool expand_prefixes, std::size_t run_pieces) {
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
        const std::vector<std::string> plain = terms.terms();  // grows below
        for (const std::string& term : plain) {
            bool word = true;
            std::vector<std::size_t> ends;  // byte end of each character
            for (const CharAt ch : Utf8Chars(term)) {
                word = word && is_word_char(ch.c) && !is_cjk_char(ch.c);
                ends.push_back(ch.offset + ch.len);
            }
            if (!word || ends.size() < 4) continue;
            for (std::size_t n = 3; n < ends.size(); ++n) terms.add(term.substr(0, ends[n - 1]));
        }
    }
    return terms.take();
}

std::uint32_t count_occurrences(std::string_view haystack, std::string_view term) {
    if (term.empty()) return 1;
    std::uint32_t n = 0;
    for (std::size_t at = haystack.find(term); at != std::string_view::npos; at = haystack.find(term, at + term.size()))
        ++n;
    return n == 0 ? 1 : n;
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
    return index_terms(text::nfkc(text), expand_prefixes, run_pieces);
}

std::vector<std::string> query_terms(std::string_view query, bool any_word, std::size_t run_pieces) {
    Terms terms;
    const std::string s = text::nfkc(query);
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
    return terms.take();
}

std::vector<std::pair<std::string, std::uint32_t>> count_terms(std::string_view field, bool expand_prefixes,
                                                               std::size_t run_pieces) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    if (field.empty()) return out;
    const std::string normalized = text::nfkc(field);
    const std::string haystack = fold(normalized);
    for (std::string& term : index_terms(normalized, expand_prefixes, run_pieces)) {
        const std::uint32_t n = count_occurrences(haystack, term);
        out.emplace_back(std::move(term), n);
    }
    return out;
}

}  // namespace td_infra::search::tokenizer
