#include "internal.hpp"

namespace tdlib::url::detail {

bool in_set(EncodeSet set, unsigned char c) noexcept {
    if (c < 0x20 || c > 0x7e) return true;  // C0 controls and everything from DEL on
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return in_set(EncodeSet::Query, c) || c == '\'';
        case EncodeSet::Path: return in_set(EncodeSet::Query, c) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(EncodeSet::Path, c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
        case EncodeSet::FilePathSegment:
            // The path set, plus what would otherwise change meaning when parsed back: "%" starts an
            // escape, "\" separates segments, "|" can turn a first segment into a drive letter.
            return in_set(EncodeSet::Path, c) || c == '%' || c == '\\' || c == '|';
    }
    return true;
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : input) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(set, c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        } else {
            out.push_back(ch);
        }
    }
}

}  // namespace tdlib::url::detail

namespace tdlib::url {

namespace {

// Nothing when `exact` and a "%" starts no escape; otherwise such a "%" stays as it is.
std::optional<std::string> decode(std::string_view input, bool exact) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%') {
            const int hi = i + 2 < input.size() ? tdlib::text::hex_digit_value(input[i + 1]) : -1;
            const int lo = hi >= 0 ? tdlib::text::hex_digit_value(input[i + 2]) : -1;
            if (lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
            if (exact) return std::nullopt;
        }
        out.push_back(input[i]);
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view input) { return *decode(input, false); }

std::optional<std::string> percent_decode_exact(std::string_view input) { return decode(input, true); }

}  // namespace tdlib::url
