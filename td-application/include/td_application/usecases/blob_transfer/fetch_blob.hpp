#pragma once
// Fetches one blob named by a peer's ticket, tagged for the entry it belongs to so the store keeps
// it, and records its content in the blob reference cache.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "td_application/errors.hpp"
#include "td_core/bytes.hpp"
#include "td_core/ids.hpp"
#include "td_core/ports/blob.hpp"
#include "td_core/ports/blob_transfer.hpp"
#include "td_core/ports/plaintext_hasher.hpp"
#include "td_core/records/blob.hpp"

namespace td_application::usecases::blob_transfer::fetch_blob {

struct FetchedBlob {
    td_core::EntryId entry_id;
    td_core::SharedBytes bytes;
    td_core::PlaintextHash plaintext_hash;
    td_core::BlobDigest digest;
};

struct FetchedBlobFile {
    td_core::EntryId entry_id;
    // A file's blob is keyed by its own digest: these are the same 32 bytes as `digest`.
    td_core::PlaintextHash plaintext_hash;
    td_core::BlobDigest digest;
    // The file's size after the fetch; 0 when it cannot be read.
    std::uint64_t bytes_written = 0;
};

struct FetchBlobPorts {
    std::shared_ptr<const td_core::ports::PlaintextHasherPort> hasher;
    std::shared_ptr<td_core::ports::BlobTransferPort> blobs;
    std::shared_ptr<td_core::ports::BlobReferenceRepositoryPort> references;
};

class FetchBlobUseCase {
public:
    explicit FetchBlobUseCase(FetchBlobPorts ports);

    // `progress` may be null; it is called while data arrives. A blob larger than `max_bytes` is
    // refused. A failed fetch leaves no tag for the entry.
    boost::asio::awaitable<std::expected<FetchedBlob, FetchBlobError>> fetch(td_core::ports::BlobFetchTicket ticket,
                                                                             td_core::EntryId entry_id, std::uint64_t max_bytes,
                                                                             td_core::ports::BlobFetchProgressSink* progress) const;
    boost::asio::awaitable<std::expected<FetchedBlobFile, FetchBlobError>> fetch_to_path(
        td_core::ports::BlobFetchTicket ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
        std::filesystem::path destination, td_core::ports::BlobFetchProgressSink* progress) const;
    // Drops the entry's blob tag, for an entry that is not kept after all: the store's
    // collection then reclaims what was fetched for it.
    boost::asio::awaitable<std::expected<void, FetchBlobError>> release(td_core::EntryId entry_id) const;

private:
    // The fetches themselves; the entry's tag may be left set on failure.
    boost::asio::awaitable<std::expected<FetchedBlob, FetchBlobError>> fetch_tagged(
        td_core::ports::BlobFetchTicket ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
        td_core::ports::BlobFetchProgressSink* progress) const;
    boost::asio::awaitable<std::expected<FetchedBlobFile, FetchBlobError>> fetch_file_tagged(
        td_core::ports::BlobFetchTicket ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
        std::filesystem::path destination, td_core::ports::BlobFetchProgressSink* progress) const;
    boost::asio::awaitable<void> drop_tag_after_failure(td_core::EntryId entry_id) const;

    FetchBlobPorts ports_;
};

}  // namespace td_application::usecases::blob_transfer::fetch_blob
