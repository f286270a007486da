#pragma once
// What a fetch of an inbound copy's files leaves in the file cache when the daemon stops before
// the entry is stored: "peer-blobs/<local entry id>/" with files for an entry that never was.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace td_infra::db {
class DbPool;
}

namespace td_bootstrap::file_cache_leftovers {

struct Removed {
    std::size_t files = 0;
    std::size_t dirs = 0;
};

// Whether the history holds the entry of this id; an error text when that cannot be told.
using EntryExists = std::function<std::expected<bool, std::string>(const std::string& entry_id)>;

// Removes, below `file_cache_dir`/peer-blobs, the directories named as a local entry id whose
// entry `exists` says is not there: their regular files, then the directory once empty. Nothing
// else is touched: no link is followed or removed, and a name that is not an entry id, or
// anything but a regular file inside such a directory, is left where it is. Run at start, before
// any fetch begins. Failures are logged.
Removed remove_leftovers(const std::filesystem::path& file_cache_dir, const EntryExists& exists);

// The same against the history in `pool`.
Removed remove_leftovers(const std::filesystem::path& file_cache_dir, const td_infra::db::DbPool& pool);

}  // namespace td_bootstrap::file_cache_leftovers
