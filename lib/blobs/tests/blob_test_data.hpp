/*
 * Makes repeatable pseudo-random bytes: a 32-bit generator steps once per byte and its top eight
 * bits are kept, so equal arguments give equal data.
 */
#pragma once
// Deterministic test bytes.

#include <cstdint>

#include "tdlib/blobs/types.hpp"

namespace blobs_test {

inline tdlib::blobs::Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    tdlib::blobs::Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

}  // namespace blobs_test
