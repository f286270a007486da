#pragma once
// Small previews of image representations, as lossless WebP, with the source's dimensions.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tdlib/error/error.hpp"

namespace td_core::clipboard {

struct GeneratedThumbnail {
    std::vector<std::uint8_t> bytes;  // a RIFF/WEBP file with one VP8L chunk
    std::string mime_type;            // "image/webp"
    std::int32_t original_width = 0;
    std::int32_t original_height = 0;
};

class ThumbnailGeneratorPort {
public:
    virtual ~ThumbnailGeneratorPort() = default;
    // Encoded image bytes, the format detected from the content.
    virtual boost::asio::awaitable<std::expected<GeneratedThumbnail, tdlib::error::Error>> generate_from_bytes(
        std::span<const std::uint8_t> bytes) = 0;
    // Raw 8-bit RGBA, rows top to bottom without padding.
    virtual boost::asio::awaitable<std::expected<GeneratedThumbnail, tdlib::error::Error>> generate_from_rgba(
        std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) = 0;
};

}  // namespace td_core::clipboard
