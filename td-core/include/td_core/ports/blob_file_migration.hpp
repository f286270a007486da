#pragma once
// Blob files (payloads and thumbnails) through a space switch. They are sealed under the space's
// master key like inline data, so they follow it: each gets a copy sealed under the run's
// migration key beside it, is re-sealed from that copy under the new key, and the copies go.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "td_core/ids.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "td_core/security/key_migration_port.hpp"

namespace td_core::ports {

struct BlobFileMigrationError {
    enum class Kind { Storage, Cipher, KeyMigration };
    Kind kind;
    std::string message;                                          // Storage: the file system's text
    BlobCipherError cipher{BlobCipherError::Kind::Internal, {}};  // Cipher
    KeyMigrationError key_migration{KeyMigrationError::Kind::Internal, {}};  // KeyMigration
    std::string to_string() const;
};

class BlobFileMigrationPort {
public:
    template <class T>
    using Task = boost::asio::awaitable<std::expected<T, BlobFileMigrationError>>;

    virtual ~BlobFileMigrationPort() = default;
    // Every blob file of the store.
    virtual Task<std::vector<BlobId>> list_blob_files() = 0;
    // Writes the file's copy under the run's migration key, replacing an older copy; false when
    // the file has gone meanwhile.
    virtual Task<bool> back_up(std::string run_id, BlobId blob_id) = 0;
    // The blob files that have a copy.
    virtual Task<std::vector<BlobId>> list_backups() = 0;
    // Replaces the file with its copy sealed under the session's current key (whatever the file
    // held before); false when there is no copy or the file itself has gone.
    virtual Task<bool> swap_from_backup(std::string run_id, BlobId blob_id) = 0;
    // Whether the file opens under the session's current key.
    virtual Task<bool> opens_under_current_key(BlobId blob_id) = 0;
    // Removes every copy, and the temporaries of copies cut short; how many copies there were.
    virtual Task<std::size_t> discard_backups() = 0;
};

}  // namespace td_core::ports
