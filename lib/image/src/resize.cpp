// Separable triangle-filter resampling on 8-bit RGBA. Shrinking widens the filter by the scale
// factor so every source pixel is weighed in (no aliasing); the horizontal pass runs first,
// which keeps the intermediate small when the target is a thumbnail.
#include <algorithm>
#include <cmath>

#include "codecs.hpp"

namespace tdlib::image {
namespace {

struct Taps {
    std::vector<std::uint32_t> start;  // first source index per output
    std::vector<std::uint32_t> count;
    std::vector<float> weights;        // `max_taps` per output
    std::uint32_t max_taps = 0;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
    Taps t;
    const double ratio = double(src) / double(dst);
    const double scale = std::max(1.0, ratio);
    const double support = scale;  // triangle radius 1, stretched when shrinking
    t.max_taps = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
    t.start.resize(dst);
    t.count.resize(dst);
    t.weights.assign(std::size_t{dst} * t.max_taps, 0.0f);
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double center = (i + 0.5) * ratio;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
        const auto hi = static_cast<std::int64_t>(std::min(double(src), std::ceil(center + support)));
        double sum = 0;
        std::uint32_t n = 0;
        float* w = t.weights.data() + std::size_t{i} * t.max_taps;
        for (std::int64_t j = lo; j < hi && n < t.max_taps; ++j, ++n) {
            const double d = std::abs((double(j) + 0.5 - center) / scale);
            const double v = std::max(0.0, 1.0 - d);
            w[n] = static_cast<float>(v);
            sum += v;
        }
        if (sum <= 0) {  // cannot happen with support >= 1, kept as a guard against a zero row
            n = 1;
            w[0] = 1.0f;
            sum = 1;
        }
        for (std::uint32_t k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / sum);
        t.start[i] = static_cast<std::uint32_t>(lo);
        t.count[i] = n;
    }
    return t;
}

std::uint8_t clamp8(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Result<Image> resize_triangle(const Image& input, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || input.width == 0 || input.height == 0 || !input.consistent()) {
        return std::unexpected(ImageError{ImageError::Kind::InvalidDimensions, std::nullopt,
                                          "resize needs non-empty source and target"});
    }
    const Image converted = input.color_type == ColorType::Rgba && input.bit_depth == 8 ? Image{} : to_rgba8(input);
    const Image& src = converted.pixels.empty() ? input : converted;
    if (width == src.width && height == src.height) return src;

    const Taps hx = make_taps(src.width, width);
    const Taps vy = make_taps(src.height, height);
    // Horizontal: src.width x src.height -> width x src.height, kept in float.
    std::vector<float> mid(std::size_t{width} * src.height * 4);
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::uint8_t* row = src.pixels.data() + std::size_t{y} * src.width * 4;
        float* out = mid.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* w = hx.weights.data() + std::size_t{x} * hx.max_taps;
            const std::uint8_t* p = row + std::size_t{hx.start[x]} * 4;
            float r = 0, g = 0, b = 0, a = 0;
            for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += 4) {
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
                a += w[k] * p[3];
            }
            out[x * 4 + 0] = r;
            out[x * 4 + 1] = g;
            out[x * 4 + 2] = b;
            out[x * 4 + 3] = a;
        }
    }
    Image dst;
    dst.width = width;
    dst.height = height;
    dst.pixels.resize(std::size_t{width} * height * 4);
    std::vector<float> acc(std::size_t{width} * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = vy.weights.data() + std::size_t{y} * vy.max_taps;
        for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
            const float* row = mid.data() + std::size_t{vy.start[y] + k} * width * 4;
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w[k] * row[i];
        }
        std::uint8_t* out = dst.pixels.data() + std::size_t{y} * width * 4;
        for (std::size_t i = 0; i < acc.size(); ++i) out[i] = clamp8(acc[i]);
    }
    return dst;
}

}  // namespace tdlib::image
