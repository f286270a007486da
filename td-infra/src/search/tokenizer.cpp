#include "td_infra/search/tokenizer.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "tdlib/text/unicode.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::search::tokenizer {
namespace {

namespace text = tdlib::text;
using text::CharAt;
using text::Utf8Chars;

constexpr std::string_view kSeparators = "-./_";

bool has_compound_separator(std::string_view s) { return s.find_first_of(kSeparators) != std::string_view::npos; }

std::string_view trim_separators(std::string_view s) {
    const std::size_t first = s.find_first_not_of(kSeparators);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSeparators) - first + 1);
}

bool has_cjk(std::string_view s) {
    for (const CharAt ch : Utf8Chars(s))
        if (is_cjk_char(ch.c)) return true;
    return false;
}

bool has_blank(std::string_view s) {
    for (const CharAt ch : Utf8Chars(s))
        if (text::is_whitespace(ch.c)) return true;
    return false;
}

// A word whose runs of adjacent pieces are terms of their own. A word holding CJK stands for its
// bigrams, and a string with blanks is no word.
bool has_runs(std::string_view s) {
    return has_compound_separator(trim_separators(s)) && !has_blank(s) && !has_cjk(s);
}

struct Piece {
    std::size_t begin;
    std::size_t end;
};

// The byte spans of split_compound_token's pieces.
std::vector<Piece> piece_spans(std::string_view s) {
    std::vector<Piece> out;
    for (std::string_view piece : split_compound_token(s)) {
        const auto begin = static_cast<std::size_t>(piece.data() - s.data());
        out.push_back({begin, begin + piece.size()});
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the digits that end a piece after a letter begin ("1" of "v1"): a version or a name with
// a number ("v1.2.3", "python3.11") holds its number as a run of its own.
std::size_t digit_tail(std::string_view s, Piece p) {
    std::size_t at = p.end;
    while (at > p.begin && is_ascii_digit(s[at - 1])) --at;
    if (at == p.end || at == p.begin || !is_ascii_letter(s[at - 1])) return std::string_view::npos;
    return at;
}

// Every run of 2 to `run_pieces` adjacent pieces of a compound word, separators kept as written;
// the first piece may also start at its digit tail.
std::vector<std::string> piece_runs(std::string_view word, std::size_t run_pieces) {
    std::vector<std::string> out;
    const std::string_view t = trim_separators(word);
    const std::vector<Piece> pieces = piece_spans(t);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t starts[] = {pieces[i].begin, digit_tail(t, pieces[i])};
        for (std::size_t j = i + 1; j < pieces.size() && j - i < run_pieces; ++j)
            for (const std::size_t start : starts)
                if (start != std::string_view::npos) out.emplace_back(t.substr(start, pieces[j].end - start));
    }
    return out;
}

// The runs a text holding the compound word as a run of its pieces has indexed: the word itself
// up to `run_pieces` pieces, else each run of `run_pieces` adjacent pieces of it.
std::vector<std::string> run_cover(std::string_view word, std::size_t run_pieces) {
    const std::string_view t = trim_separators(word);
    const std::vector<Piece> pieces = piece_spans(t);
    if (pieces.size() <= run_pieces) return {std::string(t)};
    std::vector<std::string> out;
    for (std::size_t k = 0; k + run_pieces <= pieces.size(); ++k)
        out.emplace_back(t.substr(pieces[k].begin, pieces[k + run_pieces - 1].end - pieces[k].begin));
    return out;
}

// A lower-case character directly followed by an upper-case one.
bool has_lower_upper_pair(std::string_view s) {
    bool prev_lower = false;
    for (const CharAt ch : Utf8Chars(s)) {
        if (prev_lower && text::is_uppercase(ch.c)) return true;
        prev_lower = text::is_lowercase(ch.c);
    }
    return false;
}

// The camel-case parts of a text. The "longer than one byte" test is on bytes, as stored terms
// were built.
std::vector<std::string> camel_parts(std::string_view s) {
    std::vector<std::string> parts;
    std::string cur;
    std::size_t last_start = 0;  // byte offset of cur's last character
    char32_t last = 0;
    const Utf8Chars chars(s);
    for (auto it = chars.begin(); it != chars.end(); ++it) {
        const CharAt ch = *it;
        const auto append = [&] {
            last_start = cur.size();
            cur.append(s.substr(ch.offset, ch.len));
            last = ch.c;
        };
        if (!text::is_uppercase(ch.c) || cur.empty()) {
            append();
            continue;
        }
        auto next_it = std::next(it);
        const bool next_lower = next_it != chars.end() && text::is_lowercase(next_it->c);
        if (text::is_lowercase(last)) {
            parts.push_back(std::move(cur));
            cur.clear();
            append();
        } else if (cur.size() > 1 && next_lower && text::is_uppercase(last)) {
            std::string tail = cur.substr(last_start);
            cur.resize(last_start);
            parts.push_back(std::move(cur));
            cur = std::move(tail);
            append();
        } else {
            append();
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

bool keeps_single_char(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
    return is_cjk_char(c) || (c >= '0' && c <= '9');
}

bool is_single_char(std::string_view s, char32_t& c) {
    if (s.empty()) return false;
    const CharAt first = text::char_at(s, 0);
    c = first.c;
    return first.len == s.size();
}

// Tokenizer over the already normalised and lowered forms of a text.
std::vector<std::string> tokenize_forms(const std::string& normalized, const std::string& lowered,
                                        bool expand_prefixes, std::size_t run_pieces) {
    std::vector<std::string> candidates;
    if (has_compound_separator(lowered) || has_lower_upper_pair(normalized)) candidates.push_back(lowered);
    for (std::string_view w : text::unicode_words(lowered)) candidates.emplace_back(w);
    for (const std::string& part : camel_parts(normalized))
        for (std::string_view piece : split_compound_token(part)) {
            std::string lower = text::to_lower_full(piece);
            if (!lower.empty()) candidates.push_back(std::move(lower));
        }
    for (std::string_view piece : split_compound_token(lowered)) candidates.emplace_back(piece);

    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    const auto emit_new = [&](std::string s) {
        if (seen.insert(s).second) out.push_back(std::move(s));
    };
    std::unordered_set<std::string> tried;
    std::vector<std::string> runs;
    for (std::string& cand : candidates) {
        char32_t c;
        if (is_single_char(cand, c) && !keeps_single_char(c)) continue;
        // Its own terms are checked apart: a two-character CJK word is its only bigram.
        if (!tried.insert(cand).second || seen.contains(cand)) continue;
        if (run_pieces >= 2 && has_runs(cand))
            for (std::string& r : piece_runs(cand, run_pieces)) runs.push_back(std::move(r));
        std::vector<std::string> grams = cjk_bigrams(cand);
        if (grams.empty()) {
            seen.insert(cand);
            out.push_back(std::move(cand));
        } else {
            for (std::string& g : grams) emit_new(std::move(g));
        }
    }
    for (std::string& g : cjk_bigrams(lowered)) emit_new(std::move(g));
    for (std::string& r : runs) emit_new(std::move(r));

    if (expand_prefixes) {
        const std::size_t terms = out.size();
        for (std::size_t t = 0; t < terms; ++t) {
            const std::string term = out[t];  // `out` grows below
            if (has_compound_separator(term) || !cjk_bigrams(term).empty()) continue;
            std::vector<std::size_t> ends;  // byte end of each character
            for (const CharAt ch : Utf8Chars(term)) ends.push_back(ch.offset + ch.len);
            if (ends.size() < 4) continue;
            for (std::size_t n = 3; n < ends.size(); ++n) emit_new(term.substr(0, ends[n - 1]));
        }
    }
    return out;
}

// Letters and digits of ASCII, upper case at most in front: the word's only term is itself
// lower-cased, which the words of the whole string already hold.
bool plain_word(std::string_view w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
        const auto c = static_cast<unsigned char>(w[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i == 0 && c >= 'A' && c <= 'Z')) continue;
        return false;
    }
    return true;
}

// A query is tokenized word by word, while the camel-case and compound splits of a whole string
// run across its blanks ("name from the server", "com for details"). So each blank-separated
// word of the string, and each word-boundary word inside it, adds the terms it gives alone.
void add_word_terms(std::string_view field, bool expand_prefixes, std::size_t run_pieces, std::vector<std::string>& terms) {
    std::optional<std::unordered_set<std::string>> seen;
    const auto add = [&](std::string_view word) {
        if (plain_word(word)) return;
        if (!seen) seen.emplace(terms.begin(), terms.end());
        for (std::string& t : tokenize(word, expand_prefixes, run_pieces))
            if (seen->insert(t).second) terms.push_back(std::move(t));
    };
    for (std::string_view w : text::split_whitespace(field)) {
        if (plain_word(w)) continue;
        if (w.size() != field.size()) add(w);
        const std::string normalized = text::nfkc(w);
        for (std::string_view inner : text::unicode_words(normalized))
            if (inner.size() != normalized.size()) add(inner);
    }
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

std::vector<std::string_view> split_compound_token(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t cut = std::min(s.find_first_of("-./_", start), s.size());
        if (cut > start) out.push_back(s.substr(start, cut - start));
        start = cut + 1;
    }
    return out;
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
    const std::string normalized = text::nfkc(text);
    return tokenize_forms(normalized, text::to_lower_full(normalized), expand_prefixes, run_pieces);
}

std::vector<std::string> query_terms(std::string_view query, bool any_word, std::size_t run_pieces) {
    std::vector<std::string> terms;
    std::unordered_set<std::string> seen;
    const auto add = [&](std::vector<std::string> more) {
        for (std::string& t : more)
            if (seen.insert(t).second) terms.push_back(std::move(t));
    };
    for (const std::string_view word : text::split_whitespace(query)) {
        const std::string normalized = text::nfkc(word);
        const std::string lowered = text::to_lower_full(normalized);
        if (run_pieces < 2 || !has_runs(lowered)) {
            add(tokenize_forms(normalized, lowered, false, 0));
            continue;
        }
        // The run implies its pieces for all words; any word takes each piece too, as before.
        add(run_cover(lowered, run_pieces));
        if (any_word) add(tokenize_forms(normalized, lowered, false, 0));
    }
    return terms;
}

std::vector<std::pair<std::string, std::uint32_t>> count_terms(std::string_view field, bool expand_prefixes,
                                                               std::size_t run_pieces) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    if (field.empty()) return out;
    const std::string normalized = text::nfkc(field);
    const std::string haystack = text::to_lower_full(normalized);
    std::vector<std::string> terms = tokenize_forms(normalized, haystack, expand_prefixes, run_pieces);
    add_word_terms(field, expand_prefixes, run_pieces, terms);
    for (std::string& term : terms) {
        const std::uint32_t n = count_occurrences(haystack, term);
        out.emplace_back(std::move(term), n);
    }
    return out;
}

}  // namespace td_infra::search::tokenizer
