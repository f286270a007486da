/*
 * Checks decoding, conversion, resizing and encoding of images against files built in memory. Most
 * tests make raw samples, have a fixture encode them, decode the file and compare the pixels,
 * exactly for lossless formats and within a tolerance for lossy ones. all_formats feeds the tests
 * that put several decoders through the same limits or damage. Failures are expected as error
 * values, checked by kind or text. The tests share no state and can run in any order; the one that
 * restricts memory does so in a child process.
 */
#include "tdlib/image/image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "fixtures.hpp"

namespace {

using namespace tdlib::image;
using fixtures::Bytes;

// A helper that returns a value cannot use the ASSERT macros, so a failed decode is recorded with
// its error text and an empty Image is returned. The calling test goes on and its comparisons then
// fail too.
Image expect_decoded(const Bytes& file) {
    auto img = decode(file);
    EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().to_string());
    return img ? *img : Image{};
}

int max_diff(const Bytes& a, const Bytes& b) {
    // Buffers of different size get 1000, which is above the largest possible byte difference of
    // 255 and so fails any tolerance used here.
    if (a.size() != b.size()) return 1000;
    int m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

// Raw RGBA8 with varied alpha.
Bytes rgba_pattern(std::uint32_t w, std::uint32_t h) {
    Bytes b = fixtures::pattern(std::size_t{w} * h * 4, 7);
    // Steps two pixels at a time: bytes 3, 11, 19 and so on are the alpha of pixels 0, 2 and 4.
    // The pixels between keep their pattern alpha.
    for (std::size_t i = 3; i < b.size(); i += 8) b[i] = 0;  // some fully transparent
    return b;
}

TEST(ImageFormat, DetectsByMagicBytesOnly) {
    // Inputs with zero bytes that matter are built with an explicit length, since a plain literal
    // ends at its first zero. The BMP entry is therefore just three bytes long and must still be
    // recognised. The WAVE entry begins with RIFF as WebP does, so the detector has to look at the
    // form name after the size as well.
    struct Case {
        std::string bytes;
        std::optional<Format> want;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n....", Format::Png},
        {"\xff\xd8\xff\xe0", Format::Jpeg},
        {"GIF87a..", Format::Gif},
        {"GIF89a..", Format::Gif},
        {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), Format::Webp},
        {std::string("II*\0\x08\0\0\0", 8), Format::Tiff},
        {std::string("MM\0*\0\0\0\x08", 8), Format::Tiff},
        {"BM\x3a\0\0\0", Format::Bmp},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
        {"\x89PNG", std::nullopt},  // truncated magic
        {"GIF90a", std::nullopt},
        {"hello world", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes b(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(detect_format(b), c.want) << c.bytes;
    }
}

TEST(ImageDecode, PngKeepsColourTypeAndBitDepth) {
    const std::uint32_t w = 5, h = 3;
    // png_color is the colour type number from the PNG header: 0 gray, 2 RGB, 4 gray with alpha, 6
    // RGBA.
    struct Case {
        int png_color;
        int depth;
        ColorType want;
    } cases[] = {
        {0, 8, ColorType::Gray},  {0, 16, ColorType::Gray}, {4, 8, ColorType::GrayAlpha},
        {2, 8, ColorType::Rgb},   {2, 16, ColorType::Rgb},  {6, 8, ColorType::Rgba},
        {6, 16, ColorType::Rgba},
    };
    for (const auto& c : cases) {
        const std::size_t ch = channel_count(c.want);
        // For 16-bit RGB this is 5 * 3 * 3 * 2 = 90 bytes. The seed changes with the case, so the
        // cases do not all share one pattern.
        const Bytes raw = fixtures::pattern(w * h * ch * (c.depth / 8), c.png_color + c.depth);
        const Image img = expect_decoded(fixtures::png(w, h, c.png_color, c.depth, raw));
        EXPECT_EQ(img.width, w);
        EXPECT_EQ(img.height, h);
        EXPECT_EQ(img.color_type, c.want) << c.png_color << "/" << c.depth;
        EXPECT_EQ(img.bit_depth, c.depth);
        // Comparing with raw also fixes the byte order: 16-bit samples stay big-endian in Image,
        // as they are in the file.
        EXPECT_EQ(img.pixels, raw) << c.png_color << "/" << c.depth;
    }
}

TEST(ImageDecode, PngPaletteAndSubByteGrayExpand) {
    // 2x2 palette image, index 1 half transparent through tRNS.
    const Bytes plte = {255, 0, 0, 0, 255, 0};
    // The last argument holds one alpha value per palette entry, 255 for index 0 and 128 for index
    // 1. The presence of tRNS is what turns the result into RGBA.
    const Image pal = expect_decoded(fixtures::png(2, 2, 3, 8, {0, 1, 1, 0}, plte, {255, 128}));
    EXPECT_EQ(pal.color_type, ColorType::Rgba);
    EXPECT_EQ(pal.pixels, (Bytes{255, 0, 0, 255, 0, 255, 0, 128, 0, 255, 0, 128, 255, 0, 0, 255}));

    // 1-bit gray, 8 pixels in one byte: 10110000.
    const Image bits = expect_decoded(fixtures::png(4, 1, 0, 1, {0xb0}));
    EXPECT_EQ(bits.color_type, ColorType::Gray);
    EXPECT_EQ(bits.bit_depth, 8);
    // Width 4 uses the top four bits, 1011, and the low four are padding. A 1-bit sample is
    // stretched to the full range, so 1 becomes 255 rather than 1.
    EXPECT_EQ(bits.pixels, (Bytes{255, 0, 255, 255}));
}

TEST(ImageDecode, Rgba8ConversionOfEveryColourType) {
    // One pixel of each kind; 16-bit samples round to the nearest 8-bit value.
    struct Case {
        int png_color;
        int depth;
        Bytes raw;
        Bytes want;
    } cases[] = {
        {0, 8, {77}, {77, 77, 77, 255}},
        {0, 16, {0x80, 0x80}, {128, 128, 128, 255}},
        {4, 8, {10, 20}, {10, 10, 10, 20}},
        {2, 16, {0xff, 0xff, 0x00, 0x00, 0x01, 0x00}, {255, 0, 1, 255}},
        {6, 16, {0, 0, 0x7f, 0xff, 0xff, 0xff, 0x80, 0x00}, {0, 127, 255, 128}},
    };
    // The 16-bit cases divide by 257 and round. 0x7fff is 32767 / 257 = 127.498 and gives 127,
    // while 0x8000 is 127.502 and gives 128. 0x0100 is 0.996 and gives 1. Missing alpha is filled
    // with 255.
    for (const auto& c : cases) {
        auto img = decode_rgba8(fixtures::png(1, 1, c.png_color, c.depth, c.raw));
        ASSERT_TRUE(img) << img.error().to_string();
        EXPECT_EQ(img->color_type, ColorType::Rgba);
        EXPECT_EQ(img->bit_depth, 8);
        EXPECT_EQ(img->pixels, c.want) << c.png_color << "/" << c.depth;
    }
}

TEST(ImageDecode, JpegWithinTolerance) {
    const std::uint32_t w = 64, h = 48;
    const Bytes rgb = fixtures::gradient(w, h);
    const Image img = expect_decoded(fixtures::jpeg(w, h, 3, rgb));
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(img.color_type, ColorType::Rgb);
    // Colour gets a wider tolerance than gray below, because it also loses precision in the
    // conversion to luma and chroma and in the reduced chroma resolution.
    EXPECT_LE(max_diff(img.pixels, rgb), 24);

    const Bytes gray = fixtures::gradient(w, h, 1);
    const Image g = expect_decoded(fixtures::jpeg(w, h, 1, gray));
    EXPECT_EQ(g.color_type, ColorType::Gray);
    EXPECT_LE(max_diff(g.pixels, gray), 16);
}

TEST(ImageDecode, GifFirstFrameWithAndWithoutTransparency) {
    std::vector<GifColorType> colors = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                                        {255, 255, 255}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const int w = 3, h = 9;  // tall enough for every interlace pass
    Bytes idx(w * h);
    // Indices repeat every 5 pixels while rows are 3 wide, so neighbouring rows start at different
    // indices: 0, 3, 1, 4, 2. A row put in the wrong place by the interlace handling would
    // therefore show up.
    for (int i = 0; i < w * h; ++i) idx[i] = static_cast<std::uint8_t>(i % 5);
    Bytes want_rgb;
    for (auto i : idx) want_rgb.insert(want_rgb.end(), {colors[i].Red, colors[i].Green, colors[i].Blue});

    for (bool interlace : {false, true}) {
        // Both storage orders are compared with the same want_rgb, so the decoder must put
        // interlaced rows back from top to bottom.
        const Image opaque = expect_decoded(fixtures::gif(w, h, idx, colors, -1, interlace));
        EXPECT_EQ(opaque.color_type, ColorType::Rgb);
        EXPECT_EQ(opaque.pixels, want_rgb) << interlace;
    }
    // Index 4 is now transparent, which makes the output RGBA. Pixels 4, 9, 14 and so on must have
    // alpha 0 and the others 255.
    const Image clear = expect_decoded(fixtures::gif(w, h, idx, colors, 4));
    ASSERT_EQ(clear.color_type, ColorType::Rgba);
    for (int i = 0; i < w * h; ++i) EXPECT_EQ(clear.pixels[i * 4 + 3], idx[i] == 4 ? 0 : 255) << i;
}

TEST(ImageDecode, WebpLosslessExactLossyWithinTolerance) {
    const std::uint32_t w = 17, h = 9;
    const Bytes rgba = rgba_pattern(w, h);
    const Image exact = expect_decoded(fixtures::webp_lossless(w, h, rgba));
    ASSERT_EQ(exact.color_type, ColorType::Rgba);
    // The lossless encoder may change the colour of fully transparent pixels.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        // Alpha has to match for all pixels, while colour is compared only where the pixel is at
        // least partly visible.
        EXPECT_EQ(exact.pixels[i + 3], rgba[i + 3]);
        if (rgba[i + 3] != 0) {
            EXPECT_EQ(0, std::memcmp(&exact.pixels[i], &rgba[i], 3)) << i;
        }
    }
    const Bytes rgb = fixtures::gradient(64, 32);
    // The source has no alpha, so the decoder should report RGB. Lossy WebP stores chroma at half
    // resolution, hence the wide tolerance even at high quality.
    const Image lossy = expect_decoded(fixtures::webp_lossy(64, 32, rgb));
    EXPECT_EQ(lossy.color_type, ColorType::Rgb);
    EXPECT_EQ(lossy.width, 64u);
    EXPECT_LE(max_diff(lossy.pixels, rgb), 40);
}

TEST(ImageDecode, TiffGrayRgbAndAlpha) {
    const std::uint32_t w = 7, h = 5;
    // Five rows at two rows per strip give three strips, so the decoder has to join strips and
    // cope with a short last one.
    const Bytes gray = fixtures::pattern(w * h, 3);
    const Image g = expect_decoded(fixtures::tiff(w, h, 1, gray));
    EXPECT_EQ(g.color_type, ColorType::Gray);
    EXPECT_EQ(g.pixels, gray);

    const Bytes rgb = fixtures::pattern(w * h * 3, 4);
    const Image c = expect_decoded(fixtures::tiff(w, h, 3, rgb));
    EXPECT_EQ(c.color_type, ColorType::Rgb);
    EXPECT_EQ(c.pixels, rgb);

    // Alpha 0 or 255 only, so premultiplication inside libtiff loses nothing.
    Bytes rgba = fixtures::pattern(w * h * 4, 5);
    // Pixels 0, 3, 6 and so on become clear, the rest opaque. A clear pixel loses its colour when
    // multiplied by alpha 0, so the loop below compares colour for opaque pixels alone.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = (i / 4) % 3 == 0 ? 0 : 255;
    const Image a = expect_decoded(fixtures::tiff(w, h, 4, rgba));
    ASSERT_EQ(a.color_type, ColorType::Rgba);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        EXPECT_EQ(a.pixels[i + 3], rgba[i + 3]);
        if (rgba[i + 3] == 255) {
            EXPECT_EQ(0, std::memcmp(&a.pixels[i], &rgba[i], 3)) << i;
        }
    }
}

// 16-bit TIFF keeps its depth, and its PNG encoding holds the same samples.
TEST(ImageDecode, TiffSixteenBitKeepsItsDepth) {
    const std::uint32_t w = 5, h = 3;
    struct Case {
        int spp;
        ColorType want;
    } cases[] = {{1, ColorType::Gray}, {2, ColorType::GrayAlpha}, {3, ColorType::Rgb}, {4, ColorType::Rgba}};
    for (const auto& c : cases) {
        std::vector<std::uint16_t> samples(std::size_t{w} * h * c.spp);
        // The factor is 0x1003, so the second sample is 0x1004: its two bytes differ, and a
        // swapped pair would be noticed. Larger products wrap to 16 bits, which does no harm to a
        // test pattern.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 4099 + 1);
        Bytes big_endian;
        // Splits the samples by value, high byte first, so the expectation is the same on
        // little-endian and big-endian machines. 0x1004 becomes 10 04.
        for (std::uint16_t v : samples) big_endian.insert(big_endian.end(), {std::uint8_t(v >> 8), std::uint8_t(v & 0xff)});
        const Image img = expect_decoded(fixtures::tiff16(w, h, c.spp, samples));
        EXPECT_EQ(img.bit_depth, 16) << c.spp;
        EXPECT_EQ(img.color_type, c.want) << c.spp;
        EXPECT_EQ(img.pixels, big_endian) << c.spp;
        // Encodes to PNG and decodes again. Comparing whole images covers size, colour type and
        // depth as well as the samples.
        EXPECT_EQ(expect_decoded(encode_png(img).value()), img) << c.spp;
    }
}

TEST(ImageDecode, BmpOrientationsAndDepths) {
    const std::int32_t w = 3, h = 2;  // width 3: 24-bit rows need padding
    const Bytes rgb = fixtures::pattern(w * h * 3, 9);
    Bytes rgba = fixtures::pattern(w * h * 4, 10);
    // One clear pixel among others with alpha: the channel must then be kept as stored, unlike in
    // the all-zero case at the end of this test.
    rgba[3] = 0;
    struct Case {
        const char* name;
        int bpp;
        bool top_down;
        bool v4;
    } cases[] = {
        {"24 bottom-up", 24, false, false}, {"24 top-down", 24, true, false},
        {"32 bottom-up", 32, false, false}, {"32 top-down", 32, true, false},
        {"32 v4 bit fields", 32, false, true},
    };
    for (const auto& c : cases) {
        const Bytes& px = c.bpp == 24 ? rgb : rgba;
        const Image img = expect_decoded(fixtures::bmp(w, h, c.bpp, px, c.top_down, c.v4));
        EXPECT_EQ(img.width, 3u) << c.name;
        EXPECT_EQ(img.height, 2u) << c.name;
        EXPECT_EQ(img.color_type, c.bpp == 24 ? ColorType::Rgb : ColorType::Rgba) << c.name;
        // The fixture takes its pixels top row first whatever the storage order, so both
        // orientations must decode to the same px. This also covers the swap from BGR and the
        // removal of row padding.
        EXPECT_EQ(img.pixels, px) << c.name;
    }
    // A 32-bit file that leaves the fourth byte at zero everywhere is opaque, not invisible.
    Bytes zero_alpha = rgba;
    for (std::size_t i = 3; i < zero_alpha.size(); i += 4) zero_alpha[i] = 0;
    const Image opaque = expect_decoded(fixtures::bmp(w, h, 32, zero_alpha, false));
    EXPECT_EQ(opaque.color_type, ColorType::Rgb);
    Bytes want;
    // The expected pixels are the same colours with the fourth byte of each group dropped.
    for (std::size_t i = 0; i < zero_alpha.size(); i += 4) want.insert(want.end(), {zero_alpha[i], zero_alpha[i + 1], zero_alpha[i + 2]});
    EXPECT_EQ(opaque.pixels, want);
}

TEST(ImageDecode, BmpPaletteAndSixteenBit) {
    // 8-bit palette image, 2x1: indices 1, 0.
    Bytes b = {'B', 'M'};
    // The file size and reserved fields stay zero; the decoder must not depend on them.
    fixtures::put32le(b, 0);
    fixtures::put32le(b, 0);
    // Pixel data starts after the 14-byte file header, the 40-byte info header and two palette
    // entries of 4 bytes, at offset 62.
    fixtures::put32le(b, 14 + 40 + 8);
    fixtures::put32le(b, 40);
    fixtures::put32le(b, 2);
    fixtures::put32le(b, 1);
    fixtures::put16le(b, 1);
    fixtures::put16le(b, 8);
    // Compression, image size and the two resolutions, all zero; zero compression means plain
    // rows.
    for (int i = 0; i < 4; ++i) fixtures::put32le(b, 0);
    fixtures::put32le(b, 2);  // colours used
    fixtures::put32le(b, 0);
    b.insert(b.end(), {10, 20, 30, 0, 40, 50, 60, 0});  // BGRx
    // Two index bytes, padded to the 4-byte row size.
    b.insert(b.end(), {1, 0, 0, 0});
    const Image pal = expect_decoded(b);
    // Index 1 comes first. Its entry is stored as blue 40, green 50, red 60, so the output begins
    // with 60, 50, 40.
    EXPECT_EQ(pal.pixels, (Bytes{60, 50, 40, 30, 20, 10}));

    // 16-bit 5-5-5: pure red (0x7c00) and white (0x7fff).
    Bytes s = {'B', 'M'};
    fixtures::put32le(s, 0);
    fixtures::put32le(s, 0);
    fixtures::put32le(s, 14 + 40);
    fixtures::put32le(s, 40);
    fixtures::put32le(s, 2);
    fixtures::put32le(s, 1);
    fixtures::put16le(s, 1);
    fixtures::put16le(s, 16);
    // With 16 bits per pixel, a zero compression field means five bits per channel and no masks in
    // the file. The two pixels written next fill the 4-byte row without padding.
    for (int i = 0; i < 6; ++i) fixtures::put32le(s, 0);
    fixtures::put16le(s, 0x7c00);
    fixtures::put16le(s, 0x7fff);
    const Image sixteen = expect_decoded(s);
    // The largest 5-bit value, 31, must become 255. A plain shift by three bits would stop at 248.
    EXPECT_EQ(sixteen.pixels, (Bytes{255, 0, 0, 255, 255, 255}));
}

// Run-length coded palette images: runs, stored runs (padded), line ends, jumps, clipping at the
// right edge; skipped pixels take palette entry 0.
TEST(ImageDecode, BmpRunLengthCoded) {
    // Builds a palette BMP around coded data. compression is 1 for 8-bit runs and 2 for 4-bit
    // runs. The pixel offset includes 12 bytes for three palette entries.
    auto file = [](std::int32_t w, std::int32_t h, int bpp, std::uint32_t compression, const Bytes& data) {
        Bytes b = {'B', 'M'};
        fixtures::put32le(b, 0);
        fixtures::put32le(b, 0);
        fixtures::put32le(b, 14 + 40 + 12);
        fixtures::put32le(b, 40);
        fixtures::put32le(b, static_cast<std::uint32_t>(w));
        fixtures::put32le(b, static_cast<std::uint32_t>(h));
        fixtures::put16le(b, 1);
        fixtures::put16le(b, static_cast<std::uint16_t>(bpp));
        fixtures::put32le(b, compression);
        fixtures::put32le(b, static_cast<std::uint32_t>(data.size()));
        fixtures::put32le(b, 0);
        fixtures::put32le(b, 0);
        fixtures::put32le(b, 3);  // colours used
        fixtures::put32le(b, 0);
        b.insert(b.end(), {30, 20, 10, 0, 60, 50, 40, 0, 90, 80, 70, 0});  // BGRx
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    // Turns palette indices into RGB bytes. The colours repeat the palette written above, with red
    // first instead of blue.
    auto rgb = [](std::initializer_list<int> indices) {
        static const Bytes colours[] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
        Bytes out;
        for (int i : indices) out.insert(out.end(), colours[i].begin(), colours[i].end());
        return out;
    };
    // In rle8 the bottom row comes first: three pixels of 1, then a stored run 2, 0, 1 whose last
    // pixel falls outside width 5, then a pad byte. 0, 0 ends the line. 0, 2, 2, 1 jumps two right
    // and one up, to x = 2 in the top row, where two pixels of 2 follow. 0, 1 ends the picture.
    // The middle row is never written and stays at index 0.
    struct Case {
        const char* name;
        Bytes file;
        std::uint32_t width, height;
        Bytes want;  // top row first
    } cases[] = {
        {"rle8", file(5, 3, 8, 1, {3, 1, 0, 3, 2, 0, 1, 0, 0, 0, 0, 2, 2, 1, 2, 2, 0, 1}), 5, 3,
         rgb({0, 0, 2, 2, 0, /**/ 0, 0, 0, 0, 0, /**/ 1, 1, 1, 2, 0})},
        {"rle4", file(7, 1, 4, 2, {4, 0x12, 0, 3, 0x21, 0x00, 0, 1}), 7, 1, rgb({1, 2, 1, 2, 2, 1, 0})},
        {"no end marker", file(2, 2, 8, 1, {2, 1}), 2, 2, rgb({0, 0, 1, 1})},
    };
    // In rle4 the run 4, 0x12 alternates its two halves to 1, 2, 1, 2. The stored run of three
    // then takes 2, 1, 0 from 0x21 and 0x00; two bytes are even, so no padding follows. The case
    // without an end marker must succeed with the unwritten top row at index 0.
    for (const auto& c : cases) {
        auto img = decode(c.file);
        ASSERT_TRUE(img) << c.name << ": " << img.error().to_string();
        EXPECT_EQ(img->width, c.width) << c.name;
        EXPECT_EQ(img->height, c.height) << c.name;
        EXPECT_EQ(img->color_type, ColorType::Rgb) << c.name;
        EXPECT_EQ(img->pixels, c.want) << c.name;
    }
    // A stored run longer than the data is refused.
    auto truncated = decode(file(4, 1, 8, 1, {0, 4, 1, 1}));
    // The run asks for four index bytes and two are left.
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().to_string(), "bmp decoding failed: pixel data truncated");
}

// Every format's fixture, for the tests that run the same check over all decoders.
std::vector<std::pair<std::string, Bytes>> all_formats(std::uint32_t w, std::uint32_t h) {
    // Eight equal colours are enough, because the tests that use this list do not compare colours.
    // The vector still needs the eight entries that the GIF fixture reads.
    std::vector<GifColorType> colors(8, GifColorType{9, 9, 9});
    return {
        {"png", fixtures::png(w, h, 6, 8, rgba_pattern(w, h))},
        {"png16", fixtures::png(w, h, 2, 16, fixtures::pattern(std::size_t{w} * h * 6))},
        {"jpeg", fixtures::jpeg(w, h, 3, fixtures::gradient(w, h))},
        {"gif", fixtures::gif(int(w), int(h), Bytes(std::size_t{w} * h, 1), colors)},
        {"webp", fixtures::webp_lossless(int(w), int(h), rgba_pattern(w, h))},
        {"tiff", fixtures::tiff(w, h, 3, fixtures::pattern(std::size_t{w} * h * 3))},
        {"bmp", fixtures::bmp(int(w), int(h), 24, fixtures::pattern(std::size_t{w} * h * 3), false)},
    };
}

TEST(ImageDecode, PixelLimitRefusesBeforeDecoding) {
    for (const auto& [name, file] : all_formats(16, 16)) {
        // 16 x 16 is 256 pixels: a limit of 255 refuses it and 256 accepts it, so the limit itself
        // is allowed.
        auto small = decode(file, DecodeLimits{255});
        ASSERT_FALSE(small) << name;
        EXPECT_EQ(small.error().kind, ImageError::Kind::TooLarge) << name;
        EXPECT_EQ(small.error().to_string(), "image dimensions 16x16 exceed the limit of 255 pixels") << name;
        EXPECT_TRUE(decode(file, DecodeLimits{256})) << name;
    }
    // A header alone declaring 50000 x 50000: refused from the header, nothing allocated.
    auto huge = decode(fixtures::png(50000, 50000, 6, 8, {}));
    // The default limit is 100000000 pixels and this header declares 25 times as many. The error
    // must be about size, not about the missing pixel data, which shows that the size is checked
    // first.
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(), "image dimensions 50000x50000 exceed the limit of 100000000 pixels");
    // So is a side above its own limit, whatever the pixel count.
    for (const auto& [w, h] : {std::pair{1'000'001u, 1u}, std::pair{1u, 1'000'001u}}) {
        // 1000001 pixels are far below the default pixel limit, so the refusal can come only from
        // max_side. Both orientations are tried so that neither side is left unchecked.
        auto long_side = decode(fixtures::png(w, h, 0, 8, {}), DecodeLimits{.max_side = kPortablePngMaxSide});
        ASSERT_FALSE(long_side);
        EXPECT_EQ(long_side.error().kind, ImageError::Kind::TooLarge);
        EXPECT_EQ(long_side.error().to_string(),
                  fmt::format("image dimensions {}x{} exceed the limit of 1000000 pixels per side", w, h));
    }
    // A side of exactly the limit is accepted, this time with real pixel data.
    EXPECT_TRUE(decode(fixtures::png(1'000'000, 1, 0, 8, Bytes(1'000'000, 7)), DecodeLimits{.max_side = kPortablePngMaxSide}));
    Bytes bmp = fixtures::bmp(1, 1, 24, {1, 2, 3}, false);
    // Width starts at byte 18 and height at byte 22, so these are the third bytes of two
    // little-endian fields. Each side becomes 4194305. Multiplied in 32 bits the pixel count would
    // wrap to 8388609, which is under the limit, so this case needs a wider product.
    bmp[20] = 0x40;  // width 0x400001
    bmp[24] = 0x40;  // height 0x400001
    auto huge_bmp = decode(bmp);
    ASSERT_FALSE(huge_bmp);
    EXPECT_EQ(huge_bmp.error().kind, ImageError::Kind::TooLarge);
}

// The RGBA copy of an image is checked like a decode: above the pixel limit, with a buffer that
// does not match, or beyond the memory there is, it is an error and nothing is thrown.
TEST(ImageDecode, Rgba8ConversionRefusesWhatItCannotHold) {
    Image gray;
    gray.width = 40;
    gray.height = 25;
    gray.color_type = ColorType::Gray;
    // 40 x 25 gray pixels at one byte each is 1000, the number the two limits below are set
    // around.
    gray.pixels.assign(1000, 9);
    auto limited = to_rgba8(gray, DecodeLimits{999});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().to_string(), "image dimensions 40x25 exceed the limit of 999 pixels");
    ASSERT_TRUE(to_rgba8(gray, DecodeLimits{1000}));
    // One byte short of the declared size; the conversion must refuse instead of reading past the
    // end.
    gray.pixels.pop_back();
    ASSERT_FALSE(to_rgba8(gray));
    EXPECT_EQ(to_rgba8(gray).error().kind, ImageError::Kind::InvalidDimensions);

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit set here";
#else
    // 64 megapixels of gray in a process allowed 128 MiB more than it holds: the 256 MB copy fails.
    const pid_t pid = ::fork();
    // The address space limit lasts for the life of a process, so it is set in a child and cannot
    // disturb later tests.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Image big;
        big.width = 8192;
        big.height = 8192;
        big.color_type = ColorType::Gray;
        // The source is allocated before the limit is set, so that the RGBA copy is the large
        // allocation left to fail.
        big.pixels.assign(std::size_t{8192} * 8192, 1);
        std::ifstream status("/proc/self/status");
        std::uint64_t vm_kib = 0;
        for (std::string line; std::getline(status, line);) {
            // The line reads like "VmSize: 1234 kB". substr(7) drops the label, and stoull skips
            // the blanks and stops at the unit.
            if (line.starts_with("VmSize:")) vm_kib = std::stoull(line.substr(7));
        }
        // Converts KiB to bytes and adds 128 MiB. The copy needs 8192 * 8192 * 4 bytes, or 256
        // MiB, so it cannot fit.
        const rlim_t cap = (vm_kib << 10) + (rlim_t{128} << 20);
        const rlimit limit{cap, cap};
        // The exit code tells the parent what happened: 10 for a failed set-up, 11 for a
        // conversion that succeeded, 12 for the wrong error kind, 0 for the expected one. _exit
        // leaves without running the exit handlers inherited from the test program.
        if (vm_kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
        auto rgba = to_rgba8(big);
        if (rgba) ::_exit(11);
        ::_exit(rgba.error().kind == ImageError::Kind::OutOfMemory ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exception that escaped in the child would end it by a signal, so this separates a throw
    // from a wrong exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(ImageDecode, TruncatedAndCorruptInputFailsCleanly) {
    for (const auto& [name, file] : all_formats(24, 20)) {
        // The cuts fall right after the first bytes, inside the headers or data, and shortly
        // before the end. std::min keeps the range within the file.
        for (std::size_t cut : {std::size_t{8}, file.size() / 3, file.size() / 2, file.size() - 20}) {
            Bytes part(file.begin(), file.begin() + std::min(cut, file.size()));
            auto r = decode(part);
            ASSERT_FALSE(r) << name << " cut at " << cut;
            // A size error here would mean that missing header bytes had been taken for
            // dimensions.
            EXPECT_NE(r.error().kind, ImageError::Kind::TooLarge) << name;
            EXPECT_FALSE(r.error().to_string().empty());
        }
        // Garbage after a valid magic: an error or (for formats that tolerate it) a picture of
        // the declared size, never a crash.
        for (unsigned seed = 1; seed <= 20; ++seed) {
            Bytes corrupt = file;
            Bytes noise = fixtures::pattern(corrupt.size(), seed);
            // The first 12 bytes stay intact because WebP needs all of them to be recognised.
            // Beyond them one byte in seven is replaced, with different noise for each seed.
            for (std::size_t i = 12; i < corrupt.size(); i += 7) corrupt[i] = noise[i];
            auto r = decode(corrupt);
            // Damage may go unnoticed by a format without checksums, so success is allowed, but
            // the buffer must then match the declared size.
            if (r) {
                EXPECT_TRUE(r->consistent()) << name;
            }
        }
    }
    auto random = decode(fixtures::pattern(4096, 99));
    ASSERT_FALSE(random);
    EXPECT_EQ(random.error().to_string(), "unsupported image format");
}

TEST(ImagePng, EncodingIsDeterministicAndLossless) {
    struct Case {
        ColorType color;
        std::uint8_t depth;
    } cases[] = {{ColorType::Gray, 8}, {ColorType::Gray, 16}, {ColorType::GrayAlpha, 8}, {ColorType::GrayAlpha, 16},
                 {ColorType::Rgb, 8},  {ColorType::Rgb, 16},  {ColorType::Rgba, 8},      {ColorType::Rgba, 16}};
    for (const auto& c : cases) {
        Image img;
        img.width = 33;
        img.height = 7;
        img.color_type = c.color;
        img.bit_depth = c.depth;
        // row_bytes depends on width, colour type and depth, so those are set first. For 16-bit
        // RGB a row is 33 * 6 = 198 bytes.
        img.pixels = fixtures::pattern(img.row_bytes() * img.height, c.depth);
        auto first = encode_png(img);
        ASSERT_TRUE(first) << first.error().to_string();
        const Image back = expect_decoded(*first);
        EXPECT_EQ(back, img);
        // Encodes the decoded copy, not the same object again, so equal bytes show that the output
        // depends on the image content alone.
        auto second = encode_png(back);
        ASSERT_TRUE(second);
        EXPECT_EQ(*first, *second);
        // Only the critical chunks: no time, text or gamma chunk that could vary.
        std::vector<std::string> chunks;
        // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data: length, type
        // and checksum. The loop condition keeps the length and type reads inside the file.
        for (std::size_t at = 8; at + 8 <= first->size();) {
            // The top byte is widened to unsigned before the shift by 24; as an int, a value of
            // 128 or more would reach the sign bit.
            const std::uint32_t len = (std::uint32_t((*first)[at]) << 24) | ((*first)[at + 1] << 16) |
                                      ((*first)[at + 2] << 8) | (*first)[at + 3];
            chunks.emplace_back(reinterpret_cast<const char*>(first->data() + at + 4), 4);
            at += 12 + len;
        }
        EXPECT_EQ(chunks.front(), "IHDR");
        EXPECT_EQ(chunks.back(), "IEND");
        for (const auto& ch : chunks) EXPECT_TRUE(ch == "IHDR" || ch == "IDAT" || ch == "IEND") << ch;
    }
    Image bad;
    bad.width = 2;
    bad.height = 2;
    // A 2 x 2 image needs at least four bytes in any colour type, so three cannot match and the
    // encoder has to refuse.
    bad.pixels.resize(3);
    EXPECT_FALSE(encode_png(bad));
}

TEST(ImageResize, TriangleFilterKeepsColourAndAlpha) {
    // A flat colour stays flat at any scale, alpha included.
    Image flat;
    flat.width = 300;
    flat.height = 200;
    for (std::size_t i = 0; i < 300 * 200; ++i) flat.pixels.insert(flat.pixels.end(), {10, 200, 30, 77});
    // The targets shrink both sides, grow both sides, or shrink one while growing the other. 301 x
    // 201 is just one pixel larger each way, where small errors in the sample positions would
    // matter.
    for (auto [w, h] : {std::pair{128u, 85u}, {1u, 1u}, {600u, 3u}, {7u, 900u}, {301u, 201u}}) {
        auto out = resize_triangle(flat, w, h);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width, w);
        EXPECT_EQ(out->height, h);
        for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
            // The filter weights must add up to one at the edges as well, or the flat colour would
            // drift there.
            ASSERT_EQ(Bytes(out->pixels.begin() + i, out->pixels.begin() + i + 4), (Bytes{10, 200, 30, 77}));
        }
    }
    // Shrinking a fine black/white checker averages it instead of picking one phase.
    Image checker;
    checker.width = 256;
    checker.height = 256;
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x) {
            const std::uint8_t v = (x + y) % 2 ? 255 : 0;
            checker.pixels.insert(checker.pixels.end(), {v, v, v, 255});
        }
    auto small = resize_triangle(checker, 16, 16);
    ASSERT_TRUE(small);
    // Each output pixel covers a 16 x 16 block with as many white as black pixels, so the mean is
    // 127.5. The margin of 3 allows for rounding and for the filter reaching into neighbouring
    // blocks.
    for (std::size_t i = 0; i < small->pixels.size(); i += 4) EXPECT_NEAR(small->pixels[i], 128, 3);
    // A lone bright pixel far from sample centres still shows after a large shrink.
    Image line;
    line.width = 1000;
    line.height = 1;
    line.pixels.assign(4000, 0);
    // Sets the red of the last pixel and leaves its alpha at 0, so red has to be averaged without
    // being weighted by alpha.
    line.pixels[999 * 4] = 255;
    auto one = resize_triangle(line, 10, 1);
    ASSERT_TRUE(one);
    // Output pixel 9 stands for source pixels 900 to 999, whose centre is near 950. A filter that
    // did not widen with the scale would miss pixel 999. One pixel in a hundred has little weight,
    // so any value above zero is enough.
    EXPECT_GT(one->pixels[9 * 4], 0);
    EXPECT_FALSE(resize_triangle(flat, 0, 5));
}

TEST(ImageResize, ReadsEveryColourTypeAndDepthAsItsRgba8Conversion) {
    const std::uint32_t w = 37, h = 23;
    // 8-bit RGBA is left out because it is the form the others are compared with.
    for (auto [color, depth] : {std::pair{ColorType::Gray, 8}, {ColorType::Gray, 16}, {ColorType::GrayAlpha, 8},
                                {ColorType::GrayAlpha, 16}, {ColorType::Rgb, 8}, {ColorType::Rgb, 16},
                                {ColorType::Rgba, 16}}) {
        Image src;
        src.width = w;
        src.height = h;
        src.color_type = color;
        src.bit_depth = static_cast<std::uint8_t>(depth);
        src.pixels = fixtures::pattern(src.row_bytes() * h, 7);
        const Image rgba = to_rgba8(src).value();
        for (auto [tw, th] : {std::pair{10u, 6u}, {80u, 50u}, {37u, 23u}, {5u, 60u}}) {
            auto got = resize_triangle(src, tw, th);
            ASSERT_TRUE(got);
            // The results must be identical, not just close. For 16-bit sources this means that
            // rounding to 8 bits comes before the filter, as in to_rgba8. The targets include the
            // source size itself.
            EXPECT_EQ(*got, *resize_triangle(rgba, tw, th)) << int(color) << "/" << depth << " to " << tw << "x" << th;
        }
    }
}

TEST(ImageWebp, LosslessOutputRoundTrips) {
    Image img;
    img.width = 40;
    img.height = 30;
    img.pixels = fixtures::pattern(40 * 30 * 4, 11);
    // Setting the lowest bit turns alpha 0 into 1 and raises other even values by one. With no
    // fully clear pixel left, the colours must survive and whole images can be compared.
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = img.pixels[i] | 1;  // no fully clear
    auto out = encode_webp_lossless(img);
    ASSERT_TRUE(out) << out.error().to_string();
    // Guards the fixed ranges below, which read up to byte 16.
    ASSERT_GT(out->size(), 20u);
    EXPECT_EQ(std::string(out->begin(), out->begin() + 4), "RIFF");
    EXPECT_EQ(std::string(out->begin() + 8, out->begin() + 12), "WEBP");
    // The chunk name after the container header tells the lossless bitstream from a lossy one, so
    // the encoder cannot quietly choose the wrong mode.
    EXPECT_EQ(std::string(out->begin() + 12, out->begin() + 16), "VP8L");
    const Image back = expect_decoded(*out);
    EXPECT_EQ(back, img);

    // One value below and one above the permitted range of 1 to 16384. The buffers are sized to
    // match, so it is the side that gets refused and not a wrong buffer length.
    for (auto [w, h] : {std::pair{0u, 5u}, {16385u, 1u}}) {
        Image bad;
        bad.width = w;
        bad.height = h;
        bad.pixels.resize(std::size_t{w} * h * 4);
        auto r = encode_webp_lossless(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ImageError::Kind::Encode);
    }
}

}  // namespace
