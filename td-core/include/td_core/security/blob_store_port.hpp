#pragma once
// Blob files addressed by blob id. Errors are general errors: a fixed message naming the failed
// step, with the lower error as the cause.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "td_core/bytes.hpp"
#include "td_core/ids.hpp"
#include "tdlib/error/error.hpp"
#include "tdlib/fs/large_buffer.hpp"

namespace td_core {

struct StoredBlob {
    std::filesystem::path path;
    std::optional<std::uint64_t> stored_size;
};

class BlobReaderPort {
public:
    virtual ~BlobReaderPort() = default;
    virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, tdlib::error::Error>> get(
        const BlobId& blob_id) = 0;

    // The same bytes in a block of their own, which a reader that answers with them hands on
    // without a copy. A store may keep `room_before` spare bytes of the block in front of them, for
    // a caller that transforms them in place; by default it keeps none.
    virtual boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, tdlib::error::Error>> get_block(
        const BlobId& blob_id, std::size_t room_before) {
        (void)room_before;
        auto op = get(blob_id);
        auto bytes = co_await std::move(op);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        co_return tdlib::fs::ByteBlock(std::move(*bytes));
    }
};

class BlobStorePort : public BlobReaderPort {
public:
    // The bytes are shared, not copied, with the write that may outlast a caller who stops
    // waiting; null stores an empty blob.
    virtual boost::asio::awaitable<std::expected<StoredBlob, tdlib::error::Error>> put(const BlobId& blob_id,
                                                                                       SharedBytes bytes) = 0;
};

}  // namespace td_core
