/*
 * Normalizes, maps case and looks up character properties through ICU, and finds word boundaries
 * with its own rules on top of ICU's property data. The text conversions handle ASCII directly
 * where they can and otherwise give ICU a repaired copy; if ICU reports a failure, they return
 * that copy unconverted. The splitting functions return views into the caller's text, which must
 * outlive them. Word splitting runs from characters to units to boundaries, and unicode_words then
 * filters the segments.
 */
#include "tdlib/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace tdlib::text {
namespace {

// ICU is handed valid UTF-8 only, so an ill-formed sequence surely becomes U+FFFD.
std::string valid_copy(std::string_view utf8) {
    return is_valid_utf8(utf8) ? std::string(utf8) : decode_utf8_lossy(utf8);
}

// Empty text counts as ASCII, so the conversions return before they reach ICU.
bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string nfkc(std::string_view utf8) {
    // NFKC leaves ASCII unchanged.
    if (is_ascii(utf8)) return std::string(utf8);
    const std::string in = valid_copy(utf8);
    // ICU functions do nothing when the status they receive already holds a failure, so it has to
    // start as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || norm == nullptr) return in;
    std::string out;
    // Only a first estimate, as the result can be longer: "½" takes 2 bytes and its NFKC form
    // "1⁄2" takes 5. The sink appends to the string, which grows as needed.
    out.reserve(in.size());
    icu::StringByteSink<std::string> sink(&out);
    norm->normalizeUTF8(0, icu::StringPiece(in.data(), static_cast<int32_t>(in.size())), sink, nullptr,
                        status);
    if (U_FAILURE(status)) return in;
    return out;
}

namespace {
using CaseMapper = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*, UErrorCode&);

// Serves lower and upper case, whose ICU functions have the same signature. Folding takes no
// locale, so fold_case repeats these steps itself.
std::string map_case(std::string_view utf8, CaseMapper mapper) {
    const std::string in = valid_copy(utf8);
    std::string out;
    out.reserve(in.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale (a null pointer would be the machine's default locale).
    mapper("", 0, icu::StringPiece(in.data(), static_cast<int32_t>(in.size())), sink, nullptr, status);
    if (U_FAILURE(status)) return in;
    return out;
}
}  // namespace

std::string to_lower_full(std::string_view utf8) {
    // In the root locale ASCII letters map only among themselves, so the shortcut gives the same
    // result as ICU.
    if (is_ascii(utf8)) return to_ascii_lower(utf8);
    return map_case(utf8, &icu::CaseMap::utf8ToLower);
}

std::string to_upper_full(std::string_view utf8) {
    if (is_ascii(utf8)) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    return map_case(utf8, &icu::CaseMap::utf8ToUpper);
}

std::string fold_case(std::string_view utf8) {
    if (is_ascii(utf8)) return to_ascii_lower(utf8);
    const std::string in = valid_copy(utf8);
    std::string out;
    out.reserve(in.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The default option leaves out the Turkic mappings, so "I" folds to "i" and not to the
    // dotless "ı".
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(in.data(), static_cast<int32_t>(in.size())), sink,
                           nullptr, status);
    if (U_FAILURE(status)) return in;
    return out;
}

bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Wider than decimal digits: "½" and "Ⅷ" count too. The ideograph "三" is a letter by category and
// does not.
bool is_numeric(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool is_other_symbol(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_OTHER_SYMBOL; }

// Offsets are in bytes of the original text, so ill-formed bytes stay in the pieces as they are.
// For " ab c", start becomes 1 at "a", the space at 3 closes "ab", and "c" is added after the loop
// because no white space ends it.
std::vector<std::string_view> split_whitespace(std::string_view utf8) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool in_piece = false;
    for (const CharAt ch : Utf8Chars(utf8)) {
        if (is_whitespace(ch.c)) {
            if (in_piece) out.push_back(utf8.substr(start, ch.offset - start));
            in_piece = false;
        } else if (!in_piece) {
            start = ch.offset;
            in_piece = true;
        }
    }
    if (in_piece) out.push_back(utf8.substr(start));
    return out;
}

// ---- Default word boundaries ----
namespace {

enum class Wb : std::uint8_t {
    Other, CR, LF, Newline, Extend, ZWJ, RegionalIndicator, Format, Katakana, HebrewLetter, ALetter,
    SingleQuote, DoubleQuote, MidNumLet, MidLetter, MidNum, Numeric, ExtendNumLet, WSegSpace,
};

// Values without a case of their own, including any a newer ICU may add, count as Other and so
// match none of the joining rules by class.
Wb word_break_of(char32_t c) {
    switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_WORD_BREAK)) {
        case U_WB_CR: return Wb::CR;
        case U_WB_LF: return Wb::LF;
        case U_WB_NEWLINE: return Wb::Newline;
        case U_WB_EXTEND: return Wb::Extend;
        case U_WB_ZWJ: return Wb::ZWJ;
        case U_WB_REGIONAL_INDICATOR: return Wb::RegionalIndicator;
        case U_WB_FORMAT: return Wb::Format;
        case U_WB_KATAKANA: return Wb::Katakana;
        case U_WB_HEBREW_LETTER: return Wb::HebrewLetter;
        case U_WB_ALETTER: return Wb::ALetter;
        case U_WB_SINGLE_QUOTE: return Wb::SingleQuote;
        case U_WB_DOUBLE_QUOTE: return Wb::DoubleQuote;
        case U_WB_MIDNUMLET: return Wb::MidNumLet;
        case U_WB_MIDLETTER: return Wb::MidLetter;
        case U_WB_MIDNUM: return Wb::MidNum;
        case U_WB_NUMERIC: return Wb::Numeric;
        case U_WB_EXTENDNUMLET: return Wb::ExtendNumLet;
        case U_WB_WSEGSPACE: return Wb::WSegSpace;
        default: return Wb::Other;
    }
}

// One decoded character: its byte offset in the text, its word break class, and whether it has the
// Extended_Pictographic property, which WB3c needs.
struct WbChar {
    std::size_t offset;
    Wb wb;
    bool pictographic;
};

bool is_ignorable(Wb w) { return w == Wb::Extend || w == Wb::Format || w == Wb::ZWJ; }
bool is_newline(Wb w) { return w == Wb::CR || w == Wb::LF || w == Wb::Newline; }
bool is_ah_letter(Wb w) { return w == Wb::ALetter || w == Wb::HebrewLetter; }
bool is_mid_num_let_q(Wb w) { return w == Wb::MidNumLet || w == Wb::SingleQuote; }

// A unit is a character with the Extend, Format and ZWJ characters that attach to it; word
// rules past the attachment look at units only. An Extend-like character that attaches to
// nothing (at the start or after a line break) heads a unit of its own and matches no rule.
struct Unit {
    std::size_t first;  // index of its first character
    Wb wb;
};

// Takes a signed index so that joins can ask two units back and one ahead without bounds checks.
// Outside the text, and for a unit headed by an ignorable character, it answers Other, which no
// rule in joins matches.
Wb unit_class(const std::vector<Unit>& units, std::ptrdiff_t u) {
    if (u < 0 || u >= static_cast<std::ptrdiff_t>(units.size())) return Wb::Other;
    const Wb w = units[static_cast<std::size_t>(u)].wb;
    return is_ignorable(w) ? Wb::Other : w;
}

// Whether the rules after attachment allow no break before unit `u` (u > 0).
bool joins(const std::vector<Unit>& units, std::size_t u, std::size_t ri_run_before) {
    const auto i = static_cast<std::ptrdiff_t>(u);
    // The window is two units before the possible break and two after it; pp and n serve the rules
    // that need a letter or digit on both sides of a mark.
    const Wb pp = unit_class(units, i - 2), p = unit_class(units, i - 1), c = unit_class(units, i),
             n = unit_class(units, i + 1);
    if (is_ah_letter(p) && is_ah_letter(c)) return true;                                          // WB5
    // WB6 and WB7 work as a pair: in "can't" WB6 keeps the quote with "n" and WB7 keeps "t" with
    // the quote. In "can' " no letter follows, so the quote is split off.
    if (is_ah_letter(p) && (c == Wb::MidLetter || is_mid_num_let_q(c)) && is_ah_letter(n)) return true;  // WB6
    if (is_ah_letter(pp) && (p == Wb::MidLetter || is_mid_num_let_q(p)) && is_ah_letter(c)) return true;  // WB7
    // For Hebrew a single quote attaches even when no letter follows, whereas a double quote needs
    // a Hebrew letter on both sides.
    if (p == Wb::HebrewLetter && c == Wb::SingleQuote) return true;                                // WB7a
    if (p == Wb::HebrewLetter && c == Wb::DoubleQuote && n == Wb::HebrewLetter) return true;       // WB7b
    if (pp == Wb::HebrewLetter && p == Wb::DoubleQuote && c == Wb::HebrewLetter) return true;      // WB7c
    if (p == Wb::Numeric && c == Wb::Numeric) return true;                                         // WB8
    if (is_ah_letter(p) && c == Wb::Numeric) return true;                                          // WB9
    if (p == Wb::Numeric && is_ah_letter(c)) return true;                                          // WB10
    // Keeps "3.14" whole: WB12 joins the point to "3" and WB11 joins "1" to the point.
    if (pp == Wb::Numeric && (p == Wb::MidNum || is_mid_num_let_q(p)) && c == Wb::Numeric) return true;  // WB11
    if (p == Wb::Numeric && (c == Wb::MidNum || is_mid_num_let_q(c)) && n == Wb::Numeric) return true;   // WB12
    if (p == Wb::Katakana && c == Wb::Katakana) return true;                                       // WB13
    // Underscores belong to this class, so "foo_bar1" stays one segment.
    if ((is_ah_letter(p) || p == Wb::Numeric || p == Wb::Katakana || p == Wb::ExtendNumLet) &&
        c == Wb::ExtendNumLet)
        return true;  // WB13a
    if (p == Wb::ExtendNumLet && (is_ah_letter(c) || c == Wb::Numeric || c == Wb::Katakana)) return true;  // WB13b
    // WB15, WB16: regional indicators pair up from the start of their run.
    if (p == Wb::RegionalIndicator && c == Wb::RegionalIndicator) return ri_run_before % 2 == 1;
    return false;  // WB999
}

}  // namespace

std::vector<std::string_view> word_segments(std::string_view utf8) {
    std::vector<std::string_view> out;
    if (utf8.empty()) return out;  // WB1, WB2 on an empty text: no segment

    std::vector<WbChar> chars;
    // The byte count is an upper bound for the number of characters.
    chars.reserve(utf8.size());
    for (const CharAt ch : Utf8Chars(utf8)) {
        // ASCII letters and digits dominate; skip the property look-ups for them.
        Wb wb;
        // Stays right for the shortcut cases, as no ASCII letter or digit is
        // Extended_Pictographic.
        bool pict = false;
        if ((ch.c >= 'a' && ch.c <= 'z') || (ch.c >= 'A' && ch.c <= 'Z')) {
            wb = Wb::ALetter;
        } else if (ch.c >= '0' && ch.c <= '9') {
            wb = Wb::Numeric;
        } else {
            wb = word_break_of(ch.c);
            pict = u_hasBinaryProperty(static_cast<UChar32>(ch.c), UCHAR_EXTENDED_PICTOGRAPHIC);
        }
        chars.push_back({ch.offset, wb, pict});
    }

    std::vector<Unit> units;
    units.reserve(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // WB4: Extend, Format and ZWJ attach to what precedes them, unless that is a line break.
        if (i > 0 && is_ignorable(chars[i].wb) && !is_newline(chars[i - 1].wb)) {
            continue;
        }
        // Looking one character back is enough: in "a" with two combining marks, the second
        // follows a mark, not a line break, and attaches as well. After a line break the first
        // mark heads a unit and the second joins it.
        units.push_back({i, chars[i].wb});
    }

    std::size_t seg_start = 0;
    std::size_t ri_run = 0;  // regional indicator units ending at the previous unit
    // Starts at 1, as the first unit has no boundary to decide; non-empty text yields at least one
    // unit.
    for (std::size_t u = 1; u < units.size(); ++u) {
        // Counts the indicators directly before the boundary. In a run of four, the counts are 1,
        // 2 and 3: join, break, join, which gives two pairs.
        ri_run = units[u - 1].wb == Wb::RegionalIndicator ? ri_run + 1 : 0;
        const std::size_t i = units[u].first;
        // These are the actual neighbouring characters, not unit classes, because WB3 to WB3d
        // apply before attachment. In an emoji, ZWJ, emoji sequence the ZWJ belongs to the first
        // unit, and only this look at prev finds it. A space carrying a combining mark no longer
        // joins the next space.
        const Wb prev = chars[i - 1].wb, cur = chars[i].wb;
        bool join;
        // Must come before the line break test, which would split CR from LF.
        if (prev == Wb::CR && cur == Wb::LF) join = true;                 // WB3
        else if (is_newline(prev) || is_newline(cur)) join = false;       // WB3a, WB3b
        else if (prev == Wb::ZWJ && chars[i].pictographic) join = true;   // WB3c
        else if (prev == Wb::WSegSpace && cur == Wb::WSegSpace) join = true;  // WB3d
        else join = joins(units, u, ri_run);
        if (!join) {
            // Each segment ends where the next begins, so no byte is lost or repeated: "a b" gives
            // "a", " " and "b".
            out.push_back(utf8.substr(seg_start, chars[i].offset - seg_start));
            seg_start = chars[i].offset;
        }
    }
    // The last segment has no boundary after it and is never empty, since seg_start is the start
    // of a unit.
    out.push_back(utf8.substr(seg_start));
    return out;
}

// Drops segments of only spaces, punctuation or symbols: "Hi, 3.5 km" gives "Hi", "3.5" and "km".
std::vector<std::string_view> unicode_words(std::string_view utf8) {
    std::vector<std::string_view> out;
    for (std::string_view seg : word_segments(utf8)) {
        for (const CharAt ch : Utf8Chars(seg)) {
            if (is_alphabetic(ch.c) || is_numeric(ch.c)) {
                out.push_back(seg);
                // Stops at the first match, or a segment would be added once for each letter.
                break;
            }
        }
    }
    return out;
}

}  // namespace tdlib::text
