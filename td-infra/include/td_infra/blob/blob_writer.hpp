#pragma once
// Stores a payload at most once per content hash: look up, write through the blob store when the
// hash is new, record the row, and fall back to the winner's row when a concurrent writer of the
// same content inserted first.

#include <memory>

#include "td_core/ports/blob.hpp"
#include "td_core/security/blob_store_port.hpp"
#include "tdlib/async/clock.hpp"

namespace td_infra::blob::blob_writer {

class BlobWriter final : public td_core::ports::BlobWriterPort {
public:
    BlobWriter(std::shared_ptr<td_core::BlobStorePort> store, std::shared_ptr<td_core::ports::BlobRepositoryPort> repo,
               std::shared_ptr<const tdlib::async::ClockPort> clock)
        : store_(std::move(store)), repo_(std::move(repo)), clock_(std::move(clock)) {}

    boost::asio::awaitable<std::expected<td_core::BlobId, tdlib::error::Error>> write_if_absent(
        const td_core::clipboard::ContentHash& content_hash, td_core::SharedBytes bytes) override;

private:
    std::shared_ptr<td_core::BlobStorePort> store_;
    std::shared_ptr<td_core::ports::BlobRepositoryPort> repo_;
    std::shared_ptr<const tdlib::async::ClockPort> clock_;
};

}  // namespace td_infra::blob::blob_writer
