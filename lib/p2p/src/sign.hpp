#pragma once
// Ed25519 signatures with the endpoint key, for relay registration and discovery announcements.

#include <array>
#include <cstdint>
#include <span>

#include "tdlib/p2p/types.hpp"

struct evp_pkey_st;

namespace tdlib::p2p::detail {

using Signature = std::array<std::uint8_t, 64>;

// The key made ready once for many signatures: making it from the seed costs about as much as a
// signature itself, and a dial through a relay signs on its way in. Safe to sign with from
// several threads at once.
class SigningKey {
public:
    explicit SigningKey(const std::array<std::uint8_t, 32>& secret_seed);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    Signature sign(std::span<const std::uint8_t> message) const;

private:
    evp_pkey_st* key_;
};

Signature sign(const std::array<std::uint8_t, 32>& secret_seed, std::span<const std::uint8_t> message);
bool verify(const EndpointId& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);
// Cryptographically random bytes.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace tdlib::p2p::detail
