#pragma once
// What the rest of the daemon calls to make content fetchable by the paired devices, and to fetch
// what the paired devices made fetchable.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "td_application/errors.hpp"
#include "td_application/facade/blob_transfer/blob_fetch_port.hpp"
#include "td_application/usecases/blob_transfer/fetch_blob.hpp"
#include "td_application/usecases/blob_transfer/publish_blob.hpp"
#include "td_core/host_event.hpp"
#include "td_core/ports/transfer_progress.hpp"

namespace td_application::facade::blob_transfer {

struct BlobTransferFacadeParts {
    std::shared_ptr<const usecases::blob_transfer::publish_blob::PublishBlobUseCase> publish;
    std::shared_ptr<const usecases::blob_transfer::fetch_blob::FetchBlobUseCase> fetch;
    // Absent: fetches produce no host events and no progress callbacks.
    std::shared_ptr<td_core::HostEventEmitterSlot> emitter;
    // Absent: the sending peer gets no progress reports.
    std::shared_ptr<td_core::ports::TransferProgressReporter> reporter;
};

class BlobTransferFacade final : public BlobFetchPort {
public:
    explicit BlobTransferFacade(BlobTransferFacadeParts parts);

    // Without an entry id the blob is tagged under a new random one.
    boost::asio::awaitable<std::expected<usecases::blob_transfer::publish_blob::PublishedBlob, BlobTransferFacadeError>> publish_path(
        std::optional<td_core::EntryId> entry_id, std::filesystem::path path) const;
    boost::asio::awaitable<std::expected<usecases::blob_transfer::publish_blob::PublishedBlob, BlobTransferFacadeError>> publish_bytes(
        std::optional<td_core::EntryId> entry_id, std::shared_ptr<const td_core::Bytes> bytes) const;

    boost::asio::awaitable<std::expected<FetchedBlob, BlobTransferFacadeError>> fetch(BlobFetchRequest request) const override;
    boost::asio::awaitable<std::expected<FetchedBlobFile, BlobTransferFacadeError>> fetch_to_path(
        BlobFetchRequest request, std::filesystem::path destination) const override;
    boost::asio::awaitable<std::expected<void, BlobTransferFacadeError>> release(td_core::EntryId entry_id) const override;

private:
    BlobTransferFacadeParts parts_;
};

}  // namespace td_application::facade::blob_transfer
