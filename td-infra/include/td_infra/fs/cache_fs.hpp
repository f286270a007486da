#pragma once
// The cache file-system port over the real file system; every call runs on the blocking pool.

#include "td_core/ports/cache_fs.hpp"

namespace td_infra::fs::cache_fs {

class CacheFs final : public td_core::ports::CacheFsPort {
public:
    boost::asio::awaitable<bool> exists(const std::filesystem::path& path) override;
    td_core::ports::Task<std::vector<td_core::ports::CacheFsEntry>> list_dir(const std::filesystem::path& path) override;
    td_core::ports::Task<void> remove_dir_all(const std::filesystem::path& path) override;
    td_core::ports::Task<void> remove_file(const std::filesystem::path& path) override;
    td_core::ports::Task<std::uint64_t> dir_size(const std::filesystem::path& path) override;
};

}  // namespace td_infra::fs::cache_fs
