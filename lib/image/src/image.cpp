/*
 * Picks a decoder by the leading bytes of the data and brings decoded pixels to one common layout,
 * 8-bit RGBA. decode runs the matching decoder inside or_out_of_memory, so an exception from a
 * failed allocation leaves as an ImageError. The BMP and GIF decoders call back into
 * check_dimensions before they allocate and into strip_opaque_alpha once the pixels are complete.
 * decode_rgba8 and to_rgba8 share rgba8_of, which reads by the dimensions alone, so the buffer
 * must be known to match them first. No state is kept between calls.
 */
#include "tdlib/image/image.hpp"

#include <fmt/format.h>

#include <cstring>

#include "codecs.hpp"

namespace tdlib::image {

std::string_view format_name(Format f) noexcept {
    switch (f) {
        case Format::Png: return "png";
        case Format::Jpeg: return "jpeg";
        case Format::Gif: return "gif";
        case Format::Webp: return "webp";
        case Format::Tiff: return "tiff";
        case Format::Bmp: return "bmp";
    }
    return "unknown";
}

std::string_view format_mime(Format f) noexcept {
    switch (f) {
        case Format::Png: return "image/png";
        case Format::Jpeg: return "image/jpeg";
        case Format::Gif: return "image/gif";
        case Format::Webp: return "image/webp";
        case Format::Tiff: return "image/tiff";
        case Format::Bmp: return "image/bmp";
    }
    return "application/octet-stream";
}

std::optional<Format> detect_format(std::span<const std::uint8_t> b) noexcept {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts("\xff\xd8\xff")) return Format::Jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
    // Bytes 4 to 7 of a RIFF file hold its size, so the type is looked for at offset 8.
    if (starts("RIFF") && starts("WEBP", 8)) return Format::Webp;
    // The length is given explicitly because these signatures contain a zero byte, at which a view
    // made from the plain literal would end. II marks little-endian files and MM big-endian ones.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::Tiff;
    if (starts("BM")) return Format::Bmp;
    return std::nullopt;
}

std::size_t channel_count(ColorType c) noexcept {
    switch (c) {
        case ColorType::Gray: return 1;
        case ColorType::GrayAlpha: return 2;
        case ColorType::Rgb: return 3;
        case ColorType::Rgba: return 4;
    }
    return 4;
}

// The depth is checked first because row_bytes divides it by 8 and drops the remainder. A 2x3 RGB
// image with 16-bit samples needs 2 * 6 * 3 = 36 bytes.
bool Image::consistent() const noexcept {
    if (bit_depth != 8 && bit_depth != 16) return false;
    return pixels.size() == row_bytes() * std::size_t{height};
}

std::string ImageError::to_string() const {
    std::string fmt_name = format ? std::string(format_name(*format)) : std::string("image");
    switch (kind) {
        case Kind::UnsupportedFormat: return "unsupported image format";
        case Kind::TooLarge:
            // check_dimensions puts this word in detail to mark which limit was exceeded; both
            // places must keep the same word.
            if (detail == "side")
                return fmt::format("image dimensions {}x{} exceed the limit of {} pixels per side", width, height, limit);
            return fmt::format("image dimensions {}x{} exceed the limit of {} pixels", width, height, limit);
        case Kind::InvalidDimensions: return fmt::format("invalid image dimensions: {}", detail);
        case Kind::Decode: return fmt::format("{} decoding failed: {}", fmt_name, detail);
        case Kind::Encode: return fmt::format("{} encoding failed: {}", fmt_name, detail);
        case Kind::OutOfMemory: return fmt::format("{} out of memory: {}", fmt_name, detail);
    }
    return detail;
}

namespace detail {

std::optional<ImageError> check_dimensions(Format f, std::uint64_t width, std::uint64_t height,
                                           const DecodeLimits& limits) {
    if (width == 0 || height == 0) {
        return ImageError{ImageError::Kind::InvalidDimensions, f, fmt::format("{}x{}", width, height)};
    }
    // Both sides fit 32 bits in every format, so the product cannot overflow 64 bits.
    if (width > 0xffffffffULL || height > 0xffffffffULL || width * height > limits.max_pixels) {
        ImageError e{ImageError::Kind::TooLarge, f, {}};
        e.width = width;
        e.height = height;
        e.limit = limits.max_pixels;
        return e;
    }
    // Catches long thin images that pass the pixel limit: 1x5000000 is within 100000000 pixels but
    // is refused when max_side is 1000000.
    if (width > limits.max_side || height > limits.max_side) {
        ImageError e{ImageError::Kind::TooLarge, f, "side"};
        e.width = width;
        e.height = height;
        e.limit = limits.max_side;
        return e;
    }
    return std::nullopt;
}

void strip_opaque_alpha(Image& img) {
    if (img.color_type != ColorType::Rgba || img.bit_depth != 8) return;
    const std::size_t n = std::size_t{img.width} * img.height;
    // This pass only looks, so one pixel that is not fully opaque leaves the image as it was.
    for (std::size_t i = 0; i < n; ++i) {
        if (img.pixels[i * 4 + 3] != 0xff) return;
    }
    // Packing in place from front to back works because the write position never passes the read
    // position: pixel 1 moves from bytes 4 to 6 down to bytes 3 to 5, after pixel 0 has been read.
    for (std::size_t i = 0; i < n; ++i) {
        img.pixels[i * 3 + 0] = img.pixels[i * 4 + 0];
        img.pixels[i * 3 + 1] = img.pixels[i * 4 + 1];
        img.pixels[i * 3 + 2] = img.pixels[i * 4 + 2];
    }
    img.pixels.resize(n * 3);
    img.pixels.shrink_to_fit();
    img.color_type = ColorType::Rgb;
}

}  // namespace detail

Result<Image> decode(std::span<const std::uint8_t> bytes, DecodeLimits limits) {
    auto f = detect_format(bytes);
    if (!f) return std::unexpected(ImageError{ImageError::Kind::UnsupportedFormat, std::nullopt, {}});
    return detail::or_out_of_memory(*f, [&]() -> Result<Image> {
        switch (*f) {
            case Format::Png: return detail::decode_png(bytes, limits);
            case Format::Jpeg: return detail::decode_jpeg(bytes, limits);
            case Format::Gif: return detail::decode_gif(bytes, limits);
            case Format::Webp: return detail::decode_webp(bytes, limits);
            case Format::Tiff: return detail::decode_tiff(bytes, limits);
            case Format::Bmp: return detail::decode_bmp(bytes, limits);
        }
        return std::unexpected(ImageError{ImageError::Kind::UnsupportedFormat, std::nullopt, {}});
    });
}

Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, DecodeLimits limits) {
    auto img = decode(bytes, limits);
    if (!img) return img;
    // Already in the target layout, so no second buffer is needed. Opaque BMP and GIF pictures
    // arrive as RGB and go on to the conversion, which adds the alpha again.
    if (img->color_type == ColorType::Rgba && img->bit_depth == 8) return img;
    // The format is detected again only to label an OutOfMemory error.
    return detail::or_out_of_memory(detect_format(bytes), [&]() -> Result<Image> { return detail::rgba8_of(*img); });
}

Result<Image> to_rgba8(const Image& src, DecodeLimits limits) {
    // Must come before the conversion: rgba8_of reads as many samples as the dimensions call for,
    // without looking at the buffer's length. An image with a side of 0 and an empty buffer passes
    // and gives an empty image.
    if (!src.consistent()) {
        return std::unexpected(ImageError{ImageError::Kind::InvalidDimensions, std::nullopt,
                                          fmt::format("{} bytes of pixels for {}x{}", src.pixels.size(), src.width,
                                                      src.height)});
    }
    if (std::uint64_t{src.width} * src.height > limits.max_pixels) {
        ImageError e{ImageError::Kind::TooLarge, std::nullopt, {}};
        e.width = src.width;
        e.height = src.height;
        e.limit = limits.max_pixels;
        return std::unexpected(std::move(e));
    }
    return detail::or_out_of_memory(std::nullopt, [&]() -> Result<Image> { return detail::rgba8_of(src); });
}

namespace detail {

Image rgba8_of(const Image& src) {
    Image out;
    out.width = src.width;
    out.height = src.height;
    out.color_type = ColorType::Rgba;
    out.bit_depth = 8;
    const std::size_t n = std::size_t{src.width} * src.height;
    out.pixels.resize(n * 4);
    const std::size_t ch = channel_count(src.color_type);
    const bool wide = src.bit_depth == 16;
    const std::uint8_t* p = src.pixels.data();
    // Wide samples are joined high byte first and rounded to the nearest 8-bit value: 0x00ff gives
    // (255 * 255 + 32767) / 65535 = 1, where taking the high byte alone would give 0. The largest
    // sum, 65535 * 255 + 32767, fits 32 bits.
    auto sample = [&](std::size_t pixel, std::size_t c) -> std::uint8_t {
        if (!wide) return p[pixel * ch + c];
        const std::size_t at = (pixel * ch + c) * 2;
        const unsigned v = (unsigned{p[at]} << 8) | p[at + 1];
        return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    };
    std::uint8_t* o = out.pixels.data();
    for (std::size_t i = 0; i < n; ++i) {
        switch (src.color_type) {
            case ColorType::Gray: o[0] = o[1] = o[2] = sample(i, 0); o[3] = 0xff; break;
            case ColorType::GrayAlpha: o[0] = o[1] = o[2] = sample(i, 0); o[3] = sample(i, 1); break;
            case ColorType::Rgb: o[0] = sample(i, 0); o[1] = sample(i, 1); o[2] = sample(i, 2); o[3] = 0xff; break;
            case ColorType::Rgba:
                o[0] = sample(i, 0); o[1] = sample(i, 1); o[2] = sample(i, 2); o[3] = sample(i, 3);
                break;
        }
        o += 4;
    }
    return out;
}

}  // namespace detail

Result<Image> from_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    // In 64 bits a huge size could wrap round and match a small buffer: 2^31 x 2^31 x 4 is 2^64,
    // which would become 0 and accept an empty buffer.
    __extension__ using u128 = unsigned __int128;
    const u128 want = u128{width} * height * 4;  // exact even for the largest sides
    if (u128{rgba.size()} != want) {
        return std::unexpected(ImageError{ImageError::Kind::InvalidDimensions, std::nullopt,
                                          fmt::format("RGBA buffer of {} bytes for {}x{}", rgba.size(), width, height)});
    }
    // Colour type and bit depth keep their defaults, Rgba and 8, which is the layout the length
    // check assumed.
    Image img;
    img.width = width;
    img.height = height;
    img.pixels.assign(rgba.begin(), rgba.end());
    return img;
}

}  // namespace tdlib::image
