#pragma once
// Unicode services over UTF-8: NFKC, full lower-casing in the root locale, character
// properties, white-space splitting and default word boundaries. Invalid UTF-8 never fails:
// every ill-formed sequence counts as U+FFFD.
//
// What these functions return feeds stored search tags; a change of their output must come
// with a new search index version.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/text/utf8.hpp"

namespace tdlib::text {

// Unicode Normalization Form KC.
std::string nfkc(std::string_view utf8);

// The full lower-case mapping in the root locale (final sigma included); never case folding,
// never the machine's locale.
std::string to_lower_full(std::string_view utf8);
// The full upper-case mapping in the root locale ("ß" becomes "SS").
std::string to_upper_full(std::string_view utf8);
// Full default case folding ("Straße" and "STRASSE" both become "strasse"; "İ" becomes "i"
// followed by U+0307).
std::string fold_case(std::string_view utf8);

// The Lowercase, Uppercase and Alphabetic properties; numeric is general category Nd, Nl or No.
bool is_lowercase(char32_t c);
bool is_uppercase(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// General category M (combining marks) and So (other symbols: emoji, pictographs, dingbats).
bool is_mark(char32_t c);
bool is_other_symbol(char32_t c);

// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view utf8);

// The segments between the default word boundaries; together they are the whole text.
std::vector<std::string_view> word_segments(std::string_view utf8);
// The segments holding at least one alphabetic or numeric character, in text order.
std::vector<std::string_view> unicode_words(std::string_view utf8);

}  // namespace tdlib::text
