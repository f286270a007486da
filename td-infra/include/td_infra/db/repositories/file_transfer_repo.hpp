/*
 * Follows each received file from pending through transferring to completed or failed. The callers
 * pass the current time in, so the repository holds no clock of its own. Transfers are addressed
 * by their own id, and the entry lookups gather those belonging to one history entry.
 */
#pragma once
// SQLite repository of received-file transfers.

#include "td_core/ports/file_transfer.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

class SqliteFileTransferRepository final : public td_core::ports::FileTransferRepositoryPort {
public:
    explicit SqliteFileTransferRepository(DbPool pool) : pool_(std::move(pool)) {}

    Task<void> insert_pending_transfers(const std::vector<td_core::PendingFileTransfer>& transfers) override;
    // Size and hash can arrive after the pending row was inserted, so they are filled in
    // separately.
    Task<void> backfill_announce_metadata(const std::string& transfer_id, std::int64_t file_size,
                                          const std::string& content_hash) override;
    Task<bool> mark_transferring(const std::string& transfer_id, std::int64_t now_ms) override;
    Task<void> touch_transfer(const std::string& transfer_id, std::int64_t now_ms) override;
    Task<bool> mark_completed(const std::string& transfer_id, const std::optional<std::string>& content_hash,
                              std::int64_t now_ms) override;
    Task<void> mark_failed(const std::string& transfer_id, const std::string& reason, std::int64_t now_ms) override;
    // Both cutoffs are points in time, not durations: at 1,000,000 ms with 60,000 ms allowed, the
    // caller passes 940,000. Pending and transferring rows have separate limits.
    Task<std::vector<td_core::InFlightTransfer>> list_expired_in_flight(std::int64_t pending_cutoff_ms,
                                                                       std::int64_t transferring_cutoff_ms) override;
    // Returns the transfers concerned, so the caller can still act on them once they are no longer
    // in flight.
    Task<std::vector<td_core::InFlightTransfer>> fail_orphaned_in_flight(const std::string& reason,
                                                                        std::int64_t now_ms) override;
    // One status for the whole entry, which can have several transfers.
    Task<std::optional<td_core::EntryTransferStatus>> get_entry_transfer_status(const std::string& entry_id) override;
    Task<std::vector<td_core::FileTransfer>> list_transfers_for_entry(const std::string& entry_id) override;
    Task<std::optional<std::string>> get_entry_id_for_transfer(const std::string& transfer_id) override;
    Task<std::optional<td_core::FileTransfer>> get_transfer(const std::string& transfer_id) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories
