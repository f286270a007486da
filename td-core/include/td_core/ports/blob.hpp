#pragma once
// Blob rows, the write-once blob writer, and the plaintext-to-digest cache of published blobs.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "td_core/bytes.hpp"
#include "td_core/records/blob.hpp"
#include "tdlib/error/error.hpp"

namespace td_core::ports {

class BlobRepositoryPort {
public:
    virtual ~BlobRepositoryPort() = default;
    virtual boost::asio::awaitable<std::expected<void, tdlib::error::Error>> insert_blob(const Blob& blob) = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<Blob>, tdlib::error::Error>> query_blob_by_hash(
        const clipboard::ContentHash& content_hash) = 0;
};

class BlobWriterPort {
public:
    virtual ~BlobWriterPort() = default;
    // Stores the bytes at most once per content hash; the id they are stored under.
    virtual boost::asio::awaitable<std::expected<BlobId, tdlib::error::Error>> write_if_absent(
        const clipboard::ContentHash& content_hash, SharedBytes bytes) = 0;
};

// Errors are plain message texts.
class BlobReferenceRepositoryPort {
public:
    virtual ~BlobReferenceRepositoryPort() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<BlobDigest>, std::string>> get_reference(
        const PlaintextHash& plaintext_hash) = 0;
    // Last write wins.
    virtual boost::asio::awaitable<std::expected<void, std::string>> upsert_reference(PlaintextHash plaintext_hash,
                                                                                      BlobDigest digest) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> delete_reference(
        const PlaintextHash& plaintext_hash) = 0;
};

}  // namespace td_core::ports
