#pragma once
// Large payloads travel beside the clipboard message: published into the peer node's blob store
// under the tag of the entry they belong to, named to the receiver by a fetch ticket, and fetched
// by the receiver from the device that holds them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "td_core/bytes.hpp"
#include "td_core/errors.hpp"
#include "td_core/ids.hpp"
#include "td_core/records/blob.hpp"

namespace td_core::ports {

// The compact-encoded bytes naming a blob's hash and the providing device's dial address. It has
// no text form: it is stored and sent as these bytes.
struct BlobFetchTicket {
    Bytes bytes;
    friend bool operator==(const BlobFetchTicket&, const BlobFetchTicket&) = default;
};

// Told how a fetch advances; awaited before the fetch goes on.
class BlobFetchProgressSink {
public:
    virtual ~BlobFetchProgressSink() = default;
    virtual boost::asio::awaitable<void> on_progress(std::uint64_t bytes_transferred,
                                                     std::optional<std::uint64_t> total_bytes) = 0;
};

// The largest blob fetched when the caller does not know the size to expect: the largest payload
// a capture keeps.
inline constexpr std::uint64_t kMaxBlobBytes = 500ull << 20;

template <class T>
using BlobTransferResult = boost::asio::awaitable<std::expected<T, BlobTransferError>>;

class BlobTransferPort {
public:
    virtual ~BlobTransferPort() = default;
    // Stores the bytes as a blob named by the entry's tag.
    virtual BlobTransferResult<BlobDigest> publish(std::shared_ptr<const Bytes> bytes, EntryId entry_id) = 0;
    // Imports a copy of the file as a blob named by the entry's tag.
    virtual BlobTransferResult<BlobDigest> publish_path(const std::filesystem::path& path, EntryId entry_id) = 0;
    // A ticket for a blob held completely here; NotFound otherwise.
    virtual BlobTransferResult<BlobFetchTicket> issue_ticket(const BlobDigest& hash) = 0;
    // The blob's bytes, fetched from the ticket's provider unless held here already, and tagged
    // for `entry_id`. The tag is set before the fetch's own protection from collection ends, so
    // no collection finds the blob unprotected; the caller untags the entry if it keeps nothing.
    // A provider that announces more than `max_bytes` is refused before anything is written.
    virtual BlobTransferResult<std::shared_ptr<const Bytes>> fetch(const BlobFetchTicket& ticket, EntryId entry_id,
                                                                   std::uint64_t max_bytes,
                                                                   BlobFetchProgressSink* progress) = 0;
    // The same, written to `target`; the blob's digest.
    virtual BlobTransferResult<BlobDigest> fetch_to_path(const BlobFetchTicket& ticket, EntryId entry_id,
                                                         std::uint64_t max_bytes, const std::filesystem::path& target,
                                                         BlobFetchProgressSink* progress) = 0;
    // Whether the blob is held here completely.
    virtual BlobTransferResult<bool> has(const BlobDigest& hash) = 0;
    // Points the entry's tag at the blob.
    virtual BlobTransferResult<void> tag(const BlobDigest& hash, EntryId entry_id) = 0;
    // Drops the entry's tag, so the store's collection may reclaim its blob; no tag is no error.
    virtual BlobTransferResult<void> untag(EntryId entry_id) = 0;
    // The hash a ticket names; touches neither the store nor the network.
    virtual std::expected<BlobDigest, BlobTransferError> ticket_hash(const BlobFetchTicket& ticket) const = 0;
};

}  // namespace td_core::ports
