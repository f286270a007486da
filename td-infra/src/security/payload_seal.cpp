/*
 * Seals and opens byte payloads with an AEAD under a 32-byte key, and names the errors for
 * messages and logs. Sealing returns a blob with everything but the key and aad that opening
 * needs; open_payload takes the nonce and ciphertext from it as separate arguments.
 */
#include "td_infra/security/payload_seal.hpp"

#include "tdlib/blake3/blake3.hpp"

namespace td_infra::security::payload_seal {

namespace tc = tdlib::crypto;

std::string to_string(AeadError e) {
    switch (e) {
        case AeadError::InvalidKey: return "invalid key length";
        case AeadError::EncryptFailed: return "AEAD encryption failed";
        case AeadError::DecryptFailed: return "AEAD decryption failed (key mismatch / corrupted ciphertext)";
    }
    return {};
}

std::string debug_name(AeadError e) {
    switch (e) {
        case AeadError::InvalidKey: return "InvalidKey";
        case AeadError::EncryptFailed: return "EncryptFailed";
        case AeadError::DecryptFailed: return "DecryptFailed";
    }
    return {};
}

// Keeps the first 16 bytes of an unkeyed BLAKE3 digest. It only records which aad was used:
// open_payload never compares it, and the aad is bound by the AEAD itself.
std::vector<std::uint8_t> aad_fingerprint(std::span<const std::uint8_t> aad) {
    const auto digest = tdlib::blake3::hash(aad);
    return {digest.begin(), digest.begin() + 16};
}

std::expected<td_core::EncryptedBlob, AeadError> seal_payload(std::span<const std::uint8_t, 32> key,
                                                              std::span<const std::uint8_t> plaintext,
                                                              std::span<const std::uint8_t> aad,
                                                              tc::RandomSource& rng) {
    tc::SecretArray<32> k(key);
    td_core::EncryptedBlob out;
    out.version = "V1";
    out.aead = "XChaCha20Poly1305";
    out.nonce.resize(tc::kAeadNonceBytes);
    // Each seal draws a new nonce, because repeating one under the same key would break the
    // cipher's protection.
    rng.fill(out.nonce);
    out.ciphertext = tc::aead_seal(k.view(), std::span<const std::uint8_t, 24>(out.nonce.data(), 24), plaintext, aad);
    out.aad_fingerprint = aad_fingerprint(aad);
    return out;
}

std::expected<std::vector<std::uint8_t>, AeadError> open_payload(std::span<const std::uint8_t, 32> key,
                                                                 std::span<const std::uint8_t> nonce,
                                                                 std::span<const std::uint8_t> ciphertext,
                                                                 std::span<const std::uint8_t> aad) {
    // Must come before the fixed 24-byte view below, which would otherwise reach past the end of a
    // shorter nonce.
    if (nonce.size() != tc::kAeadNonceBytes) return std::unexpected(AeadError::DecryptFailed);
    tc::SecretArray<32> k(key);
    auto opened = tc::aead_open(k.view(), std::span<const std::uint8_t, 24>(nonce.data(), 24), ciphertext, aad);
    if (!opened) return std::unexpected(AeadError::DecryptFailed);
    return std::move(*opened);
}

}  // namespace td_infra::security::payload_seal
