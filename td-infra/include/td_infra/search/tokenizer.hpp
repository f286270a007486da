#pragma once
// Terms of a text for the search index and for queries. The output becomes stored tags: any
// change of it needs a new index version.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td_infra::search::tokenizer {

// The most adjacent pieces of a compound word (split at "-", ".", "/" and "_") that the index
// holds as one term; a longer run is asked as its runs of this many pieces.
inline constexpr std::size_t kRunPieces = 4;

// The distinct terms of a text, in their fixed order; with `expand_prefixes` also the prefixes
// of the longer plain terms. Each compound word also gives every run of 2 to `run_pieces` of its
// adjacent pieces (none below 2).
std::vector<std::string> tokenize(std::string_view text, bool expand_prefixes, std::size_t run_pieces = kRunPieces);

// The terms a query asks for, word by word. A compound word (no CJK in it) asks for itself as a
// run of pieces, trimmed of separators at its ends; with `any_word` it asks for its other terms
// too.
std::vector<std::string> query_terms(std::string_view query, bool any_word, std::size_t run_pieces = kRunPieces);

// Han, Hiragana, Katakana and Hangul syllables, by fixed ranges.
bool is_cjk_char(char32_t c);

// The non-empty pieces between "-", ".", "/" and "_".
std::vector<std::string_view> split_compound_token(std::string_view s);

// Every pair of neighbouring characters inside each run of CJK characters, in text order.
std::vector<std::string> cjk_bigrams(std::string_view s);

// The terms of a field string for the index: those of `tokenize`, then those that each of its
// blank-separated words, and each word-boundary word inside one, gives alone (so that a query of
// any such word finds the string). Each comes with its number of non-overlapping occurrences in
// the normalised, lower-cased string (at least 1).
std::vector<std::pair<std::string, std::uint32_t>> count_terms(std::string_view field, bool expand_prefixes,
                                                               std::size_t run_pieces = kRunPieces);

}  // namespace td_infra::search::tokenizer
