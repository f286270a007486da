#pragma once
// The key of the blob reference cache: a digest of the plain bytes, so the same content published
// again finds the blob already stored.

#include <cstdint>
#include <expected>
#include <span>

#include "td_core/records/blob.hpp"
#include "tdlib/error/error.hpp"

namespace td_core::ports {

class PlaintextHasherPort {
public:
    virtual ~PlaintextHasherPort() = default;
    // The 32-byte BLAKE3 digest of the bytes. Runs on the caller's thread: large buffers belong
    // on the blocking pool.
    virtual std::expected<PlaintextHash, tdlib::error::Error> hash(std::span<const std::uint8_t> bytes) const = 0;
};

}  // namespace td_core::ports
