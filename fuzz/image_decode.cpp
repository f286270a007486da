// Decoders of image bytes from the clipboard and from peers: any input must give an image or a
// clean error. Successful decodes also go through the conversions the thumbnail path uses.
#include <cstddef>
#include <cstdint>

#include "tdlib/image/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tdlib::image;
    // A low limit keeps each run fast and small; the limit check itself is what is exercised.
    auto img = decode({data, size}, DecodeLimits{1u << 20});
    if (!img) {
        (void)img.error().to_string();
        return 0;
    }
    if (!img->consistent()) __builtin_trap();
    auto converted = to_rgba8(*img);
    if (!converted) __builtin_trap();
    const Image& rgba = *converted;
    auto small = resize_triangle(rgba, (rgba.width + 7) / 8, (rgba.height + 7) / 8);
    if (!small) __builtin_trap();
    if (img->width * std::uint64_t{img->height} <= 4096) {
        auto png = encode_png(*img);
        if (!png) __builtin_trap();
        auto again = decode(*png);
        if (!again || !(*again == *img)) __builtin_trap();
    }
    return 0;
}
