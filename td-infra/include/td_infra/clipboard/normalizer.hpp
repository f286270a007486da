#pragma once
// Decides how one captured representation is held: whole inline, staged with a short text
// preview, or staged without inline data. No I/O.

#include <memory>
#include <string_view>

#include "td_core/clipboard/storage_ports.hpp"

namespace td_infra::clipboard::normalizer {

inline constexpr std::size_t kPreviewChars = 500;

// Text-like MIME types keep a preview when staged; the test is case-sensitive on purpose.
bool is_text_like_mime(std::string_view mime);

class ClipboardNormalizer final : public td_core::clipboard::ClipboardNormalizerPort {
public:
    explicit ClipboardNormalizer(std::shared_ptr<const td_core::clipboard::ClipboardStorageConfig> config);

    std::expected<td_core::clipboard::SnapshotRepresentation, td_core::clipboard::SnapshotRepresentationError>
    normalize_now(const td_core::clipboard::ClipboardRepresentation& representation) const;

    boost::asio::awaitable<
        std::expected<td_core::clipboard::SnapshotRepresentation, td_core::clipboard::SnapshotRepresentationError>>
    normalize(const td_core::clipboard::ClipboardRepresentation& representation) override;

private:
    std::shared_ptr<const td_core::clipboard::ClipboardStorageConfig> config_;
};

}  // namespace td_infra::clipboard::normalizer
