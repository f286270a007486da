#pragma once
// BLAKE3 hashing (32-byte digests), incremental or one-shot.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tdlib::blake3 {

using Digest = std::array<std::uint8_t, 32>;

class Hasher {
public:
    Hasher();
    Hasher& update(std::span<const std::uint8_t> data);
    Hasher& update(std::string_view data);
    // The digest of everything fed so far; the hasher may go on being fed.
    Digest finalize() const;

private:
    // Storage for the C hasher state; its size is checked in the implementation.
    alignas(8) std::array<std::byte, 1912> state_;
};

Digest hash(std::span<const std::uint8_t> data);
Digest hash(std::string_view data);

}  // namespace tdlib::blake3
