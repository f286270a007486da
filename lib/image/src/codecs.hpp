#pragma once
#include <new>
#include <stdexcept>

#include "tdlib/image/image.hpp"

namespace tdlib::image::detail {

inline ImageError decode_error(Format f, std::string detail) {
    return ImageError{ImageError::Kind::Decode, f, std::move(detail)};
}
inline ImageError encode_error(Format f, std::string detail) {
    return ImageError{ImageError::Kind::Encode, f, std::move(detail)};
}

inline ImageError out_of_memory(std::optional<Format> f) {
    return ImageError{ImageError::Kind::OutOfMemory, f, "not enough memory for the pixels"};
}

// Sizes a buffer where a codec's own clean-up must still run; false when the memory is not there.
template <class Buffer>
bool try_resize(Buffer& buffer, std::size_t n) noexcept {
    try {
        buffer.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// Runs `f`, turning an allocation failure (objects with destructors clean up) into an error.
template <class F>
auto or_out_of_memory(std::optional<Format> format, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(format));
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory(format));
    }
}

// `to_rgba8` without its checks, for callers inside `or_out_of_memory`; throws `std::bad_alloc`.
Image rgba8_of(const Image& src);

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
