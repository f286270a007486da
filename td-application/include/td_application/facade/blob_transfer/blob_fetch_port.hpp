#pragma once
// What the inbound side calls to fetch the blobs a peer's entry refers to: the fetch itself, plus
// the transfer's events for local clients and its progress reports to the sending peer.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "td_application/errors.hpp"
#include "td_application/usecases/blob_transfer/fetch_blob.hpp"
#include "td_core/ids.hpp"
#include "td_core/ports/blob_transfer.hpp"

namespace td_application::facade::blob_transfer {

// Present on a request: host events and progress callbacks are produced for the transfer.
struct TransferTracking {
    std::optional<std::uint64_t> total_bytes;  // the expected size, when known
    std::string transfer_id;                   // names the transfer in host events (also as entry id)
    std::string peer_id;                       // the sending device
};

struct BlobFetchRequest {
    std::optional<TransferTracking> tracking;
    // The id under which the sending peer knows this transfer (its own entry id); progress
    // reports to the peer carry it as their transfer id.
    std::optional<std::string> report_entry_id;
    // The peer that receives the progress reports. Reports go out only when both are present.
    std::optional<td_core::DeviceId> report_device;
    td_core::ports::BlobFetchTicket ticket;
    // The local entry the fetched blob is tagged for.
    td_core::EntryId entry_id;
    // The largest blob accepted: the size the sender named, when it did.
    std::uint64_t max_bytes = td_core::ports::kMaxBlobBytes;
};

using FetchedBlob = usecases::blob_transfer::fetch_blob::FetchedBlob;
using FetchedBlobFile = usecases::blob_transfer::fetch_blob::FetchedBlobFile;

class BlobFetchPort {
public:
    virtual ~BlobFetchPort() = default;
    // The blob into memory.
    virtual boost::asio::awaitable<std::expected<FetchedBlob, BlobTransferFacadeError>> fetch(BlobFetchRequest request) const = 0;
    // The blob streamed into `destination`.
    virtual boost::asio::awaitable<std::expected<FetchedBlobFile, BlobTransferFacadeError>> fetch_to_path(
        BlobFetchRequest request, std::filesystem::path destination) const = 0;
    // Lets the store reclaim what was fetched for an entry that is not kept.
    virtual boost::asio::awaitable<std::expected<void, BlobTransferFacadeError>> release(td_core::EntryId entry_id) const = 0;
};

}  // namespace td_application::facade::blob_transfer
