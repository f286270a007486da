// TIFF through libtiff, read from memory through client callbacks; the first directory only.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "codecs.hpp"

namespace tdlib::image::detail {
namespace {

// Decodes a TIFF held in memory, keeping 16 bits per sample where the layout is simple and falling
// back to libtiff's 8-bit RGBA reader otherwise. The client callbacks serve reads and seeks from
// TiffSource, which also collects the error text. decode_tiff opens the stream, checks the
// dimensions, and offers the file to decode_16_bit. If that declines the layout, it reads an RGBA
// raster and packs it down to the channels the image needs.
struct TiffSource {
    std::span<const std::uint8_t> data;
    std::uint64_t pos = 0;
    std::string error;
};

tsize_t read_bytes(thandle_t h, tdata_t buf, tsize_t n) {
    auto* s = static_cast<TiffSource*>(h);
    // Reading at or past the end gives 0 bytes, and a read that crosses the end is cut short: with
    // 100 bytes and pos at 90, a request for 20 copies 10.
    if (n <= 0 || s->pos >= s->data.size()) return 0;
    const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, take);
    s->pos += take;
    return static_cast<tsize_t>(take);
}
tsize_t write_bytes(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = s->pos;
    if (whence == SEEK_END) base = s->data.size();
    // toff_t is unsigned; a negative relative offset arrives wrapped and wraps back here.
    s->pos = base + off;
    return s->pos;
}
int close_source(thandle_t) { return 0; }
toff_t size(thandle_t h) { return static_cast<TiffSource*>(h)->data.size(); }
// Returning 0 says that mapping is not available, so libtiff goes through read_bytes.
int map(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    auto* s = static_cast<TiffSource*>(user);
    // Keeps the first message, which is nearest to the cause; later ones often only follow from
    // it.
    if (s->error.empty()) s->error = buf;
    // Nonzero marks the message as handled, so libtiff does not pass it on to its global handler.
    // on_warning silences warnings the same way.
    return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// 16-bit gray or RGB (with an optional alpha sample) in strips, samples interleaved, rows top
// to bottom: read at full depth, where the RGBA reader would round to 8 bits. Nothing when the
// file has another layout (the 8-bit path takes it); an empty optional inside when reading failed.
std::optional<std::optional<Image>> decode_16_bit(TIFF* tif, std::uint32_t width, std::uint32_t height,
                                                  std::uint16_t photometric, std::uint16_t extra_count,
                                                  const std::uint16_t* extra_types) {
    std::uint16_t bits = 0, samples = 0, planar = 0, format = 0, orientation = 0;
    // The Defaulted getter supplies the TIFF default when a tag is absent, such as one sample per
    // pixel or top-left orientation.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    const bool gray = photometric == PHOTOMETRIC_MINISBLACK;
    const std::uint16_t colour = gray ? 1 : 3;
    // The sample count must be accounted for exactly: RGB with one unassociated alpha needs 3 + 1
    // = 4. Associated alpha is left to the 8-bit path, which undoes the premultiplication.
    if (bits != 16 || (!gray && photometric != PHOTOMETRIC_RGB) || TIFFIsTiled(tif) || planar != PLANARCONFIG_CONTIG ||
        format != SAMPLEFORMAT_UINT || orientation != ORIENTATION_TOPLEFT || extra_count > 1 ||
        (extra_count == 1 && extra_types[0] != EXTRASAMPLE_UNASSALPHA) ||
        samples != colour + extra_count) {
        return std::nullopt;
    }
    Image img;
    img.width = width;
    img.height = height;
    img.bit_depth = 16;
    img.color_type = gray ? (extra_count ? ColorType::GrayAlpha : ColorType::Gray)
                          : (extra_count ? ColorType::Rgba : ColorType::Rgb);
    const std::size_t row_samples = std::size_t{width} * samples;
    // TIFFReadScanline writes a whole scanline into row, so its size must match the buffer: 100
    // RGB pixels make 300 samples and 600 bytes.
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != row_samples * 2) return std::nullopt;
    img.pixels.resize(row_samples * 2 * height);
    std::vector<std::uint16_t> row(row_samples);
    for (std::uint32_t y = 0; y < height; ++y) {
        // An outer value holding an empty inner one means failure, so decode_tiff reports an error
        // and does not try the 8-bit path.
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return std::optional<Image>{};
        // Stored big-endian, as PNG has them.
        std::uint8_t* o = img.pixels.data() + std::size_t{y} * row_samples * 2;
        // libtiff delivers samples in the machine's byte order; shifting splits 0x1234 into 0x12,
        // 0x34 on any machine.
        for (std::uint16_t v : row) {
            *o++ = static_cast<std::uint8_t>(v >> 8);
            *o++ = static_cast<std::uint8_t>(v & 0xff);
        }
    }
    return std::optional<Image>(std::move(img));
}

}  // namespace

Result<Image> decode_tiff(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    TiffSource src{bytes};
    // Prefers the message libtiff reported and uses the fallback only when there is none.
    auto failed = [&](std::string fallback) {
        return std::unexpected(decode_error(Format::Tiff, src.error.empty() ? std::move(fallback) : src.error));
    };
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &src);
    // Caps what a hostile directory can make libtiff allocate for strips and tiles.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), 512 * 1024 * 1024);
    // "m": no memory mapping, the callbacks above are the only way in.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &src, read_bytes, write_bytes, seek,
                                                           close_source, size, map, unmap, opts.get()));
    if (!tif) return failed("cannot open");

    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
        return failed("missing image dimensions");
    }
    // Comes before the pixel buffers are sized from width and height.
    if (auto e = check_dimensions(Format::Tiff, width, height, limits)) return std::unexpected(std::move(*e));
    // RGB stands when the file has no photometric tag, because TIFFGetField then leaves the
    // variable untouched.
    std::uint16_t photometric = PHOTOMETRIC_RGB, extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (auto wide = decode_16_bit(tif.get(), width, height, photometric, extra_count, extra_types)) {
        if (!*wide) return failed("cannot read the image data");
        return std::move(**wide);
    }
    char reason[1024] = {0};
    if (!TIFFRGBAImageOK(tif.get(), reason)) return failed(reason);

    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    // The last argument makes the reader stop at the first error, so a damaged file fails instead
    // of giving a partial picture. The orientation argument puts the top row first in raster.
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1)) {
        return failed("cannot read the image data");
    }
    const bool alpha = extra_count > 0;
    const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    Image img;
    img.width = width;
    img.height = height;
    img.color_type = gray ? (alpha ? ColorType::GrayAlpha : ColorType::Gray) : (alpha ? ColorType::Rgba : ColorType::Rgb);
    const std::size_t ch = channel_count(img.color_type);
    img.pixels.resize(raster.size() * ch);
    std::uint8_t* o = img.pixels.data();
    for (std::uint32_t p : raster) {
        unsigned r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p);
        const unsigned a = TIFFGetA(p);
        // The RGBA reader hands out premultiplied colour; undo it so alpha means what PNG means.
        if (alpha && a != 0 && a != 255) {
            r = std::min(255u, (r * 255 + a / 2) / a);
            g = std::min(255u, (g * 255 + a / 2) / a);
            b = std::min(255u, (b * 255 + a / 2) / a);
        }
        // For gray images the reader puts the same value in red, green and blue, so red alone is
        // enough.
        if (gray) {
            *o++ = static_cast<std::uint8_t>(r);
        } else {
            *o++ = static_cast<std::uint8_t>(r);
            *o++ = static_cast<std::uint8_t>(g);
            *o++ = static_cast<std::uint8_t>(b);
        }
        if (alpha) *o++ = static_cast<std::uint8_t>(a);
    }
    return img;
}

}  // namespace tdlib::image::detail
