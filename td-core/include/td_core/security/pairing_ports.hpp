#pragma once
// Pairing helpers: the possession proof of the master key, identity fingerprints of node keys,
// and the short transcript code.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "td_core/security/master_key.hpp"

namespace td_core {

struct PairingProof {
    std::string session_id;
    std::string space_id;
    std::vector<std::uint8_t> hmac;
    std::array<std::uint8_t, 32> nonce{};
    friend bool operator==(const PairingProof&, const PairingProof&) = default;
};

class ProofPort {
public:
    virtual ~ProofPort() = default;
    virtual boost::asio::awaitable<PairingProof> build_proof(std::string session_id, std::string space_id,
                                                             std::array<std::uint8_t, 32> nonce, MasterKey key) = 0;
    // False (after a logged warning) for every invalid proof.
    virtual boost::asio::awaitable<bool> verify_proof(PairingProof proof, std::array<std::uint8_t, 32> expected_nonce) = 0;
};

class PairingTranscriptPort {
public:
    virtual ~PairingTranscriptPort() = default;
    // Eight Base32 characters over the six inputs, in order.
    virtual std::string transcript_code(std::span<const std::uint8_t> s1, std::span<const std::uint8_t> s2,
                                        std::span<const std::uint8_t> s3, std::span<const std::uint8_t> s4,
                                        std::span<const std::uint8_t> s5, std::span<const std::uint8_t> s6) const = 0;
};

// Turns a passphrase into a self-describing verifier and checks passphrases against one.
class PassphraseHasher {
public:
    virtual ~PassphraseHasher() = default;
    virtual std::expected<std::vector<std::uint8_t>, std::string> hash_passphrase(const std::string& passphrase) const = 0;
    virtual std::expected<bool, std::string> verify_passphrase(const std::string& passphrase,
                                                               std::span<const std::uint8_t> verifier) const = 0;
};

}  // namespace td_core

#include "td_core/identity_fingerprint.hpp"

namespace td_core {

// Derives the identity fingerprint of a node's 32-byte public key.
class IdentityFingerprintPort {
public:
    virtual ~IdentityFingerprintPort() = default;
    // Fails with "identity fingerprint derivation failed: {}".
    virtual std::expected<IdentityFingerprint, std::string> derive_fingerprint(std::span<const std::uint8_t> public_key) const = 0;
};

}  // namespace td_core
