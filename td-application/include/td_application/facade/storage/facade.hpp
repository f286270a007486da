#pragma once
// Disk use of the profile and the clean-up of its cache directory.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "td_application/errors.hpp"
#include "td_core/ports/cache_fs.hpp"

namespace td_application::facade::storage {

struct StorageStats {
    std::uint64_t database_bytes = 0;
    std::uint64_t vault_bytes = 0;
    std::uint64_t cache_bytes = 0;
    std::uint64_t logs_bytes = 0;
    std::uint64_t total_bytes = 0;  // the sum of the four
    friend bool operator==(const StorageStats&, const StorageStats&) = default;
};

struct StoragePaths {
    std::filesystem::path db_path;
    std::filesystem::path vault_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path logs_dir;
    // Inside the cache directory; staged payloads not yet stored live there, so a clear keeps it.
    std::filesystem::path spool_dir;
};

class StorageFacade {
public:
    StorageFacade(StoragePaths paths, std::shared_ptr<td_core::ports::CacheFsPort> cache_fs)
        : paths_(std::move(paths)), cache_fs_(std::move(cache_fs)) {}

    // The four places measured together; the first failure ends the wait.
    boost::asio::awaitable<std::expected<StorageStats, StorageFacadeError>> stats();
    // Removes what the cache directory holds (the spool excepted) and gives the bytes freed. An
    // entry that cannot be removed is logged and skipped.
    boost::asio::awaitable<std::expected<std::uint64_t, StorageFacadeError>> clear_cache();

    const StoragePaths& paths() const { return paths_; }

private:
    StoragePaths paths_;
    std::shared_ptr<td_core::ports::CacheFsPort> cache_fs_;
};

}  // namespace td_application::facade::storage
