/*
 * Declares the asynchronous storage interface that takes a received file from a pending row to a
 * completed or failed one. Rows go in as a batch, are then addressed one at a time by transfer id,
 * and can be read back per transfer or summed up per entry. A storage failure comes back as a
 * value inside the awaited result, so callers check it before using what the call yields.
 */
#pragma once
// Durable tracking of files received from peers. Every id and time comes from the caller.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "td_core/records/file_transfer.hpp"
#include "tdlib/error/error.hpp"

namespace td_core::ports {

class FileTransferRepositoryPort {
public:
    // Scoped to the class because this header does not include clipboard_history.hpp, which has an
    // alias of the same name at namespace level.
    template <class T>
    using Task = boost::asio::awaitable<std::expected<T, tdlib::error::Error>>;

    virtual ~FileTransferRepositoryPort() = default;
    // These records have no size or content hash; backfill_announce_metadata supplies both later,
    // by transfer id.
    virtual Task<void> insert_pending_transfers(const std::vector<PendingFileTransfer>& transfers) = 0;
    virtual Task<void> backfill_announce_metadata(const std::string& transfer_id, std::int64_t file_size,
                                                  const std::string& content_hash) = 0;
    // The expected tests true even when it holds false, so callers must look at the contained bool
    // as well.
    virtual Task<bool> mark_transferring(const std::string& transfer_id, std::int64_t now_ms) = 0;
    virtual Task<void> touch_transfer(const std::string& transfer_id, std::int64_t now_ms) = 0;
    virtual Task<bool> mark_completed(const std::string& transfer_id, const std::optional<std::string>& content_hash,
                                      std::int64_t now_ms) = 0;
    virtual Task<void> mark_failed(const std::string& transfer_id, const std::string& reason, std::int64_t now_ms) = 0;
    // Pending rows idle since before `pending_cutoff_ms`, transferring ones since before
    // `transferring_cutoff_ms` (strictly earlier).
    virtual Task<std::vector<InFlightTransfer>> list_expired_in_flight(std::int64_t pending_cutoff_ms,
                                                                       std::int64_t transferring_cutoff_ms) = 0;
    // Fails every pending or transferring row; returns them as they were.
    virtual Task<std::vector<InFlightTransfer>> fail_orphaned_in_flight(const std::string& reason,
                                                                        std::int64_t now_ms) = 0;
    virtual Task<std::optional<EntryTransferStatus>> get_entry_transfer_status(const std::string& entry_id) = 0;
    virtual Task<std::vector<FileTransfer>> list_transfers_for_entry(const std::string& entry_id) = 0;
    // Leads from a transfer id to the key that get_entry_transfer_status and
    // list_transfers_for_entry take.
    virtual Task<std::optional<std::string>> get_entry_id_for_transfer(const std::string& transfer_id) = 0;
    virtual Task<std::optional<FileTransfer>> get_transfer(const std::string& transfer_id) = 0;
};

}  // namespace td_core::ports
