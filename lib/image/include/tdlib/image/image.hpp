#pragma once
// Decoding and encoding of images: format detection from the data, decoding to pixels (keeping
// colour type and bit depth where the format has them), conversion to 8-bit RGBA, deterministic
// PNG encoding, a triangle-filter resize and lossless WebP (VP8L) encoding.
//
// Every decoder checks the declared dimensions against a pixel limit before it allocates, and
// every codec failure comes back as an `ImageError`; nothing here throws on bad input, and an
// allocation that fails is an `OutOfMemory` error, not an exception. Memory follows the pixel
// count, never the length of one side.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdlib::image {

enum class Format : std::uint8_t { Png, Jpeg, Gif, Webp, Tiff, Bmp };

// "png", "jpeg", "gif", "webp", "tiff", "bmp".
std::string_view format_name(Format f) noexcept;
// "image/png", "image/jpeg", ...
std::string_view format_mime(Format f) noexcept;

// The format named by the leading magic bytes, or nothing.
std::optional<Format> detect_format(std::span<const std::uint8_t> bytes) noexcept;

enum class ColorType : std::uint8_t { Gray, GrayAlpha, Rgb, Rgba };

std::size_t channel_count(ColorType c) noexcept;

// Decoded pixels: rows top to bottom without padding; 16-bit samples are stored big-endian
// (the byte order PNG uses), so a 16-bit image round-trips through PNG unchanged.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType color_type = ColorType::Rgba;
    std::uint8_t bit_depth = 8;  // 8 or 16
    std::vector<std::uint8_t> pixels;

    std::size_t bytes_per_pixel() const noexcept { return channel_count(color_type) * (bit_depth / 8); }
    std::size_t row_bytes() const noexcept { return std::size_t{width} * bytes_per_pixel(); }
    // True when the buffer length matches the dimensions and the depth is 8 or 16.
    bool consistent() const noexcept;
    bool operator==(const Image&) const = default;
};

struct ImageError {
    enum class Kind : std::uint8_t {
        UnsupportedFormat,  // no known magic bytes
        TooLarge,           // declared dimensions above the pixel or side limit
        InvalidDimensions,  // a side of 0, or a buffer that does not match its dimensions
        Decode,             // the codec refused the data
        Encode,             // the codec refused to encode
        OutOfMemory,        // the pixels did not fit in the memory there is
    };
    Kind kind;
    std::optional<Format> format;
    std::string detail;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t limit = 0;

    std::string to_string() const;
};

template <class T>
using Result = std::expected<T, ImageError>;

// 100 megapixels: far above any screen capture, far below what would exhaust memory.
inline constexpr std::uint64_t kDefaultMaxPixels = 100'000'000;

struct DecodeLimits {
    std::uint64_t max_pixels = kDefaultMaxPixels;
    std::uint64_t max_side = 0xffffffff;  // the longest width or height
};

// The longest side libpng writes, or reads, with its default limits (a million rows or columns):
// `encode_png` refuses an image with a longer side.
inline constexpr std::uint64_t kPortablePngMaxSide = 1'000'000;

// Decodes the image in `bytes`, the format detected from its content. Palette and sub-byte
// images come out expanded to 8 bits (palette as RGB or RGBA); GIF and animated WebP give their
// first frame.
Result<Image> decode(std::span<const std::uint8_t> bytes, DecodeLimits limits = {});

// `decode` followed by `to_rgba8`.
Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, DecodeLimits limits = {});

// The same picture as 8-bit RGBA (16-bit samples rounded to 8 bits, opaque alpha added). An image
// above the pixel limit is `TooLarge`, a buffer that does not match its dimensions
// `InvalidDimensions`, and a copy that does not fit in memory `OutOfMemory`.
Result<Image> to_rgba8(const Image& image, DecodeLimits limits = {});

// Wraps raw 8-bit RGBA pixels; the buffer must hold exactly width × height × 4 bytes.
Result<Image> from_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// PNG in the image's own colour type and bit depth, with fixed settings and no time or text
// chunks: the same image always gives the same bytes, and decoding them gives the image back.
Result<std::vector<std::uint8_t>> encode_png(const Image& image);

// Resamples to width × height with a triangle (linear) filter; the result is 8-bit RGBA. The
// filter widens with the scale factor when shrinking, so every source pixel contributes.
Result<Image> resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height);

// A lossless WebP file (RIFF "WEBP" with one "VP8L" chunk) of the image, alpha kept.
Result<std::vector<std::uint8_t>> encode_webp_lossless(const Image& image);

}  // namespace tdlib::image
