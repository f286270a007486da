/*
 * Plain value types passed between the transfer storage port and its callers. A pending record
 * goes in when a transfer is registered, the full record comes back from lookups, and a shorter
 * one comes back from the calls that find expired or orphaned transfers.
 */
#pragma once
// Durable progress records of files received from peers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "td_core/file_transfer_status.hpp"

namespace td_core {

// Has no status field: a transfer handed over in this form is pending by definition.
struct PendingFileTransfer {
    std::string transfer_id;
    std::string entry_id;
    std::string filename;
    std::string source_device;
    std::filesystem::path cached_path;
    std::int64_t created_at_ms = 0;
};

struct FileTransfer {
    std::string transfer_id;
    std::string entry_id;
    std::string filename;
    // Absent means not known yet, which differs from 0, the size of an empty file.
    std::optional<std::int64_t> file_size;
    std::optional<std::string> content_hash;
    FileTransferStatus status = FileTransferStatus::Pending;
    std::string source_device;
    std::filesystem::path cached_path;  // empty when none was recorded
    std::optional<std::string> failure_reason;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    friend bool operator==(const FileTransfer&, const FileTransfer&) = default;
};

struct InFlightTransfer {
    std::string transfer_id;
    std::string entry_id;
    std::filesystem::path cached_path;
    // From fail_orphaned_in_flight this is the state before the call, so it does not read Failed.
    FileTransferStatus status = FileTransferStatus::Pending;
    friend bool operator==(const InFlightTransfer&, const InFlightTransfer&) = default;
};

// The aggregate over every transfer of one entry.
struct EntryTransferStatus {
    std::string entry_id;
    FileTransferStatus status = FileTransferStatus::Pending;
    std::optional<std::string> failure_reason;  // only when the aggregate is Failed
    std::vector<std::string> transfer_ids;
    friend bool operator==(const EntryTransferStatus&, const EntryTransferStatus&) = default;
};

}  // namespace td_core
