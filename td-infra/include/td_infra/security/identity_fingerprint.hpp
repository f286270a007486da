#pragma once
#include "td_core/security/pairing_ports.hpp"

namespace td_infra::security::identity_fingerprint {

// SHA-256 over "td-identity-fp-v1" and the key; the first 10 bytes in Base32, grouped by four.
class IdentityFingerprintAdapter final : public td_core::IdentityFingerprintPort {
public:
    std::expected<td_core::IdentityFingerprint, std::string> derive_fingerprint(
        std::span<const std::uint8_t> public_key) const override;
};

}  // namespace td_infra::security::identity_fingerprint
