#include "tdlib/blake3/blake3.hpp"

#include <blake3.h>

#include <cstdint>
#include <new>

namespace tdlib::blake3 {
namespace {
static_assert(sizeof(blake3_hasher) <= 1912, "Hasher state storage too small");
blake3_hasher* raw(std::array<std::byte, 1912>& s) { return std::launder(reinterpret_cast<blake3_hasher*>(s.data())); }
const blake3_hasher* raw(const std::array<std::byte, 1912>& s) {
    return std::launder(reinterpret_cast<const blake3_hasher*>(s.data()));
}

// The C library learns the CPU's features on its first hash and keeps them in a plain global that
// every later hash reads. Two first hashes on two threads would both write it while the other
// reads: a data race. One hash of nothing, under a function-local static, is the first; every
// hasher is made after it.
void learn_cpu_features_once() {
    static const bool learnt = [] {
        blake3_hasher h;
        blake3_hasher_init(&h);
        std::uint8_t out[BLAKE3_OUT_LEN];
        blake3_hasher_finalize(&h, out, sizeof out);
        return true;
    }();
    (void)learnt;
}
}  // namespace

Hasher::Hasher() {
    learn_cpu_features_once();
    blake3_hasher_init(new (state_.data()) blake3_hasher);
}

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
