// Our own BMP reader: core (OS/2 1.x) and Windows info headers (v1 to v5), uncompressed
// 1/4/8-bit palette, 16/24/32-bit direct colour with optional bit-field masks, bottom-up or
// top-down rows, and run-length compressed 4/8-bit palette images.
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "codecs.hpp"
#include "tdlib/text/little_endian.hpp"

namespace tdlib::image::detail {
namespace {

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// Low byte first and without a bounds check, so callers must prove the length beforehand; bytes
// 0x34 0x12 give 0x1234.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) { return tdlib::text::load_u32_le(b, at); }

// One channel of a bit-field mask, scaled to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    // Largest value of the field after shifting, all ones from bit 0. It stays 0 for an empty
    // mask, a case get answers with 0 before it would divide.
    std::uint32_t max = 0;

    // The lowest set bit gives the shift and the run of ones from there the maximum: 0x7c00 gives
    // shift 10 and max 31. A full 32-bit run is kept as it is, because shifting a 32-bit one by 32
    // places is undefined.
    explicit Channel(std::uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        max = (m >> shift);
        // Non-contiguous masks keep their lowest run only.
        max = (max == 0xffffffffu) ? max : ((std::uint32_t{1} << std::countr_one(max)) - 1);
    }
    std::uint8_t get(std::uint32_t px) const {
        if (mask == 0 || max == 0) return 0;
        // Adding half the divisor rounds to the nearest value. With mask 0x7c00, pixel 0x4210
        // holds 16, and (16 * 255 + 15) / 31 gives 132. The product needs 64 bits because a wide
        // mask lets v fill 32.
        const std::uint64_t v = (px >> shift) & max;
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
};

ImageError bad(std::string detail) { return decode_error(Format::Bmp, std::move(detail)); }

using Palette = std::vector<std::array<std::uint8_t, 3>>;

// Run-length coded palette indices (rows bottom-up) into the RGB pixels of `img`, which start as
// palette entry 0: pixels that a line end, a jump or an early end of the data skip keep it.
std::optional<ImageError> decode_rle(std::span<const std::uint8_t> data, unsigned bpp, const Palette& palette,
                                     Image& img) {
    const std::uint64_t w = img.width, h = img.height;
    // x may run past w: put drops such pixels but still counts them, so an overlong run is clipped
    // at the edge of its row instead of wrapping into the next. Only an end-of-line code or a jump
    // changes y.
    std::uint64_t x = 0, y = 0;  // y counts rows from the bottom
    auto put = [&](unsigned index) {
        // The palette lookup has no check of its own; it relies on decode_bmp sizing the palette
        // for every index the bit depth can express. With h = 4, y = 0 writes row 3 of the buffer.
        if (x < w && y < h) std::memcpy(img.pixels.data() + ((h - 1 - y) * w + x) * 3, palette[index].data(), 3);
        ++x;
    };
    // The i-th index of a run: a byte each in RLE8, high then low nibble in RLE4.
    auto index_at = [&](const std::uint8_t* bytes, unsigned i) -> unsigned {
        if (bpp == 8) return bytes[i];
        return i % 2 == 0 ? bytes[i / 2] >> 4 : bytes[i / 2] & 0x0f;
    };
    std::size_t at = 0;
    // Running out of codes is no error and ends the picture early; only a jump or a literal run
    // whose own bytes are missing fails.
    while (y < h && at + 2 <= data.size()) {
        const unsigned count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            // RLE4 repeats the byte's two indices in turn.
            for (unsigned i = 0; i < count; ++i) put(bpp == 8 ? value : i % 2 == 0 ? value >> 4 : value & 0x0f);
            continue;
        }
        switch (value) {
            case 0: x = 0; ++y; break;  // end of line
            case 1: return std::nullopt;  // end of bitmap
            case 2:  // jump right and up
                if (at + 2 > data.size()) return bad("pixel data truncated");
                x += data[at];
                y += data[at + 1];
                at += 2;
                break;
            default: {  // `value` indices stored as they are, padded to an even byte count
                // In RLE4 two indices share a byte: 5 indices take 3 bytes, and the padding makes
                // the position advance by 4. Values 0 to 2 are codes, so a literal run has at
                // least 3 indices.
                const std::size_t bytes = bpp == 8 ? value : (value + 1) / 2;
                if (at + bytes > data.size()) return bad("pixel data truncated");
                for (unsigned i = 0; i < value; ++i) put(index_at(data.data() + at, i));
                at += bytes + (bytes & 1);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Result<Image> decode_bmp(std::span<const std::uint8_t> b, const DecodeLimits& limits) {
    if (b.size() < 14 + 12) return std::unexpected(bad("file too short"));
    const std::uint32_t data_offset = u32(b, 10);
    const std::uint32_t header_size = u32(b, 14);
    if (header_size != 12 && (header_size < 40 || header_size > 124)) {
        return std::unexpected(bad(fmt::format("unsupported header size {}", header_size)));
    }
    // From here the fixed fields can be read unchecked: the short layout ends at byte 26, and the
    // longer ones reach at least byte 54, past the last fixed field at 46.
    if (b.size() < 14 + std::size_t{header_size}) return std::unexpected(bad("file too short"));

    // Held in 64 bits so that negating the lowest 32-bit height, -2147483648, does not overflow.
    std::int64_t width = 0, height = 0;
    std::uint16_t bpp = 0;
    std::uint32_t compression = kRgb, colors_used = 0;
    std::size_t palette_at = 14 + header_size, palette_entry = 4;
    std::uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
    if (header_size == 12) {
        width = u16(b, 18);
        height = u16(b, 20);
        bpp = u16(b, 24);
        palette_entry = 3;
    } else {
        width = static_cast<std::int32_t>(u32(b, 18));
        height = static_cast<std::int32_t>(u32(b, 22));
        bpp = u16(b, 28);
        compression = u32(b, 30);
        colors_used = u32(b, 46);
        if (compression == kBitfields || compression == kAlphaBitfields) {
            // Version 1 headers carry the masks right after themselves; later versions inside.
            const std::size_t masks_at = 14 + 40;
            const std::size_t mask_count = compression == kAlphaBitfields ? 4 : 3;
            if (b.size() < masks_at + mask_count * 4) return std::unexpected(bad("file too short"));
            rmask = u32(b, masks_at);
            gmask = u32(b, masks_at + 4);
            bmask = u32(b, masks_at + 8);
            // A fourth mask is read when the compression calls for it or the header is long enough
            // to contain it: a 56-byte header ends at byte 70, exactly where this mask ends.
            if (mask_count == 4 || header_size >= 56) amask = u32(b, masks_at + 12);
            if (header_size == 40) palette_at += mask_count * 4;
        }
    }
    const bool top_down = height < 0;
    if (top_down) height = -height;
    if (width <= 0 || height <= 0) {
        return std::unexpected(ImageError{ImageError::Kind::InvalidDimensions, Format::Bmp,
                                          fmt::format("{}x{}", width, top_down ? -height : height)});
    }
    // Must precede each resize below, since both sides come straight from the file.
    if (auto e = check_dimensions(Format::Bmp, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                                  limits)) {
        return std::unexpected(std::move(*e));
    }
    const bool paletted = bpp == 1 || bpp == 4 || bpp == 8;
    if (!paletted && bpp != 16 && bpp != 24 && bpp != 32) {
        return std::unexpected(bad(fmt::format("unsupported bit count {}", bpp)));
    }
    // A run-length code counts only with its own bit depth; kRle8 with 4 bits leaves this false
    // and is refused below as unsupported compression.
    const bool rle = (compression == kRle8 && bpp == 8) || (compression == kRle4 && bpp == 4);
    if (rle && top_down) return std::unexpected(bad("run-length data with top-down rows"));
    if (compression != kRgb && !rle &&
        !((compression == kBitfields || compression == kAlphaBitfields) && (bpp == 16 || bpp == 32))) {
        return std::unexpected(bad(fmt::format("unsupported compression {}", compression)));
    }
    // Without masks in the file, 16-bit pixels are read as 5-5-5 and 32-bit ones as 8-8-8-8 with
    // alpha in the top byte; 24-bit rows are copied byte by byte and need none.
    if (compression == kRgb) {
        if (bpp == 16) { rmask = 0x7c00; gmask = 0x03e0; bmask = 0x001f; }
        if (bpp == 32) { rmask = 0xff0000; gmask = 0xff00; bmask = 0xff; amask = 0xff000000; }
    }

    Palette palette;
    if (paletted) {
        const std::uint32_t max_colors = 1u << bpp;
        const std::uint32_t count = colors_used == 0 || colors_used > max_colors ? max_colors : colors_used;
        if (b.size() < palette_at + std::size_t{count} * palette_entry) return std::unexpected(bad("palette truncated"));
        // Filled to 2^bpp entries even when the file stores fewer, so an index past the stored
        // ones gives black instead of a read outside the vector. A 4-bit file with colors_used 10
        // leaves entries 10 to 15 black.
        palette.resize(max_colors, {0, 0, 0});
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = palette_at + i * palette_entry;
            palette[i] = {b[at + 2], b[at + 1], b[at]};
        }
    }

    const std::uint64_t w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
    if (rle) {
        if (data_offset > b.size()) return std::unexpected(bad("pixel data truncated"));
        Image img;
        img.width = static_cast<std::uint32_t>(w);
        img.height = static_cast<std::uint32_t>(h);
        img.color_type = ColorType::Rgb;
        img.pixels.resize(w * h * 3);
        for (std::size_t i = 0; i < img.pixels.size(); i += 3) std::memcpy(&img.pixels[i], palette[0].data(), 3);
        if (auto e = decode_rle(b.subspan(data_offset), bpp, palette, img)) return std::unexpected(std::move(*e));
        return img;
    }
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) /
    // 32 * 4 gives 16 bytes.
    const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
    // Testing the offset first keeps the subtraction from wrapping. The stride is at least 4 here,
    // because neither the width nor the bit count can be 0, so the division is defined.
    if (data_offset > b.size() || (b.size() - data_offset) / stride < h) {
        return std::unexpected(bad("pixel data truncated"));
    }

    const bool with_alpha = bpp == 32 && amask != 0;
    Image img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.color_type = with_alpha ? ColorType::Rgba : ColorType::Rgb;
    const std::size_t ch = channel_count(img.color_type);
    img.pixels.resize(w * h * ch);
    const Channel rc(rmask), gc(gmask), bc(bmask), ac(amask);
    bool any_alpha = false;
    for (std::uint64_t y = 0; y < h; ++y) {
        const std::uint8_t* row = b.data() + data_offset + (top_down ? y : h - 1 - y) * stride;
        std::uint8_t* o = img.pixels.data() + y * w * ch;
        for (std::uint64_t x = 0; x < w; ++x, o += ch) {
            if (paletted) {
                const std::uint64_t bit = x * bpp;
                const unsigned byte = row[bit / 8];
                // The leftmost pixel sits in the highest bits: with 4 bits and x = 3, bit is 12,
                // so byte 1 is shifted by 8 - 4 - 4 = 0 and its low nibble is the index.
                const unsigned idx = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                std::memcpy(o, palette[idx].data(), 3);
            } else if (bpp == 24) {
                o[0] = row[x * 3 + 2];
                o[1] = row[x * 3 + 1];
                o[2] = row[x * 3];
            } else {
                const std::uint32_t px = bpp == 16 ? u16({row, stride}, x * 2) : u32({row, stride}, x * 4);
                o[0] = rc.get(px);
                o[1] = gc.get(px);
                o[2] = bc.get(px);
                if (with_alpha) {
                    o[3] = ac.get(px);
                    any_alpha = any_alpha || o[3] != 0;
                }
            }
        }
    }
    // Plain 32-bit files usually leave the fourth byte at zero: that means opaque, not invisible.
    if (with_alpha && !any_alpha) {
        for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 0xff;
    }
    // After the fill above every alpha is 0xff, so such a file ends up as RGB. An image with real
    // transparency stays RGBA, and one that is already RGB passes through untouched.
    strip_opaque_alpha(img);
    return img;
}

}  // namespace tdlib::image::detail
