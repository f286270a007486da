#pragma once
// Ed25519 signatures with the endpoint key, for relay registration and discovery announcements.

#include <array>
#include <cstdint>
#include <span>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p::detail {

using Signature = std::array<std::uint8_t, 64>;

Signature sign(const std::array<std::uint8_t, 32>& secret_seed, std::span<const std::uint8_t> message);
bool verify(const EndpointId& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);
// Cryptographically random bytes.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace tdlib::p2p::detail
