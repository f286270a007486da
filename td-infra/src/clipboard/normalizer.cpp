/*
 * Picks how a clipboard representation is stored from its size and MIME type. Content up to the
 * configured threshold is kept whole as Inline. Larger content becomes Staged, with a short
 * preview if it is text-like and with no data otherwise. No I/O happens here: the Staged results
 * carry the full size, but the full bytes have to reach their destination by another path.
 */
#include "td_infra/clipboard/normalizer.hpp"

#include <string>

#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::clipboard::normalizer {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::normalizer";
using td_core::Bytes;
using td_core::clipboard::PayloadState;
using td_core::clipboard::SnapshotRepresentation;

// The first 500 characters of valid UTF-8, else the first 500 bytes as they are.
Bytes preview_of(const Bytes& bytes) {
    // The view borrows the buffer without copying, so the returned Bytes must be built from it
    // before the function ends. Cutting by characters rather than bytes keeps a multi-byte
    // character from being split at the end of the preview.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (tdlib::text::is_valid_utf8(text)) {
        auto head = tdlib::text::take_chars(text, kPreviewChars);
        return Bytes(head.begin(), head.end());
    }
    // The min keeps the end iterator inside the buffer when the content is shorter than the
    // preview limit.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kPreviewChars)));
}
}  // namespace

bool is_text_like_mime(std::string_view mime) {
    if (mime.starts_with("text/")) return true;
    // Substring matching also catches structured types outside text/, such as application/json or
    // image/svg+xml. The comparison is case-sensitive, so "Application/JSON" does not match.
    for (std::string_view part : {"json", "xml", "javascript", "html", "css"}) {
        if (mime.find(part) != std::string_view::npos) return true;
    }
    return false;
}

ClipboardNormalizer::ClipboardNormalizer(std::shared_ptr<const td_core::clipboard::ClipboardStorageConfig> config)
    : config_(std::move(config)) {}

std::expected<SnapshotRepresentation, td_core::clipboard::SnapshotRepresentationError> ClipboardNormalizer::normalize_now(
    const td_core::clipboard::ClipboardRepresentation& rep) const {
    const auto size = static_cast<std::int64_t>(rep.bytes().size());
    const auto threshold = config_->inline_threshold_bytes;
    // The bound is inclusive: with a threshold of 1000, 1000 bytes stay inline and 1001 are
    // staged.
    if (size <= threshold) {
        TD_TRACE(kTarget, "Normalizing small content inline", {"representation_id", rep.id().str()},
                 {"format_id", rep.format_id()}, {"size_bytes", size}, {"threshold", threshold},
                 {"strategy", "inline"});
        return SnapshotRepresentation::create(rep.id(), rep.format_id(), rep.mime_type(), size, rep.bytes(),
                                              std::nullopt, PayloadState::Kind::Inline, std::nullopt);
    }
    // A representation without a MIME type is treated as non-text and gets no preview.
    if (rep.mime_type() && is_text_like_mime(*rep.mime_type())) {
        TD_TRACE(kTarget, "Normalizing large text as staged with inline preview", {"representation_id", rep.id().str()},
                 {"format_id", rep.format_id()}, {"size_bytes", size}, {"threshold", threshold},
                 {"preview_length_chars", static_cast<std::uint64_t>(kPreviewChars)},
                 {"strategy", "staged_with_preview"});
        return SnapshotRepresentation::create(rep.id(), rep.format_id(), rep.mime_type(), size, preview_of(rep.bytes()),
                                              std::nullopt, PayloadState::Kind::Staged, std::nullopt);
    }
    TD_TRACE(kTarget, "Normalizing large non-text as staged (blob materialization pending)",
             {"representation_id", rep.id().str()}, {"format_id", rep.format_id()}, {"size_bytes", size},
             {"threshold", threshold}, {"strategy", "staged"});
    return SnapshotRepresentation::create(rep.id(), rep.format_id(), rep.mime_type(), size, std::nullopt, std::nullopt,
                                          PayloadState::Kind::Staged, std::nullopt);
}

boost::asio::awaitable<std::expected<SnapshotRepresentation, td_core::clipboard::SnapshotRepresentationError>>
ClipboardNormalizer::normalize(const td_core::clipboard::ClipboardRepresentation& representation) {
    co_return normalize_now(representation);
}

}  // namespace td_infra::clipboard::normalizer
