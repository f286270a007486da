#pragma once
#include <cstdint>
#include <vector>

namespace td_test {

// A PNG of RGB noise: it barely compresses, so its size is about w * h * 3 bytes. The seed picks
// the pixels, so two seeds give two different images of the same size.
std::vector<std::uint8_t> noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 99);

}  // namespace td_test
