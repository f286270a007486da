/*
 * Reduces HTML to plain text with single spaces between words, and splits a file name at its last
 * dot. The HTML path has three passes: drop the tags, decode the character references, then
 * collapse the whitespace. Decoding comes after tag removal so that a decoded "<" stays text, and
 * before the collapse so that a decoded "&nbsp;" separates words like a typed blank. Named
 * references go through a sorted table and numeric ones through arithmetic. The tables are
 * constant, so calls share no changing state.
 */
#include "td_infra/search/text_extractor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tdlib/text/unicode.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::search::text_extractor {
namespace {

// HTML 4's named character references and "&apos;", sorted by name. "&nbsp;" is a plain space
// here, so that it separates words as a space does.
struct Named {
    // Without the "&" and ";". Case counts: "Dagger" and "dagger" are different characters.
    std::string_view name;
    char32_t c;
};
// The order is by byte value, as the binary search in reference_at compares: capitals before small
// letters ("Zeta", then "aacute") and digits before letters ("sup3", then "supe"). An entry out of
// place can make lookups miss it or its neighbours.
constexpr Named kNamed[] = {
    {"AElig", 0xC6}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Agrave", 0xC0}, {"Alpha", 0x391}, {"Aring", 0xC5},
    {"Atilde", 0xC3}, {"Auml", 0xC4}, {"Beta", 0x392}, {"Ccedil", 0xC7}, {"Chi", 0x3A7}, {"Dagger", 0x2021},
    {"Delta", 0x394}, {"ETH", 0xD0}, {"Eacute", 0xC9}, {"Ecirc", 0xCA}, {"Egrave", 0xC8}, {"Epsilon", 0x395},
    {"Eta", 0x397}, {"Euml", 0xCB}, {"Gamma", 0x393}, {"Iacute", 0xCD}, {"Icirc", 0xCE}, {"Igrave", 0xCC},
    {"Iota", 0x399}, {"Iuml", 0xCF}, {"Kappa", 0x39A}, {"Lambda", 0x39B}, {"Mu", 0x39C}, {"Ntilde", 0xD1},
    {"Nu", 0x39D}, {"OElig", 0x152}, {"Oacute", 0xD3}, {"Ocirc", 0xD4}, {"Ograve", 0xD2}, {"Omega", 0x3A9},
    {"Omicron", 0x39F}, {"Oslash", 0xD8}, {"Otilde", 0xD5}, {"Ouml", 0xD6}, {"Phi", 0x3A6}, {"Pi", 0x3A0},
    {"Prime", 0x2033}, {"Psi", 0x3A8}, {"Rho", 0x3A1}, {"Scaron", 0x160}, {"Sigma", 0x3A3}, {"THORN", 0xDE},
    {"Tau", 0x3A4}, {"Theta", 0x398}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Ugrave", 0xD9}, {"Upsilon", 0x3A5},
    {"Uuml", 0xDC}, {"Xi", 0x39E}, {"Yacute", 0xDD}, {"Yuml", 0x178}, {"Zeta", 0x396}, {"aacute", 0xE1},
    {"acirc", 0xE2}, {"acute", 0xB4}, {"aelig", 0xE6}, {"agrave", 0xE0}, {"alefsym", 0x2135}, {"alpha", 0x3B1},
    {"amp", 0x26}, {"and", 0x2227}, {"ang", 0x2220}, {"apos", 0x27}, {"aring", 0xE5}, {"asymp", 0x2248},
    {"atilde", 0xE3}, {"auml", 0xE4}, {"bdquo", 0x201E}, {"beta", 0x3B2}, {"brvbar", 0xA6}, {"bull", 0x2022},
    {"cap", 0x2229}, {"ccedil", 0xE7}, {"cedil", 0xB8}, {"cent", 0xA2}, {"chi", 0x3C7}, {"circ", 0x2C6},
    {"clubs", 0x2663}, {"cong", 0x2245}, {"copy", 0xA9}, {"crarr", 0x21B5}, {"cup", 0x222A}, {"curren", 0xA4},
    {"dArr", 0x21D3}, {"dagger", 0x2020}, {"darr", 0x2193}, {"deg", 0xB0}, {"delta", 0x3B4}, {"diams", 0x2666},
    {"divide", 0xF7}, {"eacute", 0xE9}, {"ecirc", 0xEA}, {"egrave", 0xE8}, {"empty", 0x2205}, {"emsp", 0x2003},
    {"ensp", 0x2002}, {"epsilon", 0x3B5}, {"equiv", 0x2261}, {"eta", 0x3B7}, {"eth", 0xF0}, {"euml", 0xEB},
    {"euro", 0x20AC}, {"exist", 0x2203}, {"fnof", 0x192}, {"forall", 0x2200}, {"frac12", 0xBD}, {"frac14", 0xBC},
    {"frac34", 0xBE}, {"frasl", 0x2044}, {"gamma", 0x3B3}, {"ge", 0x2265}, {"gt", 0x3E}, {"hArr", 0x21D4},
    {"harr", 0x2194}, {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED}, {"icirc", 0xEE}, {"iexcl", 0xA1},
    {"igrave", 0xEC}, {"image", 0x2111}, {"infin", 0x221E}, {"int", 0x222B}, {"iota", 0x3B9}, {"iquest", 0xBF},
    {"isin", 0x2208}, {"iuml", 0xEF}, {"kappa", 0x3BA}, {"lArr", 0x21D0}, {"lambda", 0x3BB}, {"lang", 0x2329},
    {"laquo", 0xAB}, {"larr", 0x2190}, {"lceil", 0x2308}, {"ldquo", 0x201C}, {"le", 0x2264}, {"lfloor", 0x230A},
    {"lowast", 0x2217}, {"loz", 0x25CA}, {"lrm", 0x200E}, {"lsaquo", 0x2039}, {"lsquo", 0x2018}, {"lt", 0x3C},
    {"macr", 0xAF}, {"mdash", 0x2014}, {"micro", 0xB5}, {"middot", 0xB7}, {"minus", 0x2212}, {"mu", 0x3BC},
    {"nabla", 0x2207}, {"nbsp", 0x20}, {"ndash", 0x2013}, {"ne", 0x2260}, {"ni", 0x220B}, {"not", 0xAC},
    {"notin", 0x2209}, {"nsub", 0x2284}, {"ntilde", 0xF1}, {"nu", 0x3BD}, {"oacute", 0xF3}, {"ocirc", 0xF4},
    {"oelig", 0x153}, {"ograve", 0xF2}, {"oline", 0x203E}, {"omega", 0x3C9}, {"omicron", 0x3BF}, {"oplus", 0x2295},
    {"or", 0x2228}, {"ordf", 0xAA}, {"ordm", 0xBA}, {"oslash", 0xF8}, {"otilde", 0xF5}, {"otimes", 0x2297},
    {"ouml", 0xF6}, {"para", 0xB6}, {"part", 0x2202}, {"permil", 0x2030}, {"perp", 0x22A5}, {"phi", 0x3C6},
    {"pi", 0x3C0}, {"piv", 0x3D6}, {"plusmn", 0xB1}, {"pound", 0xA3}, {"prime", 0x2032}, {"prod", 0x220F},
    {"prop", 0x221D}, {"psi", 0x3C8}, {"quot", 0x22}, {"rArr", 0x21D2}, {"radic", 0x221A}, {"rang", 0x232A},
    {"raquo", 0xBB}, {"rarr", 0x2192}, {"rceil", 0x2309}, {"rdquo", 0x201D}, {"real", 0x211C}, {"reg", 0xAE},
    {"rfloor", 0x230B}, {"rho", 0x3C1}, {"rlm", 0x200F}, {"rsaquo", 0x203A}, {"rsquo", 0x2019}, {"sbquo", 0x201A},
    {"scaron", 0x161}, {"sdot", 0x22C5}, {"sect", 0xA7}, {"shy", 0xAD}, {"sigma", 0x3C3}, {"sigmaf", 0x3C2},
    {"sim", 0x223C}, {"spades", 0x2660}, {"sub", 0x2282}, {"sube", 0x2286}, {"sum", 0x2211}, {"sup", 0x2283},
    {"sup1", 0xB9}, {"sup2", 0xB2}, {"sup3", 0xB3}, {"supe", 0x2287}, {"szlig", 0xDF}, {"tau", 0x3C4},
    {"there4", 0x2234}, {"theta", 0x3B8}, {"thetasym", 0x3D1}, {"thinsp", 0x2009}, {"thorn", 0xFE}, {"tilde", 0x2DC},
    {"times", 0xD7}, {"trade", 0x2122}, {"uArr", 0x21D1}, {"uacute", 0xFA}, {"uarr", 0x2191}, {"ucirc", 0xFB},
    {"ugrave", 0xF9}, {"uml", 0xA8}, {"upsih", 0x3D2}, {"upsilon", 0x3C5}, {"uuml", 0xFC}, {"weierp", 0x2118},
    {"xi", 0x3BE}, {"yacute", 0xFD}, {"yen", 0xA5}, {"yuml", 0xFF}, {"zeta", 0x3B6}, {"zwj", 0x200D},
    {"zwnj", 0x200C},
};
// Bounds how far reference_at looks for the ";", so it must grow if a longer name joins the table;
// otherwise that name would never match.
constexpr std::size_t kLongestName = 8;  // "thetasym"

// Numeric references to the C1 controls name the characters Windows-1252 has there, as browsers
// read them.
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021, 0x2C6,  0x2030, 0x160,
                              0x2039, 0x152,  0x8D,   0x17D,  0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                              0x2013, 0x2014, 0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};

// Setting bit 0x20 turns "A" to "F" into "a" to "f", so one range test covers both cases.
bool is_digit_of(char c, int base) {
    if (c >= '0' && c <= '9') return true;
    const char l = static_cast<char>(c | 0x20);
    return base == 16 && l >= 'a' && l <= 'f';
}

// The character a numeric reference names: the replacement character for none, a surrogate or a
// number past Unicode's end.
char32_t numeric_char(std::string_view digits, int base) {
    // Leading zeros go first so that they don't count toward the length limit: "0000000065" is
    // still 65. With nothing but zeros the view becomes empty, v stays 0 and the result is the
    // replacement character.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    // Eight hex digits reach at most 0xFFFFFFFF, which just fits v. A ninth could wrap around to a
    // valid-looking character.
    if (digits.size() > 8) return 0xFFFD;
    std::uint32_t v = 0;
    for (char c : digits) {
        const char l = static_cast<char>(c | 0x20);
        // Relies on the caller having passed only digits of this base. Digits sort below letters
        // in ASCII, so the test against '9' tells them apart: "4F" gives 4, then 4 * 16 + 15 = 79.
        v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(c <= '9' ? c - '0' : l - 'a' + 10);
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
    // "&#146;" is 0x92, so entry 0x12 gives 0x2019, the right single quotation mark.
    if (v >= 0x80 && v <= 0x9F) return kC1[v - 0x80];
    return v;
}

// The reference at the start of `s` (just after its "&"): the character and the bytes it takes up
// to its ";", or none when there is no reference there.
std::optional<std::pair<char32_t, std::size_t>> reference_at(std::string_view s) {
    // Numeric form: for "#65;" the digits run from 1 to 3, and the result is "A" with 4 bytes
    // taken, the ";" included.
    if (s.starts_with('#')) {
        const bool hex = s.size() > 1 && (s[1] == 'x' || s[1] == 'X');
        const int base = hex ? 16 : 10;
        std::size_t at = hex ? 2 : 1;
        const std::size_t first = at;
        while (at < s.size() && is_digit_of(s[at], base)) ++at;
        // At least one digit and a closing ";" are required, so "&#;" and "&#65 " stay as written.
        if (at == first || at >= s.size() || s[at] != ';') return std::nullopt;
        return std::pair{numeric_char(s.substr(first, at - first), base), at + 1};
    }
    // The extra byte leaves room for the ";" after a name of full length. The cut also keeps a
    // text full of bare "&" from being searched to its end for each one.
    const std::size_t semi = s.substr(0, kLongestName + 1).find(';');
    if (semi == std::string_view::npos || semi == 0) return std::nullopt;
    const std::string_view name = s.substr(0, semi);
    const auto it = std::lower_bound(std::begin(kNamed), std::end(kNamed), name,
                                     [](const Named& n, std::string_view v) { return n.name < v; });
    // lower_bound only finds the first name not less than the one sought: "foo" lands on "forall",
    // so equality has to be checked.
    if (it == std::end(kNamed) || it->name != name) return std::nullopt;
    return std::pair{it->c, semi + 1};
}

// Each reference replaced by its character, in one pass: what a reference yields is never read as
// the start of another ("&amp;lt;" is "&lt;", as a browser shows it).
std::string decode_references(std::string_view s) {
    std::string out;
    // Enough for the whole result: the shortest reference, such as "&lt;", takes four bytes with
    // its "&", and no UTF-8 character needs more.
    out.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t amp; (amp = s.find('&', at)) != std::string_view::npos;) {
        out.append(s.substr(at, amp - at));
        const auto ref = reference_at(s.substr(amp + 1));
        if (!ref) {
            // Not a reference, so the "&" is kept as text. The search resumes right after it,
            // which lets "&&lt;" still give "&<".
            out.push_back('&');
            at = amp + 1;
            continue;
        }
        tdlib::text::append_utf8(out, ref->first);
        // The 1 is for the "&", which reference_at neither sees nor counts. In "&lt;x" the count
        // is 3, so copying resumes at 4, on the "x".
        at = amp + 1 + ref->second;
    }
    out.append(s.substr(at));
    return out;
}

}  // namespace

// "<p>1 &lt; 2&nbsp;</p>" becomes "1 &lt; 2&nbsp;", then "1 < 2 " and finally "1 < 2".
std::string html_to_text(std::string_view html) {
    // "<" and ">" are single bytes that never occur inside a multi-byte sequence, so a byte walk
    // is the character walk.
    std::string s;
    s.reserve(html.size());
    // A flag and not a depth: a second "<" inside a tag changes nothing, and the first ">" ends
    // it.
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) s.push_back(c);
    }
    s = decode_references(s);

    std::string out;
    out.reserve(s.size());
    // The pieces are views into s, so s must not change during this loop.
    for (std::string_view piece : tdlib::text::split_whitespace(s)) {
        // The space goes in front of later pieces only, so the result has none at either end.
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

// The extension comes without its dot: "a.tar.gz" gives "a.tar" and "gz". A name whose only dot is
// its first character, such as ".profile", is all stem. Both views point into the caller's buffer
// and last no longer than it does.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace td_infra::search::text_extractor
