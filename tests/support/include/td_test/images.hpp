#pragma once
#include <cstdint>
#include <vector>

namespace td_test {

// A PNG of RGB noise: it barely compresses, so its size is about w * h * 3 bytes. The seed picks
// the pixels, so two seeds give two different images of the same size.
std::vector<std::uint8_t> noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 99);

// A PNG of black pixels (8-bit samples, PNG colour type `color_type`: 0 gray, 2 RGB, 6 RGBA),
// deflated as it is made: a few hundred kilobytes for a hundred megapixels, and never the
// pixels in memory.
std::vector<std::uint8_t> blank_png(std::uint32_t width, std::uint32_t height, int color_type = 0);

}  // namespace td_test
