#pragma once
// Byte-to-text encodings: hexadecimal, RFC 4648 Base32 and Base64 (standard and URL alphabets).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdlib::text {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct HexError {
    enum class Kind { InvalidCharacter, OddLength };
    Kind kind = Kind::OddLength;
    unsigned char byte = 0;   // the offending byte (InvalidCharacter)
    std::size_t position = 0; // its 0-based position (InvalidCharacter)

    // "Invalid character 'z' at position 0" or "Odd number of digits".
    std::string to_string() const;
    bool operator==(const HexError&) const = default;
};

// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c) noexcept;

// Lowercase hexadecimal.
std::string hex_encode(ByteView data);
inline std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }
// Accepts upper- and lowercase digits. An odd length is reported before any bad character.
std::expected<Bytes, HexError> hex_decode(std::string_view text);

struct DecodeError {
    enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind = Kind::InvalidLength;
    unsigned char byte = 0;
    std::size_t position = 0;

    std::string to_string() const;
    bool operator==(const DecodeError&) const = default;
};

// Base32, RFC 4648 alphabet "A".."Z" "2".."7", no padding. The decoder takes the canonical form
// only: upper case, no padding, unused trailing bits zero.
std::string base32_encode(ByteView data);
std::expected<Bytes, DecodeError> base32_decode(std::string_view text);

// Base64 with the standard alphabet ("+", "/"), with "=" padding; the decoder requires it.
std::string base64_encode(ByteView data);
inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }
std::expected<Bytes, DecodeError> base64_decode(std::string_view text);

// Base64 with the standard alphabet without padding; the decoder refuses padding.
std::string base64_encode_unpadded(ByteView data);
std::expected<Bytes, DecodeError> base64_decode_unpadded(std::string_view text);

// Base64url ("-", "_") without padding; the decoder refuses padding.
std::string base64url_encode(ByteView data);
inline std::string base64url_encode(std::string_view data) { return base64url_encode(as_bytes(data)); }
std::expected<Bytes, DecodeError> base64url_decode(std::string_view text);

}  // namespace tdlib::text
