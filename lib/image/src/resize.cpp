// Separable triangle-filter resampling to 8-bit RGBA. Shrinking widens the filter by the scale
// factor so every source pixel is weighed in (no aliasing). Source rows stream through once: each
// is resampled horizontally, straight from its own colour type and depth, then added into the
// few output rows whose filter covers it, so memory follows the output and a few rows, never a
// destination × source table or a float copy of the source.
#include <algorithm>
#include <cmath>
#include <deque>

#include "codecs.hpp"

namespace tdlib::image {
namespace {

// Horizontal weights are kept in a table when it is small; past this many taps (a source many
// millions of pixels wide) they are worked out as they are used.
constexpr std::size_t kMaxTableTaps = std::size_t{4} << 20;

// Where each output index of one axis samples the source: the window [lo, hi) and its filter.
struct Axis {
    double scale = 1;
    std::vector<std::uint32_t> lo, hi;
    std::vector<double> center, sum;
    std::vector<std::size_t> offset;  // into `table`, when kept
    std::vector<float> table;

    float weight(std::uint32_t i, std::uint32_t j) const {
        const double d = std::abs((double(j) + 0.5 - center[i]) / scale);
        const float v = static_cast<float>(std::max(0.0, 1.0 - d));
        return static_cast<float>(v / sum[i]);
    }
};

Axis make_axis(std::uint32_t src, std::uint32_t dst, bool keep_table) {
    Axis a;
    const double ratio = double(src) / double(dst);
    a.scale = std::max(1.0, ratio);
    const double support = a.scale;  // triangle radius 1, stretched when shrinking
    a.lo.resize(dst);
    a.hi.resize(dst);
    a.center.resize(dst);
    a.sum.resize(dst);
    std::size_t taps = 0;
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double center = (i + 0.5) * ratio;
        a.center[i] = center;
        a.lo[i] = static_cast<std::uint32_t>(std::max(0.0, std::floor(center - support)));
        a.hi[i] = static_cast<std::uint32_t>(std::min(double(src), std::ceil(center + support)));
        double sum = 0;
        for (std::uint32_t j = a.lo[i]; j < a.hi[i]; ++j) sum += std::max(0.0, 1.0 - std::abs((double(j) + 0.5 - center) / a.scale));
        a.sum[i] = sum > 0 ? sum : 1;  // support >= 1 always covers a pixel; kept as a guard
        taps += a.hi[i] - a.lo[i];
    }
    if (keep_table && taps <= kMaxTableTaps) {
        a.offset.resize(dst);
        a.table.resize(taps);
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < dst; ++i) {
            a.offset[i] = at;
            for (std::uint32_t j = a.lo[i]; j < a.hi[i]; ++j) a.table[at++] = a.weight(i, j);
        }
    }
    return a;
}

// One source pixel as 8-bit RGBA values, the way `to_rgba8` converts it.
template <ColorType C, bool Wide>
struct Pixel {
    static constexpr std::size_t kChannels = C == ColorType::Gray ? 1 : C == ColorType::GrayAlpha ? 2 : C == ColorType::Rgb ? 3 : 4;
    static constexpr std::size_t kBytes = kChannels * (Wide ? 2 : 1);

    static float sample(const std::uint8_t* p, std::size_t c) {
        if constexpr (Wide) {
            const unsigned v = (unsigned{p[c * 2]} << 8) | p[c * 2 + 1];
            return static_cast<float>((v * 255u + 32767u) / 65535u);
        } else {
            return p[c];
        }
    }
    static void load(const std::uint8_t* p, float (&px)[4]) {
        if constexpr (C == ColorType::Gray || C == ColorType::GrayAlpha) {
            px[0] = px[1] = px[2] = sample(p, 0);
            px[3] = C == ColorType::GrayAlpha ? sample(p, 1) : 255.0f;
        } else {
            px[0] = sample(p, 0);
            px[1] = sample(p, 1);
            px[2] = sample(p, 2);
            px[3] = C == ColorType::Rgba ? sample(p, 3) : 255.0f;
        }
    }
};

template <ColorType C, bool Wide>
void resample_row(const Image& src, std::uint32_t y, const Axis& ax, float* out) {
    using P = Pixel<C, Wide>;
    const std::uint8_t* row = src.pixels.data() + std::size_t{y} * src.row_bytes();
    const auto width = static_cast<std::uint32_t>(ax.lo.size());
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t lo = ax.lo[x];
        const std::uint32_t n = ax.hi[x] - lo;
        const std::uint8_t* p = row + std::size_t{lo} * P::kBytes;
        const float* w = ax.table.empty() ? nullptr : ax.table.data() + ax.offset[x];
        float r = 0, g = 0, b = 0, a = 0;
        float px[4];
        for (std::uint32_t k = 0; k < n; ++k, p += P::kBytes) {
            P::load(p, px);
            const float wk = w != nullptr ? w[k] : ax.weight(x, lo + k);
            r += wk * px[0];
            g += wk * px[1];
            b += wk * px[2];
            a += wk * px[3];
        }
        out[std::size_t{x} * 4 + 0] = r;
        out[std::size_t{x} * 4 + 1] = g;
        out[std::size_t{x} * 4 + 2] = b;
        out[std::size_t{x} * 4 + 3] = a;
    }
}

using RowResampler = void (*)(const Image&, std::uint32_t, const Axis&, float*);

template <bool Wide>
RowResampler resampler_for(ColorType c) {
    switch (c) {
        case ColorType::Gray: return resample_row<ColorType::Gray, Wide>;
        case ColorType::GrayAlpha: return resample_row<ColorType::GrayAlpha, Wide>;
        case ColorType::Rgb: return resample_row<ColorType::Rgb, Wide>;
        case ColorType::Rgba: return resample_row<ColorType::Rgba, Wide>;
    }
    return resample_row<ColorType::Rgba, Wide>;
}

std::uint8_t clamp8(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

Image resample(const Image& src, std::uint32_t width, std::uint32_t height) {
    const Axis hx = make_axis(src.width, width, true);
    const Axis vy = make_axis(src.height, height, false);
    const RowResampler row_of = src.bit_depth == 16 ? resampler_for<true>(src.color_type) : resampler_for<false>(src.color_type);
    Image dst;
    dst.width = width;
    dst.height = height;
    dst.pixels.resize(std::size_t{width} * height * 4);
    const std::size_t n = std::size_t{width} * 4;
    auto emit = [&](std::uint32_t y, const std::vector<float>& acc) {
        std::uint8_t* out = dst.pixels.data() + std::size_t{y} * n;
        for (std::size_t i = 0; i < n; ++i) out[i] = clamp8(acc[i]);
    };

    if (src.height >= height) {
        // Shrinking (or keeping) the height: each source row is resampled once and added into
        // the output rows whose window holds it (about two); a row is written once complete.
        std::vector<float> hrow(n);
        std::deque<std::vector<float>> open;  // output rows [first, first + open.size())
        std::vector<std::vector<float>> spare;
        std::uint32_t first = 0, next = 0;
        for (std::uint32_t j = 0; j < src.height && first < height; ++j) {
            while (next < height && vy.lo[next] <= j) {
                if (spare.empty()) {
                    open.emplace_back(n, 0.0f);
                } else {
                    open.push_back(std::move(spare.back()));
                    spare.pop_back();
                    std::fill(open.back().begin(), open.back().end(), 0.0f);
                }
                ++next;
            }
            if (open.empty()) continue;
            row_of(src, j, hx, hrow.data());
            for (std::size_t k = 0; k < open.size(); ++k) {
                const float w = vy.weight(first + static_cast<std::uint32_t>(k), j);
                if (w == 0.0f) continue;
                float* acc = open[k].data();
                for (std::size_t i = 0; i < n; ++i) acc[i] += w * hrow[i];
            }
            while (!open.empty() && vy.hi[first] <= j + 1) {
                emit(first++, open.front());
                spare.push_back(std::move(open.front()));
                open.pop_front();
            }
        }
        return dst;
    }

    // Enlarging the height: each output row reads at most three source rows (the filter keeps
    // radius 1), taken from a small ring of resampled rows.
    constexpr std::uint32_t kRing = 4;
    std::vector<float> ring(kRing * n);
    std::uint32_t tag[kRing];
    std::fill(std::begin(tag), std::end(tag), UINT32_MAX);
    std::vector<float> acc(n);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::uint32_t j = vy.lo[y]; j < vy.hi[y]; ++j) {
            float* row = ring.data() + std::size_t{j % kRing} * n;
            if (tag[j % kRing] != j) {
                row_of(src, j, hx, row);
                tag[j % kRing] = j;
            }
            const float w = vy.weight(y, j);
            for (std::size_t i = 0; i < n; ++i) acc[i] += w * row[i];
        }
        emit(y, acc);
    }
    return dst;
}

}  // namespace

Result<Image> resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || src.width == 0 || src.height == 0 || !src.consistent()) {
        return std::unexpected(ImageError{ImageError::Kind::InvalidDimensions, std::nullopt,
                                          "resize needs non-empty source and target"});
    }
    return detail::or_out_of_memory(std::nullopt, [&]() -> Result<Image> {
        if (width == src.width && height == src.height) {
            return src.color_type == ColorType::Rgba && src.bit_depth == 8 ? src : detail::rgba8_of(src);
        }
        return resample(src, width, height);
    });
}

}  // namespace tdlib::image
