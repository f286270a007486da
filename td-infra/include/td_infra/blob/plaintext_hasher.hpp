/*
 * Hashes a plaintext's bytes with BLAKE3 and wraps the digest in its own type; this implementation
 * never returns an error.
 */
#pragma once
#include "td_core/ports/plaintext_hasher.hpp"
#include "tdlib/blake3/blake3.hpp"

namespace td_infra::blob {

class Blake3PlaintextHasher final : public td_core::ports::PlaintextHasherPort {
public:
    std::expected<td_core::PlaintextHash, tdlib::error::Error> hash(std::span<const std::uint8_t> bytes) const override {
        return td_core::PlaintextHash{tdlib::blake3::hash(bytes)};
    }
};

}  // namespace td_infra::blob
