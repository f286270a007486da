/*
 * Builds small image files in memory from raw samples, so that a test can decode them and compare
 * the result with what it put in. The samples usually come from pattern or gradient and are given
 * top row first, without padding. The PNG and BMP builders append fields through the byte-order
 * helpers, while the others hand the rows to a codec library and collect its output. The builders
 * share no state, and the sample buffer must match the stated size and channels, because rows are
 * found by arithmetic on them.
 */
#pragma once
// Test images made with each codec's own encoder (PNG by hand over zlib, BMP by hand), so the
// decoders are checked against bytes they did not produce themselves.
#include <cstdio>  // jpeglib.h needs FILE
#include <gif_lib.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "td_test/temp_dir.hpp"

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG wants its lengths, sizes and checksums: 0x01020304 is
// appended as 01 02 03 04.
inline void put32be(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Writes the low 16 bits and drops the rest, so 2835 (0x0b13) is appended as 13 0b.
inline void put16le(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32le(Bytes& b, std::uint32_t v) {
    put16le(b, v & 0xffff);
    put16le(b, v >> 16);
}

// The length counts the data alone, but the checksum covers type and data together, so the two are
// joined in body first. A chunk without data, such as IEND, takes 12 bytes. type must have at
// least four characters.
inline void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put32be(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32be(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG of raw samples (rows without filter bytes; 16-bit samples big-endian).
inline Bytes png(std::uint32_t w, std::uint32_t h, int color_type, int depth, const Bytes& raw,
                 const Bytes& plte = {}, const Bytes& trns = {}) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32be(ihdr, w);
    put32be(ihdr, h);
    // The three zeros are the compression, filter and interlace methods; zero for the last means
    // the rows are stored in plain order.
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(color_type), 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    // PNG requires the palette before tRNS and both before IDAT, so the order of these calls
    // matters.
    if (!plte.empty()) png_chunk(out, "PLTE", plte);
    if (!trns.empty()) png_chunk(out, "tRNS", trns);
    // Empty samples let a test declare a huge image without holding its pixels.
    if (raw.empty()) {
        png_chunk(out, "IDAT", {0x78, 0x9c});  // a header alone: the start of a stream
    } else {
        // Taking the row length from the data makes this work at any bit depth, sub-byte rows
        // included. h must not be zero here, and raw must divide evenly into h rows.
        const std::size_t row = raw.size() / h;
        Bytes filtered;
        for (std::uint32_t y = 0; y < h; ++y) {
            // A PNG row starts with its filter type, and 0 means unfiltered: 15 sample bytes
            // become 16.
            filtered.push_back(0);
            filtered.insert(filtered.end(), raw.begin() + y * row, raw.begin() + (y + 1) * row);
        }
        // compressBound gives the worst case. compress then sets len to the real size, and the
        // resize cuts off the unused tail.
        uLongf len = compressBound(static_cast<uLong>(filtered.size()));
        Bytes z(len);
        compress(z.data(), &len, filtered.data(), static_cast<uLong>(filtered.size()));
        z.resize(len);
        png_chunk(out, "IDAT", z);
    }
    png_chunk(out, "IEND", {});
    return out;
}

inline Bytes jpeg(std::uint32_t w, std::uint32_t h, int components, const Bytes& px, int quality = 95) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The standard libjpeg error handler ends the process on a fatal error, so no error return is
    // needed below.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long len = 0;
    // With a null buffer libjpeg allocates and grows the output itself. mem and len are final
    // after jpeg_finish_compress, and the buffer outlives jpeg_destroy_compress, so it is copied
    // and then released with free.
    jpeg_mem_dest(&c, &mem, &len);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop and selects the next row.
    while (c.next_scanline < h) {
        JSAMPROW row = const_cast<std::uint8_t*>(px.data()) + std::size_t{c.next_scanline} * w * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(mem, mem + len);
    std::free(mem);
    return out;
}

// Output callback for giflib. UserData is the pointer given to EGifOpen, and returning n reports
// that all bytes were taken; a smaller count would be treated as a write error.
inline int gif_write(GifFileType* g, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(g->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// An 8-colour GIF89a of palette indices; `transparent` < 0 means none.
inline Bytes gif(int w, int h, const Bytes& indices, const std::vector<GifColorType>& colors, int transparent = -1,
                 bool interlace = false) {
    Bytes out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, gif_write, &err);
    // Eight entries are read from colors.data(), so the vector must hold at least eight, even if
    // fewer are used.
    ColorMapObject* map = GifMakeMapObject(8, colors.data());
    // The version is written out with the screen descriptor, so it must be chosen before that
    // call.
    EGifSetGifVersion(g, true);
    EGifPutScreenDesc(g, w, h, 8, 0, map);
    if (transparent >= 0) {
        // A graphics control block applies to the image that follows it, hence its place before
        // the image descriptor. The other fields stay zero.
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = transparent;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(g, 0, 0, w, h, interlace, nullptr);
    if (interlace) {
        // giflib writes lines in the order given, so the interlacing is done here. With h = 9 the
        // passes write rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5 and 7.
        static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = start[pass]; y < h; y += step[pass])
                EGifPutLine(g, const_cast<GifByteType*>(indices.data()) + y * w, w);
    } else {
        for (int y = 0; y < h; ++y) EGifPutLine(g, const_cast<GifByteType*>(indices.data()) + y * w, w);
    }
    // Closing writes the trailer and frees g, so out is complete only afterwards. giflib made its
    // own copy of map, which is why this one is freed separately.
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
}

// The encoder allocates the output, so it is copied and then given back through WebPFree. The
// stride is four bytes per pixel.
inline Bytes webp_lossless(int w, int h, const Bytes& rgba) {
    std::uint8_t* out = nullptr;
    std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}
// Takes RGB without alpha at quality 95. The result is close to the input but not equal, so tests
// must compare it with a tolerance.
inline Bytes webp_lossy(int w, int h, const Bytes& rgb) {
    std::uint8_t* out = nullptr;
    std::size_t n = WebPEncodeRGB(rgb.data(), w, h, w * 3, 95, &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}

// Contiguous TIFF with 1 to 4 samples of `bits` bits (gray, gray + alpha, RGB, RGBA; alpha
// unassociated); `rows` holds the samples top to bottom, 16-bit ones in the machine's order.
inline Bytes tiff_of(std::uint32_t w, std::uint32_t h, int spp, int bits, const void* rows) {
    td_test::TempDir dir;
    const std::string path = (dir / "f.tif").string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Declares the last sample as alpha that is not multiplied into the colours. Without the tag
    // the additional sample would have no stated meaning.
    if (spp == 2 || spp == 4) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // Two rows per strip make taller images span several strips: five rows give three, the last
    // with a single row.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    const std::size_t row_bytes = std::size_t{w} * spp * bits / 8;
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < h; ++y) {
        // The row is copied because TIFFWriteScanline takes a non-const buffer and may change it.
        std::memcpy(row.data(), static_cast<const std::uint8_t*>(rows) + y * row_bytes, row_bytes);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    // The directory is written on close, so the file can be read back only after this.
    TIFFClose(t);
    const std::string s = td_test::read_file(path);
    return Bytes(s.begin(), s.end());
}

// 8-bit contiguous TIFF with 1, 3 or 4 samples (the 4th unassociated alpha).
inline Bytes tiff(std::uint32_t w, std::uint32_t h, int spp, const Bytes& px) { return tiff_of(w, h, spp, 8, px.data()); }

// 16-bit contiguous TIFF with 1 to 4 samples.
inline Bytes tiff16(std::uint32_t w, std::uint32_t h, int spp, const std::vector<std::uint16_t>& samples) {
    // No byte swap is needed: libtiff writes in the machine's order by default and records that
    // order in the header.
    return tiff_of(w, h, spp, 16, samples.data());
}

// A BMP with a 40-byte (or 108-byte V4) header. `px` is RGB or RGBA top-to-bottom; rows are
// written bottom-up unless `top_down`, padded to 4 bytes.
inline Bytes bmp(std::int32_t w, std::int32_t h, int bpp, const Bytes& px, bool top_down, bool v4_bitfields = false) {
    const int ch = bpp / 8;
    // Rounds the row up to whole 32-bit words. With w = 3 and 24 bits: (72 + 31) / 32 * 4 = 12,
    // which is 9 bytes of pixels and 3 of padding.
    const std::uint32_t stride = (static_cast<std::uint32_t>(w) * bpp + 31) / 32 * 4;
    const std::uint32_t header = v4_bitfields ? 108 : 40;
    const std::uint32_t offset = 14 + header;
    Bytes b = {'B', 'M'};
    put32le(b, offset + stride * static_cast<std::uint32_t>(h));
    put32le(b, 0);
    put32le(b, offset);
    put32le(b, header);
    put32le(b, static_cast<std::uint32_t>(w));
    // A negative height is how BMP marks rows stored from the top.
    put32le(b, static_cast<std::uint32_t>(top_down ? -h : h));
    put16le(b, 1);
    put16le(b, static_cast<std::uint32_t>(bpp));
    put32le(b, v4_bitfields ? 3 : 0);
    put32le(b, stride * static_cast<std::uint32_t>(h));
    put32le(b, 2835);
    put32le(b, 2835);
    put32le(b, 0);
    put32le(b, 0);
    if (v4_bitfields) {
        // Masks for red, green, blue and alpha. Read as little-endian words they match the B, G,
        // R, A byte order written below.
        put32le(b, 0x00ff0000);
        put32le(b, 0x0000ff00);
        put32le(b, 0x000000ff);
        put32le(b, 0xff000000);
        put32le(b, 0x73524742);  // 'sRGB'
        // Fills the rest of the V4 header with zeros so that the pixels begin exactly at offset,
        // 122.
        b.resize(14 + header, 0);
    }
    for (std::int32_t r = 0; r < h; ++r) {
        // With h = 2 and bottom-up storage, the first row written is y = 1, the last row of px.
        const std::int32_t y = top_down ? r : h - 1 - r;
        const std::size_t start = b.size();
        for (std::int32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * ch;
            b.push_back(p[2]);
            b.push_back(p[1]);
            b.push_back(p[0]);
            if (ch == 4) b.push_back(p[3]);
        }
        b.resize(start + stride, 0);
    }
    return b;
}

// Deterministic test pattern of `n` bytes.
inline Bytes pattern(std::size_t n, unsigned seed = 1) {
    // The unsigned arithmetic wraps by definition, so a seed gives the same bytes on any machine.
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after short periods.
    Bytes b(n);
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& v : b) {
        s = s * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(s >> 16);
    }
    return b;
}

// A smooth RGB gradient (JPEG-friendly).
inline Bytes gradient(std::uint32_t w, std::uint32_t h, int ch = 3) {
    // With three channels the largest value is 149 + 59 + 40 = 248, so no sample wraps and the
    // picture has no sharp edges.
    Bytes b;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) b.push_back(static_cast<std::uint8_t>(x * 150 / w + y * 60 / h + c * 20));
    return b;
}

}  // namespace fixtures
