#pragma once
// One file per blob in one directory, named by the blob id; bytes stored exactly as given.

#include <cstdint>
#include <filesystem>

#include "td_core/security/blob_store_port.hpp"

namespace td_infra::blob::filesystem_store {

class FilesystemBlobStore final : public td_core::BlobStorePort {
public:
    // A blob file holds at most 500 MiB of payload, compressed (a little larger at worst), sealed
    // and framed; a larger file is refused before it is read.
    static constexpr std::uint64_t kMaxFileBytes = 512ull << 20;

    explicit FilesystemBlobStore(std::filesystem::path root, std::uint64_t max_file_bytes = kMaxFileBytes)
        : root_(std::move(root)), max_file_bytes_(max_file_bytes) {}

    boost::asio::awaitable<std::expected<td_core::StoredBlob, tdlib::error::Error>> put(
        const td_core::BlobId& blob_id, td_core::SharedBytes bytes) override;
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, tdlib::error::Error>> get(
        const td_core::BlobId& blob_id) override;
    // The file read straight into the block, with the room asked for.
    boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, tdlib::error::Error>> get_block(
        const td_core::BlobId& blob_id, std::size_t room_before) override;

    // The blocking work behind the operations.
    std::expected<td_core::StoredBlob, tdlib::error::Error> put_now(const td_core::BlobId& blob_id,
                                                                    std::span<const std::uint8_t> bytes) const;
    std::expected<std::vector<std::uint8_t>, tdlib::error::Error> get_now(const td_core::BlobId& blob_id) const;
    std::expected<tdlib::fs::ByteBlock, tdlib::error::Error> get_block_now(const td_core::BlobId& blob_id,
                                                                          std::size_t room_before) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::expected<std::filesystem::path, tdlib::error::Error> path_of(const td_core::BlobId& blob_id) const;

    std::filesystem::path root_;
    std::uint64_t max_file_bytes_;
};

}  // namespace td_infra::blob::filesystem_store
