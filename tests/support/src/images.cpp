/*
 * Makes PNG files for tests: noise that hardly compresses, through the image library, and blank
 * pictures written chunk by chunk, whose pixels are never held in memory as a whole.
 */
#include "td_test/images.hpp"

#include <zlib.h>

#include <stdexcept>

#include "tdlib/image/image.hpp"

namespace td_test {

std::vector<std::uint8_t> noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    tdlib::image::Image img;
    img.width = width;
    img.height = height;
    img.color_type = tdlib::image::ColorType::Rgb;
    img.pixels.resize(std::size_t{width} * height * 3);
    for (auto& p : img.pixels) {
        // A linear congruential step, wrapping at 32 bits: the same seed gives the same picture.
        // The sample comes from bits 16 to 23, as the lowest bits of such a generator repeat after
        // short periods.
        seed = seed * 1103515245u + 12345u;
        p = static_cast<std::uint8_t>(seed >> 16);
    }
    return tdlib::image::encode_png(img).value();
}

namespace {

// Most significant byte first, as PNG wants: 0x01020304 becomes 01 02 03 04.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers type and data but not the length, so its start is noted after the length is
    // written.
    const std::size_t body = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + body, static_cast<uInt>(out.size() - body))));
}

}  // namespace

std::vector<std::uint8_t> blank_png(std::uint32_t width, std::uint32_t height, int color_type) {
    const std::size_t channels = color_type == 0 ? 1 : color_type == 2 ? 3 : 4;
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // Bit depth 8 and the colour type, then zeros for compression, filter and interlace method.
    ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(color_type), 0, 0, 0});
    chunk(out, "IHDR", ihdr);

    // Filtered rows are a filter byte of 0 and zero samples: the stream is fed zeros in slices.
    const std::uint64_t total = (std::uint64_t{width} * channels + 1) * height;
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::vector<std::uint8_t> zeros(1 << 20, 0), idat, buf(1 << 16);
    std::uint64_t fed = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // Refills only when zlib has used up the last slice, so one buffer of 1 MiB serves for
        // pictures of whatever size. A 100 by 50 RGB picture needs (100 * 3 + 1) * 50 = 15050
        // bytes, a single slice.
        if (z.avail_in == 0 && fed < total) {
            const auto n = static_cast<uInt>(std::min<std::uint64_t>(zeros.size(), total - fed));
            z.next_in = zeros.data();
            z.avail_in = n;
            fed += n;
        }
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        // Once the last slice is handed over, Z_FINISH is repeated until the stream ends, since
        // the output may need several 64 KiB buffers.
        rc = deflate(&z, fed == total ? Z_FINISH : Z_NO_FLUSH);
        idat.insert(idat.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    }
    deflateEnd(&z);
    chunk(out, "IDAT", idat);
    chunk(out, "IEND", {});
    return out;
}

}  // namespace td_test
