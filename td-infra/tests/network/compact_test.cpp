/*
 * Pins the wire form of compact integers, strings, options and variants byte for byte, and the
 * errors that bad input must give. The round-trip tests build bytes through a Writer, compare them
 * with literal arrays, then read values back through a Reader, so a mistake mirrored in both
 * directions still shows. A Reader moves forward as it reads, which makes the order of reads match
 * the order of writes. The remaining tests feed hand-made bytes to a Reader and compare the error
 * or the reserve hint.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "td_infra/network/compact.hpp"

namespace network_compact_test {

using namespace td_infra::network::compact;
using Kind = DecodeError::Kind;

namespace {

Bytes written(auto&& write) {
    Writer w;
    // The callback only appends to the writer; the bytes are moved out afterwards, when the writer
    // is no longer needed.
    write(w);
    return std::move(w).take();
}

}  // namespace

TEST(CompactEncoding, IntegersRoundTripWithTheirExactBytes) {
    // Seven bits go in each byte, lowest group first, with the high bit set while more follow. 300
    // is 2 * 128 + 44, so it becomes 0x2C with the high bit set, 0xAC, and then 0x02.
    const struct {
        std::uint64_t value;
        Bytes bytes;
    } unsigned_cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {80, {0x50}},
        {443, {0xBB, 0x03}},
        {51234, {0xA2, 0x90, 0x03}},
        {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : unsigned_cases) {
        EXPECT_EQ(written([&](Writer& w) { w.u64(c.value); }), c.bytes) << c.value;
        Reader r(c.bytes);
        EXPECT_EQ(r.u64(), c.value);
        EXPECT_EQ(r.remaining(), 0u);
    }

    // Signed values are zigzag mapped before the varint step: 0, -1, 1, -2 become 0, 1, 2, 3,
    // which keeps small negative numbers short. The minimum maps to 2^64 - 1 and the maximum to
    // 2^64 - 2.
    const struct {
        std::int64_t value;
        Bytes bytes;
    } signed_cases[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-2, {0x03}},
        {std::numeric_limits<std::int64_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {std::numeric_limits<std::int64_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : signed_cases) {
        EXPECT_EQ(written([&](Writer& w) { w.i64(c.value); }), c.bytes) << c.value;
        Reader r(c.bytes);
        EXPECT_EQ(r.i64(), c.value);
    }

    // The widest values of the narrow widths fit their byte limits.
    const Bytes widest{0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    Reader r(widest);
    EXPECT_EQ(r.u16(), 0xFFFF);
    EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
}

TEST(CompactEncoding, VarintsBeyondTheirWidthAreRejected) {
    // Nine such bytes fill 63 bits, so a tenth may add just bit 63, and 0x01 is its largest value.
    const Bytes nine_ff(9, 0xFF);
    auto with = [](Bytes b, std::initializer_list<std::uint8_t> tail) {
        b.insert(b.end(), tail);
        return b;
    };
    const struct {
        unsigned width;
        Bytes bytes;
    } cases[] = {
        {64, with(nine_ff, {0x02})},        // tenth byte carries a bit past 64
        {64, with(nine_ff, {0x81, 0x00})},  // eleven bytes
        {32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}},
        {32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {16, {0xFF, 0xFF, 0x04}},
        {16, {0x80, 0x80, 0x80, 0x00}},
    };
    for (const auto& c : cases) {
        Reader r(c.bytes);
        const DecodeError err = c.width == 64 ? r.u64().error() : c.width == 32 ? r.u32().error() : r.u16().error();
        EXPECT_EQ(err, (DecodeError{Kind::VarintOverflow, c.width})) << c.width;
        EXPECT_EQ(err.to_string(), "varint overflows a " + std::to_string(c.width) + "-bit integer");
    }
    // A variant index that does not fit 32 bits fails as a varint, not as an unknown variant.
    const Bytes too_wide{0x80, 0x80, 0x80, 0x80, 0x10};
    Reader r(too_wide);
    // The bytes encode 2^32. The width check comes before the comparison with the variant count of
    // 3.
    EXPECT_EQ(r.variant(3, "E").error().kind, Kind::VarintOverflow);
}

TEST(CompactEncoding, StringsOptionsAndVariants) {
    const Bytes b = written([](Writer& w) {
        w.text("héllo");
        w.byte_string(Bytes{1, 2, 3});
        w.option_tag(false);
        w.option_tag(true);
        w.u8(0xFE);
        w.variant(2);
        w.raw(Bytes{9, 9});
    });
    // The text length counts bytes, not characters: é takes two, giving 6. The u8 0xFE is written
    // as it is, and raw adds no length, so the reader must know to take two bytes.
    EXPECT_EQ(b, (Bytes{6, 'h', 0xC3, 0xA9, 'l', 'l', 'o', 3, 1, 2, 3, 0, 1, 0xFE, 2, 9, 9}));
    Reader r(b);
    EXPECT_EQ(r.text(), "héllo");
    EXPECT_EQ(r.byte_string(), (Bytes{1, 2, 3}));
    EXPECT_EQ(r.option_tag(), false);
    EXPECT_EQ(r.option_tag(), true);
    EXPECT_EQ(r.u8(), 0xFE);
    EXPECT_EQ(r.variant(3, "E"), 2u);
    EXPECT_EQ((r.array<2>()), (std::array<std::uint8_t, 2>{9, 9}));
    // The reads above used up the buffer, so one more byte cannot be had.
    EXPECT_EQ(r.u8().error().to_string(), "unexpected end of buffer");
}

TEST(CompactEncoding, MalformedValuesFailWithTheirOwnError) {
    const struct {
        Bytes bytes;
        DecodeError (*read)(Reader&);
        std::string text;
    } cases[] = {
        {{2, 0xC3, 0x28}, [](Reader& r) { return r.text().error(); }, "invalid UTF-8 in text: invalid utf-8 sequence of 1 bytes from index 0"},
        {{2}, [](Reader& r) { return r.option_tag().error(); }, "invalid option tag 2"},
        {{3}, [](Reader& r) { return r.variant(3, "TransportAddr").error(); }, "invalid variant index 3 of TransportAddr"},
        // A declared length far beyond the input fails before anything is allocated.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1}, [](Reader& r) { return r.byte_string().error(); },
         "unexpected end of buffer"},
        {{5, 'a', 'b'}, [](Reader& r) { return r.text().error(); }, "unexpected end of buffer"},
    };
    for (const auto& c : cases) {
        Reader r(c.bytes);
        EXPECT_EQ(c.read(r).to_string(), c.text);
    }
}

TEST(CompactEncoding, ReserveHintNeverExceedsWhatTheInputCanHold) {
    const Bytes ten(10, 0);
    Reader r(ten);
    // The hint is the smaller of the declared count and the remaining bytes divided by the least
    // element size: 10 / 2 = 5. A size of 0 counts as 1, which gives 10 below.
    EXPECT_EQ(r.reserve_hint(std::numeric_limits<std::uint64_t>::max(), 2), 5u);
    EXPECT_EQ(r.reserve_hint(3, 2), 3u);
    EXPECT_EQ(r.reserve_hint(100, 0), 10u);
}

}  // namespace network_compact_test
