/*
 * Decodes, checks, trims, cuts and encodes UTF-8 held as plain bytes. Functions that need whole
 * characters go through decode_at, which gives either a code point or the length of an ill-formed
 * piece, so a caller can move on by that length in both cases. They differ on failure: validation
 * stops there, lossy decoding puts in U+FFFD and goes on, trimming keeps the bad bytes. Counting
 * and cutting look only at continuation bytes and so rely on valid input. Returned views point
 * into the caller's bytes, which must outlive them.
 */
#include "tdlib/text/utf8.hpp"

#include "tdlib/text/utf8_sequence.hpp"

#include <fmt/format.h>

namespace tdlib::text {
namespace {

// The code point counts only when ok is set, while len is at least 1 in every result of decode_at,
// so loops that add it always advance.
struct Step {
    char32_t c = 0;
    std::size_t len = 0;  // bytes used: the sequence, or the maximal ill-formed subpart
    bool ok = false;
    bool truncated = false;  // ran out of input inside a sequence that was valid so far
};

// Decodes one sequence at `i` following the well-formed byte sequences of the Unicode standard
// (table 3-7). On failure `len` is the maximal subpart, which is what a lossy decoder replaces.
Step decode_at(std::string_view s, std::size_t i) {
    // Position i must lie inside s, since the first byte is read unchecked.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = b(i);
    if (b0 < 0x80) return {b0, 1, true, false};
    std::size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only spell values below 0x80 in two bytes, so they are not lead bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        // Smaller second bytes would spell values below 0x800, which fit in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        // ED A0 80 would be U+D800, so this bound keeps surrogates out.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {0, k, false, true};
        const unsigned char bk = b(i + k);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, so decoding resumes on it: E2 82 78 fails with length
        // 2 and then yields 'x'.
        if (bk < min || bk > max) return {0, k, false, false};
        // For E4 B8 AD, c goes from 0x4 to 0x138 to 0x4E2D.
        c = (c << 6) | (bk & 0x3F);
    }
    return {c, k, true, false};
}

}  // namespace

std::string Utf8Error::to_string() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::expected<std::string_view, Utf8Error> validate_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Step st = decode_at(bytes, i);
        if (!st.ok) {
            Utf8Error e{i, std::nullopt};
            // Without error_len the input merely ended early and more bytes could complete it:
            // "ab" then E2 82 gives valid_up_to 2 and no length, while "ab" then FF gives length
            // 1.
            if (!st.truncated) e.error_len = st.len;
            return std::unexpected(e);
        }
        i += st.len;
    }
    return bytes;
}

bool is_valid_utf8(std::string_view bytes) { return validate_utf8(bytes).has_value(); }

// Position at must lie inside bytes; 0 means no well-formed sequence starts there.
std::size_t utf8_sequence_len(std::string_view bytes, std::size_t at) {
    const Step st = decode_at(bytes, at);
    return st.ok ? st.len : 0;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        Step st = decode_at(bytes, i);
        if (st.ok) {
            out.append(bytes.substr(i, st.len));
        } else {
            // A cut-off F0 9F 98 becomes one U+FFFD, but C0 AF becomes two, as each byte fails
            // alone.
            out.append("\xEF\xBF\xBD");
        }
        i += st.len;
    }
    return out;
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t count_chars(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8) n += is_continuation(c) ? 0 : 1;
    return n;
}

std::string_view take_chars(std::string_view utf8, std::size_t max_chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (is_continuation(utf8[i])) continue;
        // Cutting at the lead byte of the next character keeps the last one whole: "aé中" with 2
        // gives i = 3.
        if (seen == max_chars) return utf8.substr(0, i);
        ++seen;
    }
    return utf8;
}

void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Start of the character that ends at `end` (exclusive) in a valid UTF-8 text.
std::size_t char_start_before(std::string_view s, std::size_t end) {
    // Needs end above 0, or the subtraction wraps.
    std::size_t i = end - 1;
    while (i > 0 && is_continuation(s[i])) --i;
    return i;
}

}  // namespace

bool contains_whitespace(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        Step st = decode_at(utf8, i);
        if (st.ok && is_whitespace(st.c)) return true;
        i += st.len;
    }
    return false;
}

std::string_view trim_start(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        Step st = decode_at(utf8, i);
        if (!st.ok || !is_whitespace(st.c)) break;
        i += st.len;
    }
    return utf8.substr(i);
}

std::string_view trim_end(std::string_view utf8) {
    std::size_t end = utf8.size();
    while (end > 0) {
        std::size_t start = char_start_before(utf8, end);
        Step st = decode_at(utf8, start);
        // The length check stops at a space followed by a stray continuation byte, which would
        // otherwise be dropped with it.
        if (!st.ok || st.len != end - start || !is_whitespace(st.c)) break;
        end = start;
    }
    return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

// Bytes from 0x80 up pass unchanged, so multi-byte characters stay intact and É does not match é.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && eq_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

}  // namespace tdlib::text

namespace tdlib::text {

CharAt char_at(std::string_view utf8, std::size_t at) {
    const Step st = decode_at(utf8, at);
    // An ill-formed piece reports U+FFFD with the bytes it really covers, not the three that
    // U+FFFD takes when encoded.
    return {st.ok ? st.c : char32_t{0xFFFD}, at, st.len};
}

void Utf8Chars::iterator::load(std::size_t at) {
    if (at >= text_.size()) {
        cur_ = {0, text_.size(), 0};
        return;
    }
    cur_ = char_at(text_, at);
}

}  // namespace tdlib::text
