#pragma once
// Blob files compressed, sealed under the space master key and framed as "TDBL" files:
// magic "TDBL", version byte 1, 24-byte nonce, ciphertext with its tag to the end of the file.

#include <memory>

#include "td_core/clipboard/representation.hpp"
#include "td_core/security/blob_store_port.hpp"
#include "td_infra/security/session.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace td_infra::security::encrypted_blob_store {

inline constexpr std::size_t kHeaderSize = 29;
// Largest plaintext a blob file may hold; larger payloads are refused when written, since they
// could never be read back.
inline constexpr std::uint64_t kMaxPlaintextSize = td_core::clipboard::kMaxPayloadBytes;

// The error `put` gives for a payload over the limit: retrying cannot help.
struct BlobTooLarge {
    std::uint64_t size;
    std::string to_string() const;
};

class EncryptedBlobStore final : public td_core::BlobStorePort {
public:
    EncryptedBlobStore(std::shared_ptr<td_core::BlobStorePort> inner, session::EncryptionSession session,
                       std::shared_ptr<tdlib::crypto::RandomSource> rng = tdlib::crypto::os_random());

    boost::asio::awaitable<std::expected<td_core::StoredBlob, tdlib::error::Error>> put(
        const td_core::BlobId& blob_id, td_core::SharedBytes bytes) override;
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, tdlib::error::Error>> get(
        const td_core::BlobId& blob_id) override;
    // The payload, decompressed where the file was read when it fits there (the file is read with
    // room in front for that; the caller's room is not kept).
    boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, tdlib::error::Error>> get_block(
        const td_core::BlobId& blob_id, std::size_t room_before) override;

    // The file bytes for a payload (no I/O), and the payload of file bytes.
    std::expected<std::vector<std::uint8_t>, tdlib::error::Error> seal_file(const td_core::BlobId& blob_id,
                                                                           std::span<const std::uint8_t> plaintext,
                                                                           std::size_t* compressed_size = nullptr) const;
    std::expected<std::vector<std::uint8_t>, tdlib::error::Error> open_file(const td_core::BlobId& blob_id,
                                                                           std::span<const std::uint8_t> file,
                                                                           std::size_t* compressed_size = nullptr) const;

private:
    // The payload of the stored file; `as_vector` makes it a vector (taken over whole) off the
    // caller's thread.
    boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, tdlib::error::Error>> read(
        const td_core::BlobId& blob_id, bool as_vector);

    std::shared_ptr<td_core::BlobStorePort> inner_;
    session::EncryptionSession session_;
    std::shared_ptr<tdlib::crypto::RandomSource> rng_;
};

}  // namespace td_infra::security::encrypted_blob_store
