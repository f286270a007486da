#pragma once
// Unsigned 32-bit values stored least significant byte first, as binary formats read from
// outside keep them.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tdlib::text {

// The four bytes at `at`; the caller has checked that they are there.
inline std::uint32_t load_u32_le(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

inline void store_u32_le(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tdlib::text
