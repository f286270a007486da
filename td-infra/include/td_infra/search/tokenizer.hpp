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

// A text is cut at blanks into segments, and each segment into words: maximal runs of letters,
// digits and marks, cut where CJK meets another script. Words standing next to each other with
// only punctuation between them form a compound ("github.com/acme", "key=foo-bar", "l'été"); a
// non-CJK word has parts too, cut at camel case and between letters and digits. Before that the
// text is put in NFKC form, the characters nobody sees (soft hyphens, zero-width characters,
// variation selectors) are dropped, typographic apostrophes become "'" and typographic hyphens,
// dashes and the minus sign "-". A lone letter followed by "+" or "#" ("C++", "C#") is a term of
// its own.

// The most adjacent words (or word parts) of a compound that the index holds as one term, with
// what stands between them as written; a longer run is asked as its runs of this many. Pairs keep
// a list of paths within three times the index bytes it costs without runs (runs of three cost
// over three times, of four nearly five).
inline constexpr std::size_t kRunPieces = 2;

// The distinct terms of a text, in their fixed order: each word and word part (a lone letter is
// no term), the characters and bigrams of CJK words, each symbol character (emoji), and each run
// of 2 to `run_pieces` adjacent words or word parts; with `expand_prefixes` also the prefixes of
// the longer plain terms, up to a bounded length. Terms are in NFKC form, fully case-folded, with
// "ı" folded as "i". Linear in the text's length.
std::vector<std::string> tokenize(std::string_view text, bool expand_prefixes, std::size_t run_pieces = kRunPieces);

// The terms a query asks for, segment by segment; the punctuation around a segment asks for
// nothing. A compound asks for itself as a run (or for its runs of `run_pieces` words when
// longer); with `any_word` for each of its words too. A CJK word asks for its bigrams, or for
// itself when it is one character. A local file's URL ("file:///home/me/a.txt") asks for its path.
std::vector<std::string> query_terms(std::string_view query, bool any_word, std::size_t run_pieces = kRunPieces);

// Han, Hiragana, Katakana and Hangul syllables, by fixed ranges.
bool is_cjk_char(char32_t c);

// Every pair of neighbouring characters inside each run of CJK characters, in text order.
std::vector<std::string> cjk_bigrams(std::string_view s);

// The terms of a field string for the index, as `tokenize` gives them, each with the number of
// times the string yields it (a prefix once for each longer term it is taken from).
std::vector<std::pair<std::string, std::uint32_t>> count_terms(std::string_view field, bool expand_prefixes,
                                                               std::size_t run_pieces = kRunPieces);

}  // namespace td_infra::search::tokenizer
