#pragma once
// The "TD3" container that carries clipboard payloads between devices: optionally compressed,
// cut into 256 KiB chunks, each sealed under the space master key with a nonce and associated
// data derived from a per-container transfer id and the chunk index.

#include <cstdint>
#include <memory>

#include "td_core/security/cipher_ports.hpp"
#include "td_infra/security/session.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace td_infra::clipboard::chunked_transfer {

inline constexpr std::uint32_t CHUNK_SIZE = 262144;
inline constexpr std::uint32_t MAX_DECOMPRESSED_SIZE = 134217728;
inline constexpr std::size_t kCompressionThreshold = 8192;
inline constexpr std::size_t kStreamingThreshold = 1048576;
inline constexpr std::size_t kHeaderSize = 37;

class ChunkedTransferCipher final : public td_core::TransferCipherPort {
public:
    explicit ChunkedTransferCipher(security::session::EncryptionSession session,
                                   std::shared_ptr<tdlib::crypto::RandomSource> rng = tdlib::crypto::os_random());

    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, td_core::TransferCipherError>> encrypt(
        std::span<const std::uint8_t> plaintext) override;
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, td_core::TransferCipherError>> decrypt(
        std::span<const std::uint8_t> container) override;

    // The same work without the coroutine frame (the ports above call these).
    std::expected<std::vector<std::uint8_t>, td_core::TransferCipherError> encrypt_now(
        std::span<const std::uint8_t> plaintext) const;
    std::expected<std::vector<std::uint8_t>, td_core::TransferCipherError> decrypt_now(
        std::span<const std::uint8_t> container) const;

private:
    security::session::EncryptionSession session_;
    std::shared_ptr<tdlib::crypto::RandomSource> rng_;
};

}  // namespace td_infra::clipboard::chunked_transfer
