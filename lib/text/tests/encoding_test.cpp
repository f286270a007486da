/*
 * Pins down the hex, base32 and base64 codecs from three sides: known input and output pairs,
 * malformed input with the error each must give, and round trips over growing data. The base64
 * vectors run through the padded, unpadded and URL forms alike, so a difference between them shows
 * at once. Hex errors are compared by their full text, the others by kind.
 */
#include "tdlib/text/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tests_encoding_test {

using namespace tdlib::text;

namespace {

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

}  // namespace

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
    const Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_encode(ByteView(bytes)), "000fa5ff");
    EXPECT_EQ(hex_decode("000FA5ff").value(), bytes);
    EXPECT_EQ(hex_decode("").value(), Bytes{});
}

TEST(Hex, DecodeErrorsAndTheirTexts) {
    struct Case {
        std::string input;
        std::string message;
    };
    // Positions count bytes from 0 and name the first bad one. The NUL case passes its length,
    // since a C string would end there, and the last literal is split so that the hex escape does
    // not swallow the digit 0.
    const Case cases[] = {
        {"zz", "Invalid character 'z' at position 0"},
        {"0g", "Invalid character 'g' at position 1"},
        {"00 1", "Invalid character ' ' at position 2"},
        // Length is checked before the characters.
        {"z", "Odd number of digits"},
        {"abc", "Odd number of digits"},
        // Characters are shown as escaped literals.
        {"0'", "Invalid character '\\'' at position 1"},
        {"\\0", "Invalid character '\\\\' at position 0"},
        {"0\n", "Invalid character '\\n' at position 1"},
        {std::string("0\0", 2), "Invalid character '\\0' at position 1"},
        {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
        {"0\"", "Invalid character '\"' at position 1"},
        // A byte of a multi-byte character is shown as the code point of that byte's value.
        {"0\xc3\xa9" "0", "Invalid character '\xc3\x83' at position 1"},
    };
    for (const auto& c : cases) {
        auto r = hex_decode(c.input);
        // Must be fatal, because error() on a result that holds a value is undefined.
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().to_string(), c.message) << c.input;
    }
}

TEST(Base32, Rfc4648VectorsWithoutPadding) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    // One byte gives two symbols: "f" is 01100110, split into 01100 (M) and 110 filled up with
    // zeros to 11000 (Y).
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base32_encode(as_bytes(plain)), encoded);
        EXPECT_EQ(str(base32_decode(encoded).value()), plain);
    }
    // Five bytes give eight symbols, the first holding the top five bits of the first byte.
    EXPECT_EQ(base32_encode(ByteView(Bytes{0xff, 0, 0, 0, 0x01})), "74AAAAAB");
}

TEST(Base64, Rfc4648VectorsInEachForm) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, padded] : vectors) {
        // With no '=' find gives npos, and substr then takes the whole text.
        const std::string unpadded = padded.substr(0, padded.find('='));
        EXPECT_EQ(base64_encode(plain), padded);
        EXPECT_EQ(base64_encode_unpadded(as_bytes(plain)), unpadded);
        EXPECT_EQ(base64url_encode(plain), unpadded);
        EXPECT_EQ(str(base64_decode(padded).value()), plain);
        EXPECT_EQ(str(base64_decode_unpadded(unpadded).value()), plain);
        EXPECT_EQ(str(base64url_decode(unpadded).value()), plain);
    }
    // In groups of six bits these bytes are 62, 63, 62, 63, the two values where the alphabets
    // differ.
    const Bytes high{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(ByteView(high)), "+/+/");
    EXPECT_EQ(base64url_encode(ByteView(high)), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_").value(), high);
}

TEST(Decoders, RefuseMalformedInput) {
    using Decode = std::expected<Bytes, DecodeError> (*)(std::string_view);
    struct Case {
        const char* name;
        Decode decode;
        std::string input;
        DecodeError::Kind kind;
    };
    using K = DecodeError::Kind;
    // Spare bits are those left in the last symbol after the final whole byte. "MZ" holds 10 bits
    // for one byte, and Z is 11001, so the two left over are 01 instead of 00; in "Zh==" h is
    // 100001 and leaves 0001. Three base32 symbols hold 15 bits, but two already do for one byte,
    // so no data encodes to that length.
    const Case cases[] = {
        {"base32 lowercase", base32_decode, "my", K::InvalidByte},
        {"base32 padded", base32_decode, "MY======", K::InvalidPadding},
        {"base32 impossible length", base32_decode, "MZX", K::InvalidLength},
        {"base32 one symbol", base32_decode, "M", K::InvalidLength},
        {"base32 nonzero spare bits", base32_decode, "MZ", K::InvalidLastSymbol},
        {"base64 missing padding", base64_decode, "Zg", K::InvalidLength},
        {"base64 padding inside", base64_decode, "Zg==Zm8=", K::InvalidPadding},
        {"base64 three pads", base64_decode, "Z===", K::InvalidPadding},
        {"base64 url symbol", base64_decode, "-_8=", K::InvalidByte},
        {"base64 nonzero spare bits", base64_decode, "Zh==", K::InvalidLastSymbol},
        {"unpadded given padding", base64_decode_unpadded, "Zg==", K::InvalidPadding},
        {"unpadded one symbol", base64_decode_unpadded, "Zm9vY", K::InvalidLength},
        {"url standard symbol", base64url_decode, "+/8", K::InvalidByte},
        {"url padded", base64url_decode, "Zg==", K::InvalidPadding},
        {"url whitespace", base64url_decode, "Zm9v\nA", K::InvalidByte},
    };
    for (const auto& c : cases) {
        auto r = c.decode(c.input);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
    }
}

TEST(Decoders, RoundTripEveryLengthAndByte) {
    Bytes data;
    // Round i tests i bytes, so lengths 0 to 299 cover each remainder of the 3-byte and 5-byte
    // groups.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(hex_decode(hex_encode(ByteView(data))).value(), data);
        EXPECT_EQ(base32_decode(base32_encode(ByteView(data))).value(), data);
        EXPECT_EQ(base64_decode(base64_encode(ByteView(data))).value(), data);
        EXPECT_EQ(base64url_decode(base64url_encode(ByteView(data))).value(), data);
        // An odd multiplier visits all 256 byte values in any 256 consecutive steps.
        data.push_back(static_cast<std::uint8_t>(i * 167 + 13));
    }
}

}  // namespace tests_encoding_test
