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
    const auto digest = tdlib::crypto::Sha256().update("td-identity-fp-v1").update(public_key).finalize();
    auto parsed = td_core::IdentityFingerprint::parse(tdlib::text::base32_encode(std::span(digest).first(10)));
    if (!parsed) {
        std::cerr << "16-char alphanumeric Base32 output is always a valid fingerprint\n";
        std::abort();
    }
    return std::move(*parsed);
}

}  // namespace td_infra::security::identity_fingerprint

namespace td_infra::security::pairing_transcript {

std::string PairingTranscriptHasher::transcript_code(std::span<const std::uint8_t> s1, std::span<const std::uint8_t> s2,
                                                     std::span<const std::uint8_t> s3, std::span<const std::uint8_t> s4,
                                                     std::span<const std::uint8_t> s5,
                                                     std::span<const std::uint8_t> s6) const {
    tdlib::crypto::Sha256 h;
    h.update("td-pairing-transcript-v1");
    for (auto s : {s1, s2, s3, s4, s5, s6}) h.update(s);
    const auto digest = h.finalize();
    return tdlib::text::base32_encode(std::span(digest).first(5));
}

}  // namespace td_infra::security::pairing_transcript
