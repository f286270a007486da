/*
 * Encrypts and decrypts byte blobs under the session's master key, keeping the sealed form as a
 * JSON record. Both directions check that the session is ready, fetch the key for that one call
 * and turn failures into BlobCipherError kinds. The awaitable methods wrap the synchronous ones.
 */
#include "td_infra/security/blob_cipher_adapter.hpp"

#include "td_core/security/key_records_json.hpp"

namespace td_infra::security::blob_cipher_adapter {

using payload_seal::AeadError;
using payload_seal::open_payload;
using payload_seal::seal_payload;

using td_core::BlobCipherError;
using Kind = BlobCipherError::Kind;
using Bytes = std::vector<std::uint8_t>;

// rng must not be null, since encrypt_now dereferences it without a check.
BlobCipherAdapter::BlobCipherAdapter(session::EncryptionSession session, std::shared_ptr<tdlib::crypto::RandomSource> rng)
    : session_(std::move(session)), rng_(std::move(rng)) {}

// The same aad must be passed again to decrypt_now, which takes it from its caller and not from
// the record.
std::expected<Bytes, BlobCipherError> BlobCipherAdapter::encrypt_now(std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> aad) const {
    // Tested before the key is fetched, so a locked session is reported as NotUnlocked and not as
    // Internal.
    if (!session_.is_ready()) return std::unexpected(BlobCipherError{Kind::NotUnlocked, {}});
    auto key = session_.get_master_key();
    if (!key) return std::unexpected(BlobCipherError{Kind::Internal, key.error().to_string()});
    auto sealed = seal_payload(key->bytes(), plaintext, aad, *rng_);
    if (!sealed) return std::unexpected(BlobCipherError{Kind::Internal, to_string(sealed.error())});
    return td_core::encrypted_blob_to_json(*sealed);
}

std::expected<Bytes, BlobCipherError> BlobCipherAdapter::decrypt_now(std::span<const std::uint8_t> sealed,
                                                                     std::span<const std::uint8_t> aad) const {
    if (!session_.is_ready()) return std::unexpected(BlobCipherError{Kind::NotUnlocked, {}});
    auto record = td_core::encrypted_blob_from_json(
        std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
    if (!record) return std::unexpected(BlobCipherError{Kind::InvalidCiphertext, {}});
    // Both tags must match exactly; a record of another scheme is refused before the key is
    // fetched.
    if (record->aead != "XChaCha20Poly1305" || record->version != "V1") {
        return std::unexpected(BlobCipherError{Kind::InvalidCiphertext, {}});
    }
    auto key = session_.get_master_key();
    if (!key) return std::unexpected(BlobCipherError{Kind::Internal, key.error().to_string()});
    auto plain = open_payload(key->bytes(), record->nonce, record->ciphertext, aad);
    if (!plain) {
        // A failed authentication looks the same for a wrong key, altered bytes or a different
        // aad, so it counts as bad input. Other errors are Internal and keep their text.
        if (plain.error() == AeadError::DecryptFailed) return std::unexpected(BlobCipherError{Kind::InvalidCiphertext, {}});
        return std::unexpected(BlobCipherError{Kind::Internal, to_string(plain.error())});
    }
    return std::move(*plain);
}

boost::asio::awaitable<std::expected<Bytes, BlobCipherError>> BlobCipherAdapter::encrypt(
    std::string_view, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
    // Nothing is awaited here, so the work runs in one go on the resuming thread. The body starts
    // only when awaited, so the spans must stay valid until then.
    co_return encrypt_now(plaintext, aad);
}

boost::asio::awaitable<std::expected<Bytes, BlobCipherError>> BlobCipherAdapter::decrypt(
    std::string_view, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
    co_return decrypt_now(sealed, aad);
}

}  // namespace td_infra::security::blob_cipher_adapter
