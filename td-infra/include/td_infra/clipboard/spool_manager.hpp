#pragma once
// The spool directory: one raw file per staged representation, named after its id, kept between
// capture and materialisation into a blob. The total size is bounded; over the bound the oldest
// files go first, never the one just written.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "td_core/bytes.hpp"
#include "td_core/ids.hpp"
#include "tdlib/error/error.hpp"

namespace td_infra::clipboard::spool_manager {

struct SpoolEntry {
    td_core::RepresentationId representation_id;
    std::filesystem::path file_path;
    std::uint64_t size_bytes = 0;
    std::int64_t modified_ms = 0;
};

struct SpoolWriteResult {
    SpoolEntry entry;
    // Files removed to keep the spool within its bound.
    std::vector<td_core::RepresentationId> evicted;
};

// Subdirectory of the spool holding files being written; the listing skips directories.
inline constexpr const char* kTempDirName = ".tmp";

class SpoolManager {
public:
    SpoolManager(std::filesystem::path spool_dir, std::uint64_t max_bytes);

    const std::filesystem::path& spool_dir() const noexcept { return spool_dir_; }
    std::uint64_t max_bytes() const noexcept { return max_bytes_; }
    std::filesystem::path path_of(const td_core::RepresentationId& id) const { return spool_dir_ / id.str(); }

    // Blocking forms; the awaitable forms below run them on the blocking pool.
    std::expected<SpoolWriteResult, tdlib::error::Error> write_blocking(const td_core::RepresentationId& id,
                                                                        std::span<const std::uint8_t> bytes) const;
    std::expected<std::optional<td_core::Bytes>, tdlib::error::Error> read_blocking(
        const td_core::RepresentationId& id) const;
    std::expected<void, tdlib::error::Error> delete_blocking(const td_core::RepresentationId& id) const;
    std::expected<std::vector<SpoolEntry>, tdlib::error::Error> list_entries_blocking() const;
    // Removes leftovers of writes that a crash interrupted and answers the ids they were written
    // for (each once). Only safe while nothing writes.
    std::vector<td_core::RepresentationId> clear_temporaries_blocking() const;

    // The job shares the bytes, so they stay alive while it writes even if the caller stops waiting.
    boost::asio::awaitable<std::expected<SpoolWriteResult, tdlib::error::Error>> write(td_core::RepresentationId id,
                                                                                       td_core::SharedBytes bytes) const;
    boost::asio::awaitable<std::expected<std::optional<td_core::Bytes>, tdlib::error::Error>> read(
        td_core::RepresentationId id) const;
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> remove(td_core::RepresentationId id) const;
    boost::asio::awaitable<std::expected<std::vector<SpoolEntry>, tdlib::error::Error>> list_entries() const;
    boost::asio::awaitable<std::expected<std::vector<td_core::RepresentationId>, tdlib::error::Error>>
    clear_temporaries() const;

private:
    std::filesystem::path spool_dir_;
    std::uint64_t max_bytes_;
};

// Ids name files in the spool: refuse anything that could leave it or hide in it.
bool is_valid_spool_name(std::string_view name);

}  // namespace td_infra::clipboard::spool_manager
