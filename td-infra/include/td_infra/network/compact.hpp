#pragma once
// The compact binary encoding of every structured record exchanged with peers or kept about them.
// It is not self-describing: a record is its fields in declaration order, and both sides agree on
// the shape. Integers wider than a byte, lengths and counts are LEB128 varints (zigzag for the
// signed 64-bit width); texts and byte strings carry a varint length; options a 0/1 tag;
// enumerations their variant index as a 32-bit varint.
//
// A decode reads one record from the start of its input and ignores what follows it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace td_infra::network::compact {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct DecodeError {
    enum class Kind {
        UnexpectedEnd,     // the input ends before the record does
        VarintOverflow,    // no end within the width's byte limit, or bits beyond the width
        InvalidUtf8,       // a text that is not UTF-8
        InvalidOptionTag,  // an option tag other than 0 or 1
        InvalidVariant,    // an enumeration index naming no variant
        InvalidUrl,        // a relay URL that does not parse
        InvalidEndpointId, // 32 bytes that are not an Ed25519 public key
    };
    Kind kind = Kind::UnexpectedEnd;
    // What the text names: the varint's width in bits, the bad tag or index, the enumeration's
    // name, the URL parser's complaint.
    std::uint64_t value = 0;
    std::string detail;

    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Result = std::expected<T, DecodeError>;

// Appends to a growing buffer. Writing cannot fail.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { varint(v); }
    void u32(std::uint32_t v) { varint(v); }
    void u64(std::uint64_t v) { varint(v); }
    void i64(std::int64_t v);
    void length(std::size_t n) { varint(n); }
    // The variant index of an enumeration value; its fields follow.
    void variant(std::uint32_t index) { varint(index); }
    void option_tag(bool present) { out_.push_back(present ? 1 : 0); }
    // A fixed-size array: the bytes alone.
    void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    // A variable byte string or a text: length, then the bytes.
    void byte_string(ByteView bytes);
    void text(std::string_view s);

    const Bytes& bytes() const& { return out_; }
    Bytes take() && { return std::move(out_); }

private:
    void varint(std::uint64_t v);
    Bytes out_;
};

// Reads from the front of a borrowed input. After a failure the reader's position is unspecified;
// callers stop at the first error.
class Reader {
public:
    explicit Reader(ByteView input) : in_(input) {}

    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::int64_t> i64();
    // A length or a count (a 64-bit varint).
    Result<std::uint64_t> length();
    // The index of a variant of `enum_name`, which has `variant_count` variants.
    Result<std::uint32_t> variant(std::uint32_t variant_count, std::string_view enum_name);
    Result<bool> option_tag();
    // `n` raw bytes, borrowed from the input.
    Result<ByteView> raw(std::size_t n);
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> array() {
        auto r = raw(N);
        if (!r) return std::unexpected(std::move(r.error()));
        std::array<std::uint8_t, N> out;
        std::copy(r->begin(), r->end(), out.begin());
        return out;
    }
    // A declared length beyond what is left fails before anything is allocated.
    Result<Bytes> byte_string();
    Result<std::string> text();

    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }
    // Room worth reserving for `count` elements of at least `min_element_bytes` each: never more
    // than what is left could hold.
    std::size_t reserve_hint(std::uint64_t count, std::size_t min_element_bytes = 1) const;

private:
    Result<std::uint64_t> varint(unsigned width_bits);
    ByteView in_;
    std::size_t pos_ = 0;
};

// Varint limits by width: at most 3, 5 and 10 bytes for 16, 32 and 64 bits.
constexpr std::size_t max_varint_bytes(unsigned width_bits) { return (width_bits + 6) / 7; }

constexpr std::uint64_t zigzag_encode(std::int64_t n) {
    return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t u) {
    return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

}  // namespace td_infra::network::compact
