/*
 * Adapts the content hash port to ContentHash::of, which does the hashing, so stored hashes depend
 * on that function staying the same.
 */
#pragma once
#include "td_core/clipboard/storage_ports.hpp"

namespace td_infra::clipboard {

// BLAKE3 content hashes ("blake3v1").
class Blake3ContentHasher final : public td_core::clipboard::ContentHashPort {
public:
    std::expected<td_core::clipboard::ContentHash, tdlib::error::Error> hash_bytes(
        std::span<const std::uint8_t> bytes) const override {
        return td_core::clipboard::ContentHash::of(bytes);
    }
};

}  // namespace td_infra::clipboard
