#pragma once
// Stored blobs and the cache from plaintext hashes to the digests of their published ciphertext.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "td_core/clipboard/hash.hpp"
#include "td_core/ids.hpp"

namespace td_core {

struct LocalFs {
    std::filesystem::path storage_path;
    friend bool operator==(const LocalFs&, const LocalFs&) = default;
};
struct EncryptedFs {
    std::filesystem::path storage_path;
    std::string encryption_algo;
    friend bool operator==(const EncryptedFs&, const EncryptedFs&) = default;
};
using StorageBackend = std::variant<LocalFs, EncryptedFs>;

struct Blob {
    BlobId blob_id;
    StorageBackend storage;
    std::int64_t size_bytes = 0;
    clipboard::ContentHash content_hash;
    std::int64_t created_at_ms = 0;
    std::optional<std::int64_t> compressed_size;
    friend bool operator==(const Blob&, const Blob&) = default;
};

// Hash of plaintext bytes, computed by the blob transfer adapter.
struct PlaintextHash {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const PlaintextHash&, const PlaintextHash&) = default;
};
// Content-addressed identity of the ciphertext the blob transfer published.
struct BlobDigest {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const BlobDigest&, const BlobDigest&) = default;
};

}  // namespace td_core
