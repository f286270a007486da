/*
 * Turns a 32-byte public key into a short printable fingerprint by hashing it behind a fixed
 * prefix and Base32-encoding the start of the digest.
 */
#include "td_infra/security/identity_fingerprint.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/encoding.hpp"

namespace td_infra::security::identity_fingerprint {

std::expected<td_core::IdentityFingerprint, std::string> IdentityFingerprintAdapter::derive_fingerprint(
    std::span<const std::uint8_t> public_key) const {
    if (public_key.size() != 32) {
        return std::unexpected(
            fmt::format("identity fingerprint derivation failed: Invalid public key length: expected {}, got {}", 32,
                        public_key.size()));
    }
    // The prefix keeps this digest apart from a plain SHA-256 of the same key; changing it changes
    // the resulting fingerprints.
    const auto digest = tdlib::crypto::Sha256().update("td-identity-fp-v1").update(public_key).finalize();
    // 10 bytes are 80 bits, and at 5 bits a character that gives exactly 16 characters with no
    // padding.
    auto parsed = td_core::IdentityFingerprint::parse(tdlib::text::base32_encode(std::span(digest).first(10)));
    if (!parsed) {
        std::cerr << "16-char alphanumeric Base32 output is always a valid fingerprint\n";
        std::abort();
    }
    return std::move(*parsed);
}

}  // namespace td_infra::security::identity_fingerprint
