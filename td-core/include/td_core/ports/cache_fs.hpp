#pragma once
// File-system operations on the daemon's own cache and data directories, so application code never
// touches the file system itself.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "td_core/ports/clipboard_history.hpp"

namespace td_core::ports {

struct CacheFsEntry {
    std::filesystem::path path;
    bool is_dir = false;  // a real directory; a link is not one; false when the check fails
    friend bool operator==(const CacheFsEntry&, const CacheFsEntry&) = default;
};

class CacheFsPort {
public:
    virtual ~CacheFsPort() = default;
    // Never fails: an error of the check counts as false.
    virtual boost::asio::awaitable<bool> exists(const std::filesystem::path& path) = 0;
    virtual Task<std::vector<CacheFsEntry>> list_dir(const std::filesystem::path& path) = 0;
    virtual Task<void> remove_dir_all(const std::filesystem::path& path) = 0;
    virtual Task<void> remove_file(const std::filesystem::path& path) = 0;
    // Total bytes of a file or a directory tree; 0 for a missing path. Links inside the tree count
    // as themselves; the given path itself may be a link.
    virtual Task<std::uint64_t> dir_size(const std::filesystem::path& path) = 0;
};

}  // namespace td_core::ports
