#pragma once
// Sealing and opening of payloads with XChaCha20-Poly1305 under a 32-byte key, shared by the
// inline payload cipher, the blob file store and the key migration.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "td_core/security/key_records.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace td_infra::security::payload_seal {

enum class AeadError { InvalidKey, EncryptFailed, DecryptFailed };
std::string to_string(AeadError e);
// The variant name ("DecryptFailed"), for log fields that hold the debug form.
std::string debug_name(AeadError e);

// Fresh nonce from `rng`, ciphertext with its tag, and the 16-byte fingerprint of `aad`.
std::expected<td_core::EncryptedBlob, AeadError> seal_payload(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
    tdlib::crypto::RandomSource& rng = *tdlib::crypto::os_random());

// DecryptFailed for a nonce that is not 24 bytes or a failed authentication.
std::expected<std::vector<std::uint8_t>, AeadError> open_payload(std::span<const std::uint8_t, 32> key,
                                                                 std::span<const std::uint8_t> nonce,
                                                                 std::span<const std::uint8_t> ciphertext,
                                                                 std::span<const std::uint8_t> aad);

// The first 16 bytes of BLAKE3 over the associated data.
std::vector<std::uint8_t> aad_fingerprint(std::span<const std::uint8_t> aad);

}  // namespace td_infra::security::payload_seal
