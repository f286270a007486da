/*
 * Makes a lossless WebP thumbnail from encoded image bytes or from raw RGBA pixels, with the
 * longer side at most max_edge_. Both kinds of input become an image::Image and meet in finish,
 * which scales, encodes and reports the original's dimensions. The awaitable forms run the same
 * steps as jobs on the blocking pool and unwrap the pool's own error afterwards. Errors are
 * returned as values.
 */
#include "td_infra/clipboard/thumbnail_generator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tdlib/async/runtime.hpp"
#include "tdlib/image/image.hpp"

namespace td_infra::clipboard {
namespace {

using tdlib::error::Error;
namespace image = tdlib::image;

// The shorter side, scaled by max_edge / longest: with max_edge 256, a 1000x300 image gives 256 *
// 300 / 1000 = 76.8, so 77. target_size calls this only when longest is above max_edge_, so the
// divisor is not zero.
std::uint32_t scaled_side(std::uint32_t max_edge, std::uint64_t side, std::uint64_t longest) {
    // std::round rounds half away from zero.
    const double v = std::round(double(max_edge) * double(side) / double(longest));
    // A long, thin image would round to an empty side: 10000x10 at 256 gives 0.256, so 0, and the
    // lower bound makes it 1.
    const double clamped = std::clamp(v, 1.0, double(std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(clamped);
}

ThumbnailResult finish(const ThumbnailGenerator& gen, const image::Image& source) {
    const ThumbnailSize target = gen.target_size(source.width, source.height);
    image::Image rgba;
    // Equal dimensions mean that target_size found the image small enough, so it is not resampled.
    if (target.width != source.width || target.height != source.height) {
        auto resized = image::resize_triangle(source, target.width, target.height);
        if (!resized) return std::unexpected(Error::from(resized.error()).context("encode thumbnail to webp"));
        rgba = std::move(*resized);
    } else if (source.color_type == image::ColorType::Rgba && source.bit_depth == 8) {
        rgba = source;
    } else {
        // An image that is small enough may still have another colour type or depth, and is
        // converted before encoding.
        auto converted = image::to_rgba8(source);
        if (!converted) return std::unexpected(Error::from(converted.error()).context("encode thumbnail to webp"));
        rgba = std::move(*converted);
    }
    auto webp = image::encode_webp_lossless(rgba);
    if (!webp) return std::unexpected(Error::from(webp.error()).context("encode thumbnail to webp"));
    // The result holds signed 32-bit dimensions; without this check a width of 2147483648 would be
    // cast to a negative number.
    if (source.width > std::uint32_t{std::numeric_limits<std::int32_t>::max()}) {
        return std::unexpected(Error::msg("original width exceeds i32 range"));
    }
    if (source.height > std::uint32_t{std::numeric_limits<std::int32_t>::max()}) {
        return std::unexpected(Error::msg("original height exceeds i32 range"));
    }
    return GeneratedThumbnail{std::move(*webp), "image/webp", static_cast<std::int32_t>(source.width),
                              static_cast<std::int32_t>(source.height)};
}

// The pixels of a raw 8-bit RGBA buffer, checked against its dimensions.
std::expected<image::Image, Error> rgba_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height) {
    std::uint64_t expected = 0;
    // Both products are checked because a wrapped one could match a wrong buffer: 2^31 x 2^31 x 4
    // is 2^64, which wraps to 0 and would accept an empty buffer.
    if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &expected) ||
        __builtin_mul_overflow(expected, std::uint64_t{4}, &expected) || rgba.size() != expected) {
        return std::unexpected(Error::msg(fmt::format("RGBA buffer size mismatch for {}x{}", width, height)));
    }
    // Colour type and bit depth keep Image's defaults. finish reads both, so those defaults have
    // to describe 8-bit RGBA.
    image::Image source;
    source.width = width;
    source.height = height;
    source.pixels.assign(rgba.begin(), rgba.end());
    return source;
}

// Flattens two layers of failure: the outer error means the pool did not deliver a result, while
// an error of the thumbnail work itself passes through with its own context.
ThumbnailResult from_pool(std::expected<ThumbnailResult, tdlib::async::BlockingError> r) {
    if (!r) return std::unexpected(Error::msg(r.error().to_string()).context("generate thumbnail"));
    return std::move(*r);
}

}  // namespace

// Images are never enlarged. With max_edge_ 256, 1024x512 gives 256x128, 512x1024 gives 128x256,
// and 200x100 stays as it is.
ThumbnailSize ThumbnailGenerator::target_size(std::uint64_t w, std::uint64_t h) const {
    if (w <= max_edge_ && h <= max_edge_) return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    if (w >= h) return {max_edge_, scaled_side(max_edge_, h, w)};
    return {scaled_side(max_edge_, w, h), max_edge_};
}

ThumbnailResult ThumbnailGenerator::from_bytes(std::span<const std::uint8_t> bytes) const {
    auto decoded = image::decode(bytes);
    if (!decoded) return std::unexpected(Error::from(decoded.error()).context("decode image bytes for thumbnail"));
    return finish(*this, *decoded);
}

ThumbnailResult ThumbnailGenerator::from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height) const {
    auto source = rgba_image(rgba, width, height);
    if (!source) return std::unexpected(std::move(source.error()));
    return finish(*this, *source);
}

// Decoding, resampling and encoding take long on big images: they run on the blocking pool, over
// input the job owns (the caller may be aborted while it runs).
boost::asio::awaitable<ThumbnailResult> ThumbnailGenerator::generate_from_bytes(std::span<const std::uint8_t> bytes) {
    // The generator is copied as well, so the job does not depend on this object still being
    // there.
    auto job = [gen = *this, input = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] { return gen.from_bytes(input); };
    auto r = co_await tdlib::async::run_blocking(std::move(job));
    co_return from_pool(std::move(r));
}

boost::asio::awaitable<ThumbnailResult> ThumbnailGenerator::generate_from_rgba(std::span<const std::uint8_t> rgba,
                                                                               std::uint32_t width,
                                                                               std::uint32_t height) {
    // Checked before the hop, so a size mismatch returns without using the pool; the copied pixels
    // are then moved into the job.
    auto source = rgba_image(rgba, width, height);
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto job = [gen = *this, image = std::move(*source)] { return finish(gen, image); };
    auto r = co_await tdlib::async::run_blocking(std::move(job));
    co_return from_pool(std::move(r));
}

}  // namespace td_infra::clipboard
