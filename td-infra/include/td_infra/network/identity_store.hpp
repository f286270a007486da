#pragma once
// The device's node identity: an Ed25519 secret key (its 32-byte seed) kept in the profile's
// secret store and nowhere else. The public key is the peer node's endpoint id; the identity
// fingerprint is derived from it on every call and never stored.

#include <array>
#include <memory>
#include <string_view>

#include "td_core/ports/local_identity.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_core/security/secure_storage_port.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace td_infra::network::identity_store {

// The secret-store entry of the identity, version 1 of its format: the 32 raw seed bytes.
inline constexpr std::string_view kIdentityKey = "tandrel.node-identity.v1";
inline constexpr std::size_t kSecretKeyBytes = 32;

using SecretKey = tdlib::crypto::SecretArray<kSecretKeyBytes>;

class IdentityStore final : public td_core::ports::LocalIdentityPort {
public:
    IdentityStore(std::shared_ptr<td_core::SecureStoragePort> secrets,
                  std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                  std::shared_ptr<tdlib::crypto::RandomSource> random = tdlib::crypto::os_random())
        : secrets_(std::move(secrets)), fingerprints_(std::move(fingerprints)), random_(std::move(random)) {}

    Result<td_core::IdentityFingerprint> create() override;
    Result<td_core::IdentityFingerprint> ensure() override;
    Result<std::optional<td_core::IdentityFingerprint>> get_current_fingerprint() override;

    // The stored key, or a new one written first. Derives no fingerprint and logs nothing.
    boost::asio::awaitable<std::expected<SecretKey, td_core::LocalIdentityError>> load_or_create_secret_key();

private:
    boost::asio::awaitable<std::expected<std::optional<SecretKey>, td_core::LocalIdentityError>> read();
    boost::asio::awaitable<std::expected<SecretKey, td_core::LocalIdentityError>> generate_and_write();
    std::expected<td_core::IdentityFingerprint, td_core::LocalIdentityError> fingerprint_of(const SecretKey& key) const;

    std::shared_ptr<td_core::SecureStoragePort> secrets_;
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints_;
    std::shared_ptr<tdlib::crypto::RandomSource> random_;
};

}  // namespace td_infra::network::identity_store
