#pragma once
// Pieces of the composition root that touch the profile's files directly: the device identity,
// the one-time purge of old-format blob files, and the private spool directory.
#include <expected>
#include <filesystem>
#include <string>

#include "td_bootstrap/errors.hpp"

namespace td_bootstrap::assembly {

// The device id kept in "device_id.txt" in `vault_dir`, created when missing or blank.
// Failure: SettingsInit "Failed to create device identity: ...".
std::expected<std::string, BootstrapInitError> load_or_create_device_id(const std::filesystem::path& vault_dir);

// Deletes blob files of the older format from "blobs" in `vault_dir` once; never fails.
void purge_v2_blobs(const std::filesystem::path& vault_dir);

// Creates the spool directory with mode 0700. Failure: BlobStorageInit "Failed to create spool: ...".
std::expected<std::filesystem::path, BootstrapInitError> ensure_spool_dir(const std::filesystem::path& spool_dir);

}  // namespace td_bootstrap::assembly
