#include "tdlib/blake3/blake3.hpp"

#include <blake3.h>

#include <new>

namespace tdlib::blake3 {
namespace {
static_assert(sizeof(blake3_hasher) <= 1912, "Hasher state storage too small");
blake3_hasher* raw(std::array<std::byte, 1912>& s) { return std::launder(reinterpret_cast<blake3_hasher*>(s.data())); }
const blake3_hasher* raw(const std::array<std::byte, 1912>& s) {
    return std::launder(reinterpret_cast<const blake3_hasher*>(s.data()));
}
}  // namespace

Hasher::Hasher() { blake3_hasher_init(new (state_.data()) blake3_hasher); }

Hasher& Hasher::update(std::span<const std::uint8_t> data) {
    blake3_hasher_update(raw(state_), data.data(), data.size());
    return *this;
}

Hasher& Hasher::update(std::string_view data) {
    blake3_hasher_update(raw(state_), data.data(), data.size());
    return *this;
}

Digest Hasher::finalize() const {
    Digest out;
    blake3_hasher_finalize(raw(state_), out.data(), out.size());
    return out;
}

Digest hash(std::span<const std::uint8_t> data) { return Hasher().update(data).finalize(); }
Digest hash(std::string_view data) { return Hasher().update(data).finalize(); }

}  // namespace tdlib::blake3
