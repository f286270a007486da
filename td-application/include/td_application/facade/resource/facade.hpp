#pragma once
// Raw bytes for local clients: a stored blob by its id, or a representation's thumbnail, each
// checked against the stored metadata before the blob store is read.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/security/blob_store_port.hpp"

namespace td_application::facade::resource {

struct ResolvedResource {
    // As the store read them, in a block that the answer sends from.
    tdlib::fs::ByteBlock bytes;
    std::optional<std::string> mime_type;
};

struct ResourceError {
    enum class Kind { NotFound, Mismatch, Failed };
    Kind kind;
    std::string detail;
    // "resource not found", "resource mismatch: {}", "failed to resolve resource: {}"
    std::string to_string() const;
};

class ResourceFacade {
public:
    ResourceFacade(std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations,
                   std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnails,
                   std::shared_ptr<td_core::BlobReaderPort> blobs)
        : representations_(std::move(representations)), thumbnails_(std::move(thumbnails)), blobs_(std::move(blobs)) {}

    // The blob's bytes with the MIME type of the representation stored in it.
    boost::asio::awaitable<std::expected<ResolvedResource, ResourceError>> blob(std::string blob_id);
    // The thumbnail's bytes with its own MIME type.
    boost::asio::awaitable<std::expected<ResolvedResource, ResourceError>> thumbnail(std::string representation_id);

private:
    boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, ResourceError>> read_blob(td_core::BlobId id);

    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations_;
    std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnails_;
    std::shared_ptr<td_core::BlobReaderPort> blobs_;
};

}  // namespace td_application::facade::resource
