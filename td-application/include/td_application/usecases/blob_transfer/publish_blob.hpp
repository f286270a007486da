#pragma once
// Makes one buffer or one file fetchable by the paired devices: stored in the blob store under
// the entry's tag, recorded in the blob reference cache, and named by a fetch ticket. A buffer
// already published is found through the cache by its plaintext digest and not stored again.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <variant>

#include "td_application/errors.hpp"
#include "td_core/bytes.hpp"
#include "td_core/ids.hpp"
#include "td_core/ports/blob.hpp"
#include "td_core/ports/blob_transfer.hpp"
#include "td_core/ports/plaintext_hasher.hpp"

namespace td_application::usecases::blob_transfer::publish_blob {

struct PublishBytes {
    td_core::EntryId entry_id;
    std::shared_ptr<const td_core::Bytes> bytes;
};

struct PublishPath {
    std::filesystem::path path;
    td_core::EntryId entry_id;
};

using PublishBlobRequest = std::variant<PublishBytes, PublishPath>;

struct PublishedBlob {
    td_core::ports::BlobFetchTicket ticket;
    // A buffer found in the cache whose blob the store still held whole.
    bool reused_existing = false;
};

struct PublishBlobPorts {
    std::shared_ptr<const td_core::ports::PlaintextHasherPort> hasher;
    std::shared_ptr<td_core::ports::BlobTransferPort> blobs;
    std::shared_ptr<td_core::ports::BlobReferenceRepositoryPort> references;
};

class PublishBlobUseCase {
public:
    explicit PublishBlobUseCase(PublishBlobPorts ports);

    // A failure after the blob was stored leaves it stored and tagged.
    boost::asio::awaitable<std::expected<PublishedBlob, PublishBlobError>> execute(PublishBlobRequest request) const;

private:
    boost::asio::awaitable<std::expected<PublishedBlob, PublishBlobError>> publish_bytes(const PublishBytes& request) const;
    boost::asio::awaitable<std::expected<PublishedBlob, PublishBlobError>> publish_path(const PublishPath& request) const;

    PublishBlobPorts ports_;
};

}  // namespace td_application::usecases::blob_transfer::publish_blob
