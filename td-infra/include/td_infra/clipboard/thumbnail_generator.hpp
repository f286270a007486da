#pragma once
// Thumbnails of image representations: scaled so neither side exceeds the maximum edge (never
// enlarged), encoded as lossless WebP with alpha. Pure computation; no I/O, no state. The port's
// operations run it on the blocking pool.

#include <cstdint>

#include "td_core/clipboard/thumbnail_generator_port.hpp"

namespace td_infra::clipboard {

using td_core::clipboard::GeneratedThumbnail;
using ThumbnailResult = std::expected<GeneratedThumbnail, tdlib::error::Error>;

struct ThumbnailSize {
    std::uint32_t width;
    std::uint32_t height;
    friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};

class ThumbnailGenerator final : public td_core::clipboard::ThumbnailGeneratorPort {
public:
    static constexpr std::uint32_t kDefaultMaxEdge = 128;

    explicit ThumbnailGenerator(std::uint32_t max_edge = kDefaultMaxEdge) : max_edge_(max_edge) {}

    boost::asio::awaitable<ThumbnailResult> generate_from_bytes(std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<ThumbnailResult> generate_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                               std::uint32_t height) override;

    // The same, on the calling thread.
    ThumbnailResult from_bytes(std::span<const std::uint8_t> bytes) const;
    ThumbnailResult from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) const;

    // The size a width × height source is scaled to.
    ThumbnailSize target_size(std::uint64_t width, std::uint64_t height) const;

    std::uint32_t max_edge() const noexcept { return max_edge_; }

private:
    std::uint32_t max_edge_;
};

}  // namespace td_infra::clipboard
