#include "td_test/images.hpp"

#include "tdlib/image/image.hpp"

namespace td_test {

std::vector<std::uint8_t> noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    tdlib::image::Image img;
    img.width = width;
    img.height = height;
    img.color_type = tdlib::image::ColorType::Rgb;
    img.pixels.resize(std::size_t{width} * height * 3);
    for (auto& p : img.pixels) {
        seed = seed * 1103515245u + 12345u;
        p = static_cast<std::uint8_t>(seed >> 16);
    }
    return tdlib::image::encode_png(img).value();
}

}  // namespace td_test
