#pragma once
// The sealed record and the key-slot records. Plain values; byte strings of any length (length
// rules are applied where a record is used).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tdlib/time/time.hpp"

namespace td_core {

using ByteString = std::vector<std::uint8_t>;

struct EncryptedBlob {
    std::string version;
    std::string aead;
    ByteString nonce;
    ByteString ciphertext;
    std::optional<ByteString> aad_fingerprint;
    friend bool operator==(const EncryptedBlob&, const EncryptedBlob&) = default;
};

struct KdfParamsV1 {
    std::uint32_t mem_kib = 0;
    std::uint32_t iters = 0;
    std::uint32_t parallelism = 0;
    friend bool operator==(const KdfParamsV1&, const KdfParamsV1&) = default;
};

struct KdfParams {
    std::string alg;
    KdfParamsV1 params;
    friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

struct KeyScope {
    std::string profile_id;
    // "profile:{id}": names the stored key-encryption key and appears in log fields.
    std::string identifier() const { return "profile:" + profile_id; }
    friend bool operator==(const KeyScope&, const KeyScope&) = default;
};

struct WrappedMasterKey {
    EncryptedBlob blob;
    friend bool operator==(const WrappedMasterKey&, const WrappedMasterKey&) = default;
};

struct KeySlot {
    std::string version;
    KeyScope scope;
    KdfParams kdf;
    ByteString salt;
    std::optional<WrappedMasterKey> wrapped_master_key;
    friend bool operator==(const KeySlot&, const KeySlot&) = default;
};

// A time of the key slot file, written as RFC 3339 text in UTC.
struct KeySlotTimestamp {
    tdlib::time::UtcDateTime at;
    friend bool operator==(const KeySlotTimestamp&, const KeySlotTimestamp&) = default;
};

// The record of the key slot file.
struct KeySlotFile {
    std::string version;
    KeyScope scope;
    KdfParams kdf;
    ByteString salt;
    EncryptedBlob wrapped_master_key;
    std::optional<KeySlotTimestamp> created_at;
    std::optional<KeySlotTimestamp> updated_at;
    friend bool operator==(const KeySlotFile&, const KeySlotFile&) = default;
};

}  // namespace td_core
