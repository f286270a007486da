/*
 * Seals and opens payloads through two pairs of calls, one awaitable behind the cipher port and
 * one synchronous. Both draw on the one session and random source the adapter holds. A sealed
 * payload opens only with the associated data it was sealed with, since the AEAD authenticates it.
 */
#pragma once
// Inline payloads sealed under the session's master key, stored as compact EncryptedBlob JSON.

#include <memory>

#include "td_core/security/cipher_ports.hpp"
#include "td_infra/security/payload_seal.hpp"
#include "td_infra/security/session.hpp"

namespace td_infra::security::blob_cipher_adapter {

class BlobCipherAdapter final : public td_core::BlobCipherPort {
public:
    explicit BlobCipherAdapter(session::EncryptionSession session,
                               std::shared_ptr<tdlib::crypto::RandomSource> rng = tdlib::crypto::os_random());

    // The arguments are views and an awaitable runs only once awaited, so the caller's buffers
    // must stay alive until it completes.
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, td_core::BlobCipherError>> encrypt(
        std::string_view scope_label, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) override;
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, td_core::BlobCipherError>> decrypt(
        std::string_view scope_label, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) override;

    // Takes no scope label, so `aad` alone ties the result to its context.
    std::expected<std::vector<std::uint8_t>, td_core::BlobCipherError> encrypt_now(
        std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) const;
    std::expected<std::vector<std::uint8_t>, td_core::BlobCipherError> decrypt_now(
        std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) const;

private:
    session::EncryptionSession session_;
    std::shared_ptr<tdlib::crypto::RandomSource> rng_;
};

}  // namespace td_infra::security::blob_cipher_adapter
