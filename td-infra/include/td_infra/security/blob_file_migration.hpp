#pragma once
// Blob files through a space switch: beside each file a copy sealed under the run's migration
// key ("{blob_id}.switch-copy"), the file re-sealed from it under the session's current key
// (temporary + rename), and the copies removed at the end.

#include <filesystem>
#include <memory>

#include "td_core/ports/blob_file_migration.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/session.hpp"

namespace td_infra::security::blob_file_migration {

inline constexpr std::string_view kCopySuffix = ".switch-copy";

class BlobFileMigrationAdapter final : public td_core::ports::BlobFileMigrationPort {
public:
    // `root` is the directory of the encrypted blob store's files.
    BlobFileMigrationAdapter(std::filesystem::path root, session::EncryptionSession session,
                             std::shared_ptr<td_core::KeyMigrationPort> key_migration,
                             std::uint64_t max_file_bytes = blob::filesystem_store::FilesystemBlobStore::kMaxFileBytes);

    Task<std::vector<td_core::BlobId>> list_blob_files() override;
    Task<bool> back_up(std::string run_id, td_core::BlobId blob_id) override;
    Task<std::vector<td_core::BlobId>> list_backups() override;
    Task<bool> swap_from_backup(std::string run_id, td_core::BlobId blob_id) override;
    Task<bool> opens_under_current_key(td_core::BlobId blob_id) override;
    Task<std::size_t> discard_backups() override;

private:
    std::filesystem::path root_;
    session::EncryptionSession session_;
    encrypted_blob_store::EncryptedBlobStore sealer_;
    std::shared_ptr<td_core::KeyMigrationPort> key_migration_;
    std::uint64_t max_file_bytes_;
};

}  // namespace td_infra::security::blob_file_migration
