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
};

class BlobStorePort : public BlobReaderPort {
public:
    // The bytes are shared, not copied, with the write that may outlast a caller who stops
    // waiting; null stores an empty blob.
    virtual boost::asio::awaitable<std::expected<StoredBlob, tdlib::error::Error>> put(const BlobId& blob_id,
                                                                                       SharedBytes bytes) = 0;
};

}  // namespace td_core
