/*
 * Turns the host text of a URL into its serialised form, or a parse error. Bracketed text is read
 * as IPv6 for both kinds of URL. A special host is otherwise percent-decoded, mapped to an ASCII
 * domain, checked for forbidden characters, and read as IPv4 if its last label looks like a
 * number. An opaque host is only checked and percent-encoded. Addresses pass through a numeric
 * form, so different spellings of one address give the same text.
 */
#include <unicode/uidna.h>

#include <array>
#include <optional>
#include <vector>

#include "internal.hpp"
#include "tdlib/text/utf8.hpp"

namespace tdlib::url::detail {

namespace {

std::unexpected<ParseError> fail(ParseError::Kind k) { return std::unexpected(ParseError{k}); }

bool is_forbidden_host_code_point(unsigned char c) noexcept {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Stricter than the host set: a "%" still present after decoding, the remaining control characters
// and DEL are refused in domains but allowed in opaque hosts.
bool is_forbidden_domain_code_point(unsigned char c) noexcept {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// --- IPv6 ---------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // Pieces start at zero, so the ones covered by "::" need no writing.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    // Index of the piece just after the "::" mark, which itself counts as one piece. Empty while
    // no "::" has been seen.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Returns an int so that -1 for the end of input differs from every byte value, 0xff included.
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

    // A leading ":" is valid only as the first half of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // Guards the writes to address below: with eight pieces filled, any further text is an
        // error.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would make the number of omitted zero pieces ambiguous.
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads at most four digits, so value fits 16 bits. A fifth digit is left in place and
        // rejected below as an unexpected character.
        while (length < 4 && at(p) != -1 && tdlib::text::hex_digit_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(tdlib::text::hex_digit_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex were the first decimal number of an embedded IPv4
            // address, so step back and read them again.
            p -= length;
            // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                // A dot must be followed by a digit, which also guarantees that ipv4_piece is set
                // when it is used below.
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // A number that starts with zero may have no more digits: "0" passes, "01"
                        // fails.
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // Checked after each digit, so the number cannot grow large enough to
                    // overflow.
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The inner loop ran to the end of the input, so nothing can follow the IPv4 tail.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ":" at the end, as in "1:", promises a piece that never comes.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end of the address, last one first. For "::1",
    // compress is 1 and piece is 2, so one swap exchanges address[1] with address[7] and leaves
    // the 1 in the last place.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces must be written out.
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> best_start;
    // Starting at 1 keeps a lone zero piece from being compressed.
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        // Strictly greater, so that the earlier of two equally long runs wins.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run. The first nonzero piece clears the flag, and later
        // zeros are printed.
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best_start && *best_start == i) {
            // After an earlier piece its own ":" is already in place, so one more completes the
            // "::". The pieces 1, six zeros and 2 give "1:" + ":" + "2". At index 0 both colons
            // are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        // Runs at least once, so a zero piece prints as "0" and others get no leading zeros.
        do {
            piece.insert(piece.begin(), kHex[v & 0xf]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// --- IPv4 ---------------------------------------------------------------------------------------

// A part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"); values saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    // A bare "0x" has no digits left after the prefix and counts as zero. A lone "0" is too short
    // for either prefix and is read as decimal.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : in) {
        int d = tdlib::text::hex_digit_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        // Stops growing from 2^40 on, which prevents 64-bit overflow yet stays above every limit
        // parse_ipv4 tests. The remaining digits are still checked against the radix.
        if (value < (std::uint64_t{1} << 40)) value = value * radix + static_cast<unsigned>(d);
    }
    return value;
}

// The result has at least one part, even for empty input, so callers may use back() unchecked. A
// trailing dot gives an empty last part. The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // Digits alone are enough, even where the number is malformed: "09" is not valid octal, but
    // the host is then refused as a bad IPv4 address instead of passing as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, the last of which fills all the remaining bytes. "127.1" has n = 2,
// so the last number may reach 2^24 - 1, and the sum 1 + (127 << 24) is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // All numbers but the last stand for a single byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::size_t n = numbers.size();
    // With n from 1 to 4 the shift lies between 32 and 8 bits, so it is defined and the sum below
    // fits 32 bits.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
           "." + std::to_string(a & 0xff);
}

// --- IDNA ---------------------------------------------------------------------------------------

const UIDNA* uts46() {
    // Opened once, on first use, and shared by later calls. A failed open is remembered as null,
    // which domain_to_ascii reports as a failure.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Nontransitional processing keeps characters such as "ß" and encodes them, where
        // transitional processing would turn "ß" into "ss".
        const UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return idna;
}

// Looks for "xn--" in either case at the start of a label. Such labels are ASCII but hold Punycode
// that needs validation.
bool has_xn_label(std::string_view s) {
    for (auto label : split_dots(s)) {
        if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
            label[2] == '-' && label[3] == '-') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Plain ASCII needs no ICU, only lower case. Forbidden characters pass here and are caught by
    // parse_special_host.
    if (ascii && !has_xn_label(domain)) return text::to_ascii_lower(domain);

    const UIDNA* idna = uts46();
    // ICU takes the length as a signed 32-bit number, so longer input must stop before the cast.
    if (idna == nullptr || domain.size() > 0x7fffffff) return std::nullopt;
    // A generous first guess at the size. If it is too small, ICU reports the length it needs and
    // the second attempt uses that.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(len) + 1);
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        // Hyphen placement and DNS length limits are not checked by browsers.
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // ICU reports faults in the name through info.errors while status still signals success,
        // so both have to be checked.
        if ((info.errors & ~kIgnored) != 0) return std::nullopt;
        // Cuts the buffer down to the bytes written, since it was filled with NULs beyond them.
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, ParseError> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(ParseError::Kind::InvalidIpv6Address);
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return fail(ParseError::Kind::InvalidIpv6Address);
        return serialize_ipv6(*a);
    }
    // Decoding comes before the domain checks, so "%65xample" equals "example" and an escaped
    // delimiter cannot slip past them.
    std::string decoded = percent_decode(input);
    // Bytes that are not UTF-8 would decode to U+FFFD, which no domain may hold.
    if (!text::is_valid_utf8(decoded)) return fail(ParseError::Kind::InvalidInternationalDomainName);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return fail(ParseError::Kind::InvalidInternationalDomainName);
    if (ascii->empty()) return fail(ParseError::Kind::InvalidInternationalDomainName);
    // Runs on the mapped result, so it also sees characters that came from an escape: "a%2Fb"
    // becomes "a/b" and is refused.
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return fail(ParseError::Kind::InvalidDomainCharacter);
        }
    }
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return fail(ParseError::Kind::InvalidIpv4Address);
        return serialize_ipv4(*v4);
    }
    return *ascii;
}

// No decoding, lower-casing or IPv4 reading takes place here. An empty input gives an empty host;
// parse_authority handles that case before calling.
std::expected<std::string, ParseError> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(ParseError::Kind::InvalidIpv6Address);
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return fail(ParseError::Kind::InvalidIpv6Address);
        return serialize_ipv6(*a);
    }
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            return fail(ParseError::Kind::InvalidDomainCharacter);
        }
    }
    // This set leaves "%" alone, so existing escapes are not encoded twice, while bytes outside
    // printable ASCII are escaped.
    return percent_encode(input, EncodeSet::C0Control);
}

}  // namespace tdlib::url::detail
