#pragma once
#include "tdlib/image/image.hpp"

namespace tdlib::image::detail {

inline ImageError decode_error(Format f, std::string detail) {
    return ImageError{ImageError::Kind::Decode, f, std::move(detail)};
}
inline ImageError encode_error(Format f, std::string detail) {
    return ImageError{ImageError::Kind::Encode, f, std::move(detail)};
}

// Refuses a side of 0 and sizes above the pixel limit; run before any pixel buffer exists.
std::optional<ImageError> check_dimensions(Format f, std::uint64_t width, std::uint64_t height,
                                           const DecodeLimits& limits);

Result<Image> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
Result<Image> decode_gif(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
Result<Image> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
Result<Image> decode_tiff(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
Result<Image> decode_bmp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);

// Drops the alpha channel of 8-bit RGBA pixels when every pixel is opaque.
void strip_opaque_alpha(Image& rgba);

}  // namespace tdlib::image::detail
