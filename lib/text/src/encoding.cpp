/*
 * Turns bytes into hexadecimal, Base32 and Base64 text and back. Base32 and Base64 encoders run
 * through pack and their decoders through unpack, which use the same bit accumulator and vary by
 * alphabet and bits per symbol. The decoders deal with "=" before they call unpack, so unpack only
 * meets symbols and foreign bytes. A failure comes back as a kind plus, where one applies, the
 * offset and the offending byte; it becomes readable text only in to_string.
 */
#include "tdlib/text/encoding.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "tdlib/text/utf8.hpp"

namespace tdlib::text {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A byte shown as a quoted character literal: the byte read as the code point of the same value,
// with quotes, backslashes and control characters escaped.
std::string quoted_char(unsigned char b) {
    switch (b) {
        case 0: return "'\\0'";
        case '\t': return "'\\t'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        default: break;
    }
    if (b < 0x20 || (b >= 0x7F && b <= 0x9F) || b == 0xAD) return fmt::format("'\\u{{{:x}}}'", b);
    // A byte from 0xA0 up turns into two UTF-8 bytes here (0xE9 shows as "é"), so the message
    // stays valid UTF-8.
    std::string out = "'";
    append_utf8(out, b);
    out += '\'';
    return out;
}

using Table = std::array<std::int8_t, 256>;

// Inverts an alphabet: the entry for a byte is its symbol value, or -1 when the alphabet lacks it.
// For kBase32, 'A' gives 0 and '2' gives 26, while lowercase letters stay at -1 and are therefore
// refused.
constexpr Table make_table(const char* alphabet, std::size_t n) {
    Table t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < n; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr Table kBase32Table = make_table(kBase32, 32);
constexpr Table kBase64Table = make_table(kBase64, 64);
constexpr Table kBase64UrlTable = make_table(kBase64Url, 64);

// With only a kind given, the text is empty, so position 0 is not below its size and byte keeps
// its default.
DecodeError error(DecodeError::Kind kind, std::string_view text = {}, std::size_t pos = 0) {
    DecodeError e;
    e.kind = kind;
    e.position = pos;
    if (pos < text.size()) e.byte = static_cast<unsigned char>(text[pos]);
    return e;
}

// Packs symbols of `bits` bits each (MSB first) into bytes. Leftover bits must be zero, and a
// symbol count that cannot come from whole bytes is refused.
std::expected<Bytes, DecodeError> unpack(std::string_view text, const Table& table, unsigned bits) {
    // For Base64, one symbol leaves 6 of 6 bits over and is refused, while two leave 4 and three
    // leave 2. For Base32, remainders of 1, 3 or 6 symbols are refused.
    const std::size_t total_bits = text.size() * bits;
    const std::size_t leftover = total_bits % 8;
    // A whole last symbol of padding bits means the length cannot come from an encoder.
    if (leftover >= bits) return std::unexpected(error(DecodeError::Kind::InvalidLength));
    Bytes out;
    out.reserve(total_bits / 8);
    std::uint32_t acc = 0;
    unsigned have = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::int8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::unexpected(error(DecodeError::Kind::InvalidByte, text, i));
        acc = (acc << bits) | static_cast<std::uint32_t>(v);
        have += bits;
        // One test is enough: at most 7 bits are carried over and a symbol adds at most 6, so 13
        // bits never hold two whole bytes.
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> have));
            // Drops the bits just written, so that after the loop acc holds nothing but the
            // leftover bits.
            acc &= (1u << have) - 1;
        }
    }
    // "Zg" decodes to 0x66 with four zero bits over; "Zh" would give the same byte but leaves 0001
    // and is refused, so no two texts decode to the same bytes. Empty text leaves acc at 0 and
    // never reaches the size minus one.
    if (acc != 0) return std::unexpected(error(DecodeError::Kind::InvalidLastSymbol, text, text.size() - 1));
    return out;
}

std::string pack(ByteView data, const char* alphabet, unsigned bits) {
    std::string out;
    // The symbol count rounded up: one byte in Base32 needs (8 + 4) / 5 = 2 symbols.
    out.reserve((data.size() * 8 + bits - 1) / bits);
    std::uint32_t acc = 0;
    unsigned have = 0;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::uint8_t b : data) {
        acc = (acc << 8) | b;
        have += 8;
        // A loop, since with 5-bit symbols 4 carried bits plus a new byte make 12 bits, enough for
        // two symbols.
        while (have >= bits) {
            have -= bits;
            out.push_back(alphabet[(acc >> have) & mask]);
        }
        acc &= (1u << have) - 1;
    }
    // The last short group is filled with zero bits on the right, which unpack insists on. For
    // 0x66 in Base64, the remaining bits 10 become 100000, the symbol 'g'.
    if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & mask]);
    return out;
}

std::expected<Bytes, DecodeError> unpack_unpadded(std::string_view text, const Table& table) {
    // Padding is not part of these forms; name it as what it is.
    if (auto pos = text.find('='); pos != std::string_view::npos) {
        // unpack would refuse "=" too, but as InvalidByte or InvalidLength depending on the text
        // size.
        return std::unexpected(error(DecodeError::Kind::InvalidPadding, text, pos));
    }
    return unpack(text, table, 6);
}

}  // namespace

std::string HexError::to_string() const {
    if (kind == Kind::OddLength) return "Odd number of digits";
    return fmt::format("Invalid character {} at position {}", quoted_char(byte), position);
}

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_encode(ByteView data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(kHexLower[b >> 4]);
        out.push_back(kHexLower[b & 0x0F]);
    }
    return out;
}

std::expected<Bytes, HexError> hex_decode(std::string_view text) {
    // Length is checked before content, so "zzz" reports an odd length and not a bad character.
    if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v[2];
        for (std::size_t k = 0; k < 2; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            v[k] = hex_digit_value(static_cast<char>(c));
            if (v[k] < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, c, i + k});
        }
        // The first digit is the high half: "4f" gives 4 << 4 | 15 = 0x4F.
        out.push_back(static_cast<std::uint8_t>(v[0] << 4 | v[1]));
    }
    return out;
}

std::string DecodeError::to_string() const {
    switch (kind) {
        case Kind::InvalidByte:
            return fmt::format("invalid symbol {} at offset {}", quoted_char(byte), position);
        case Kind::InvalidLength:
            return "invalid input length";
        case Kind::InvalidLastSymbol:
            return fmt::format("invalid last symbol {} at offset {}", quoted_char(byte), position);
        case Kind::InvalidPadding:
            return "invalid padding";
    }
    return "invalid encoding";
}

// Writes no "=" padding, and base32_decode accepts none.
std::string base32_encode(ByteView data) { return pack(data, kBase32, 5); }

std::expected<Bytes, DecodeError> base32_decode(std::string_view text) {
    if (auto pos = text.find('='); pos != std::string_view::npos) {
        return std::unexpected(error(DecodeError::Kind::InvalidPadding, text, pos));
    }
    return unpack(text, kBase32Table, 5);
}

std::string base64_encode(ByteView data) {
    // One input byte gives two symbols and "==", two bytes give three symbols and "=", and whole
    // groups of three bytes get no padding.
    std::string out = pack(data, kBase64, 6);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

std::expected<Bytes, DecodeError> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(error(DecodeError::Kind::InvalidLength));
    // Strips at most two "=" from the end. "Zg==" leaves "Zg", while "Z===" leaves "Z=", whose
    // remaining "=" is reported as bad padding.
    std::size_t body = text.size();
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
    // Padding only fills up the last group, with at most two "=".
    auto pos = text.substr(0, body).find('=');
    if (pos != std::string_view::npos) return std::unexpected(error(DecodeError::Kind::InvalidPadding, text, pos));
    // Only the tail was cut off, so offsets reported by unpack also hold for the full text.
    return unpack(text.substr(0, body), kBase64Table, 6);
}

std::string base64_encode_unpadded(ByteView data) { return pack(data, kBase64, 6); }

std::expected<Bytes, DecodeError> base64_decode_unpadded(std::string_view text) {
    return unpack_unpadded(text, kBase64Table);
}

std::string base64url_encode(ByteView data) { return pack(data, kBase64Url, 6); }

std::expected<Bytes, DecodeError> base64url_decode(std::string_view text) {
    return unpack_unpadded(text, kBase64UrlTable);
}

}  // namespace tdlib::text
