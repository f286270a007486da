/*
 * Writes and reads a compact binary form: integers as varints with 7 bits to a byte, signed ones
 * zigzagged first, strings with their length in front. Writer appends to one buffer, while Reader
 * moves a position over a view it doesn't own and returns an error instead of reading past the
 * end. Nothing in the bytes names a type, so reads must follow the order of the writes.
 */
#include "td_infra/network/compact.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tdlib/text/utf8.hpp"

namespace td_infra::network::compact {

// `value` is the bit width for an overflow, and the tag or index that was read for the option and
// variant kinds.
std::string DecodeError::to_string() const {
    switch (kind) {
        case Kind::UnexpectedEnd: return "unexpected end of buffer";
        case Kind::VarintOverflow: return fmt::format("varint overflows a {}-bit integer", value);
        case Kind::InvalidUtf8: return fmt::format("invalid UTF-8 in text: {}", detail);
        case Kind::InvalidOptionTag: return fmt::format("invalid option tag {}", value);
        case Kind::InvalidVariant: return fmt::format("invalid variant index {} of {}", value, detail);
        case Kind::InvalidUrl: return fmt::format("invalid relay URL: {}", detail);
        case Kind::InvalidEndpointId: return "endpoint id is not a valid Ed25519 public key";
    }
    return "decode error";
}

// Lowest 7 bits first, with the top bit set on each byte but the last. 300 becomes AC 02, and 0 is
// a single 00.
void Writer::varint(std::uint64_t v) {
    while (v >= 0x80) {
        out_.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
}

// Zigzag keeps small negative numbers short: -1 is written as 1, and 1 as 2.
void Writer::i64(std::int64_t v) { varint(zigzag_encode(v)); }

void Writer::byte_string(ByteView bytes) {
    varint(bytes.size());
    raw(bytes);
}

// The text should be UTF-8, since Reader::text refuses anything else.
void Writer::text(std::string_view s) {
    byte_string({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

namespace {
DecodeError end_of_input() { return {DecodeError::Kind::UnexpectedEnd}; }
}  // namespace

Result<std::uint64_t> Reader::varint(unsigned width_bits) {
    const std::size_t limit = max_varint_bytes(width_bits);
    // Bits the last byte at the limit may carry: 2 of 16, 4 of 32, 1 of 64.
    const unsigned last_bits = width_bits - 7 * static_cast<unsigned>(limit - 1);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (pos_ >= in_.size()) return std::unexpected(end_of_input());
        const std::uint8_t b = in_[pos_++];
        // The last permitted byte may neither continue nor carry bits beyond the width. For 16
        // bits, FF FF 03 is 65535, while FF FF 04 is an overflow.
        if (i + 1 == limit && (b & 0x80 || (b >> last_bits) != 0))
            return std::unexpected(DecodeError{DecodeError::Kind::VarintOverflow, width_bits});
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return std::unexpected(DecodeError{DecodeError::Kind::VarintOverflow, width_bits});
}

Result<std::uint8_t> Reader::u8() {
    if (pos_ >= in_.size()) return std::unexpected(end_of_input());
    return in_[pos_++];
}

Result<std::uint16_t> Reader::u16() {
    auto v = varint(16);
    if (!v) return std::unexpected(std::move(v.error()));
    // Loses nothing, as varint(16) has refused larger values.
    return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t> Reader::u32() {
    auto v = varint(32);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> Reader::u64() { return varint(64); }

Result<std::int64_t> Reader::i64() {
    auto v = varint(64);
    if (!v) return std::unexpected(std::move(v.error()));
    return zigzag_decode(*v);
}

Result<std::uint64_t> Reader::length() { return varint(64); }

Result<std::uint32_t> Reader::variant(std::uint32_t variant_count, std::string_view enum_name) {
    auto index = u32();
    if (!index) return index;
    // Valid indexes run from 0 to variant_count - 1; the name serves only the error text.
    if (*index >= variant_count)
        return std::unexpected(DecodeError{DecodeError::Kind::InvalidVariant, *index, std::string(enum_name)});
    return index;
}

Result<bool> Reader::option_tag() {
    auto tag = u8();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag > 1) return std::unexpected(DecodeError{DecodeError::Kind::InvalidOptionTag, *tag});
    return *tag == 1;
}

Result<ByteView> Reader::raw(std::size_t n) {
    // Compared with what is left instead of adding to pos_, which could wrap around for a huge n.
    // The view returned points into the input and lives only as long as it does.
    if (n > remaining()) return std::unexpected(end_of_input());
    ByteView out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
}

Result<Bytes> Reader::byte_string() {
    auto n = length();
    if (!n) return std::unexpected(std::move(n.error()));
    // Checked against what is left before the copy, so a declared length never allocates
    // more than the input holds.
    if (*n > remaining()) return std::unexpected(end_of_input());
    // Can't fail after the check above, so the result is used untested.
    auto bytes = raw(static_cast<std::size_t>(*n));
    return Bytes(bytes->begin(), bytes->end());
}

Result<std::string> Reader::text() {
    auto n = length();
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > remaining()) return std::unexpected(end_of_input());
    auto bytes = raw(static_cast<std::size_t>(*n));
    std::string_view s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Validated on the view, before the string is copied.
    if (auto valid = tdlib::text::validate_utf8(s); !valid)
        return std::unexpected(DecodeError{DecodeError::Kind::InvalidUtf8, 0, valid.error().to_string()});
    return std::string(s);
}

// Limits a declared count to what the input could hold: a count of 1000000 with 40 bytes left and
// 4 bytes per element gives 10. A minimum of 0 counts as 1, which avoids dividing by zero.
std::size_t Reader::reserve_hint(std::uint64_t count, std::size_t min_element_bytes) const {
    const std::uint64_t fits = remaining() / std::max<std::size_t>(min_element_bytes, 1);
    return static_cast<std::size_t>(std::min(count, fits));
}

}  // namespace td_infra::network::compact
