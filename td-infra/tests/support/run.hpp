#pragma once
// Test helpers: running one coroutine to completion, bytes of a text, a predictable random source.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "td_test/run.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace td_infra_test {

using td_test::run;

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Predictable bytes for golden outputs: 0, 1, 2, ... continuing across calls.
class CountingRandom final : public tdlib::crypto::RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = next_++;
    }

private:
    std::uint8_t next_ = 0;
};

}  // namespace td_infra_test
