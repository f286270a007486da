#pragma once
// What the rest of the daemon calls to make content fetchable by the paired devices.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "td_application/errors.hpp"
#include "td_application/usecases/blob_transfer/publish_blob.hpp"

namespace td_application::facade::blob_transfer {

class BlobTransferFacade {
public:
    explicit BlobTransferFacade(std::shared_ptr<const usecases::blob_transfer::publish_blob::PublishBlobUseCase> publish);

    // Without an entry id the blob is tagged under a new random one.
    boost::asio::awaitable<std::expected<usecases::blob_transfer::publish_blob::PublishedBlob, BlobTransferFacadeError>> publish_path(
        std::optional<td_core::EntryId> entry_id, std::filesystem::path path) const;
    boost::asio::awaitable<std::expected<usecases::blob_transfer::publish_blob::PublishedBlob, BlobTransferFacadeError>> publish_bytes(
        std::optional<td_core::EntryId> entry_id, std::shared_ptr<const td_core::Bytes> bytes) const;

private:
    std::shared_ptr<const usecases::blob_transfer::publish_blob::PublishBlobUseCase> publish_;
};

}  // namespace td_application::facade::blob_transfer
