/*
 * Checks thumbnails made from encoded images and from raw RGBA pixels: their size, lossless WebP
 * form, alpha, errors and memory use. Most tests build a plain image, encode it as PNG, pass it to
 * the generator and decode the result, so they judge the bytes produced and not just the reported
 * fields. One test asks the webpinfo tool for a second opinion, and one forks a child with a
 * limited address space. The last compares the awaitable port with the direct calls, before and
 * after the blocking pool shuts down.
 */
#include "td_infra/clipboard/thumbnail_generator.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "td_test/child_process.hpp"
#include "td_test/images.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/image/image.hpp"

namespace clipboard_thumbnail_generator_test {

namespace {

using td_infra::clipboard::GeneratedThumbnail;
using td_infra::clipboard::ThumbnailGenerator;
using td_infra::clipboard::ThumbnailResult;
using td_infra::clipboard::ThumbnailSize;
namespace image = tdlib::image;
using Bytes = std::vector<std::uint8_t>;

// Width and colour type are set before row_bytes() is asked for the buffer size. Every byte is
// 0x5a, so an Rgba image starts with alpha 0x5a until a test overwrites it.
image::Image solid(std::uint32_t w, std::uint32_t h, image::ColorType ct = image::ColorType::Rgb) {
    image::Image img;
    img.width = w;
    img.height = h;
    img.color_type = ct;
    img.pixels.assign(img.row_bytes() * h, 0x5a);
    return img;
}

// A failed encoding marks the test as failed but returns empty bytes, so the caller never
// dereferences an expected that holds an error.
Bytes png_of(const image::Image& img) {
    auto png = image::encode_png(img);
    EXPECT_TRUE(png);
    return png ? *png : Bytes{};
}

// The thumbnail's own size, read back with the WebP decoder.
ThumbnailSize decoded_size(const GeneratedThumbnail& t) {
    // On failure the result is 0x0, which matches no case of the size table, so the comparison in
    // the caller fails too.
    auto img = image::decode(t.bytes);
    EXPECT_TRUE(img) << (img ? "" : img.error().to_string());
    return img ? ThumbnailSize{img->width, img->height} : ThumbnailSize{0, 0};
}

TEST(ThumbnailGenerator, SizeTable) {
    // The longer side shrinks to 128 and the other follows in proportion, rounded and held at 1 or
    // more. For 1920x1080 the height is 1080 * 128 / 1920 = 72; for 255x1 it is 128 / 255, about
    // 0.502, which rounds to 1.
    struct Case {
        std::uint32_t w, h, tw, th;
    } cases[] = {
        {64, 64, 64, 64},      // never enlarged
        {128, 128, 128, 128},  // at the edge: kept
        {129, 129, 128, 128},  // square counts as wide
        {1920, 1080, 128, 72},
        {100, 400, 32, 128},
        {3000, 2000, 128, 85},  // 85.33
        {2000, 3000, 85, 128},
        {1000, 1, 128, 1},
        {10000, 3, 128, 1},   // 0.0384 rounds to 0, held at 1
        {3, 10000, 1, 128},
        {400, 3, 128, 1},     // 0.96 rounds up
        {256, 1, 128, 1},     // 0.5 rounds half away from zero
        {255, 1, 128, 1},
    };
    const ThumbnailGenerator gen;
    for (const auto& c : cases) {
        EXPECT_EQ(gen.target_size(c.w, c.h), (ThumbnailSize{c.tw, c.th})) << c.w << "x" << c.h;
    }
    // Through real images, including very wide and very tall ones.
    for (const auto& c : {cases[0], cases[1], cases[2], cases[3], cases[5], cases[6], cases[8], cases[9]}) {
        // The same expectations now go through decoding, scaling and encoding, so target_size and
        // the image actually written must agree.
        auto t = gen.from_bytes(png_of(solid(c.w, c.h)));
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(decoded_size(*t), (ThumbnailSize{c.tw, c.th})) << c.w << "x" << c.h;
        // The original size is the source's: a 1920x1080 image reports those numbers although its
        // thumbnail is 128x72.
        EXPECT_EQ(t->original_width, static_cast<std::int32_t>(c.w));
        EXPECT_EQ(t->original_height, static_cast<std::int32_t>(c.h));
        EXPECT_EQ(t->mime_type, "image/webp");
    }
}

TEST(ThumbnailGenerator, OutputIsLosslessWebpAcceptedByWebpinfo) {
    const ThumbnailGenerator gen;
    auto t = gen.from_bytes(png_of(solid(300, 200)));
    ASSERT_TRUE(t);
    const Bytes& b = t->bytes;
    // A WebP file starts with "RIFF", a four-byte size, "WEBP" and then the tag of the first
    // chunk, so 16 bytes must be there before the comparisons read them. The VP8L tag marks
    // lossless data.
    ASSERT_GE(b.size(), 16u);
    EXPECT_EQ(0, std::memcmp(b.data(), "RIFF", 4));
    EXPECT_EQ(0, std::memcmp(b.data() + 8, "WEBP", 4));
    EXPECT_EQ(0, std::memcmp(b.data() + 12, "VP8L", 4));

    // The skip comes after the header checks, so those still run on a machine without the tool.
    if (!td_test::have_tool("webpinfo")) GTEST_SKIP() << "webpinfo is not installed";
    td_test::TempDir dir;
    const auto path = dir / "t.webp";
    td_test::write_file(path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    td_test::ChildOptions o;
    o.argv = {"/usr/bin/webpinfo", path.string()};
    auto r = td_test::run_child(o, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Chunk VP8L"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Width: 128"), std::string::npos) << r.out;
    // 200 * 128 / 300 is 85.33, hence 85.
    EXPECT_NE(r.out.find("Height: 85"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No error detected"), std::string::npos) << r.out;
}

TEST(ThumbnailGenerator, AlphaSurvivesScalingAndPassThrough) {
    const ThumbnailGenerator gen;
    // 40 is under the limit of 128 and keeps its size; 400 is scaled down. Alpha has to survive on
    // both paths.
    for (std::uint32_t side : {40u, 400u}) {
        image::Image img = solid(side, side, image::ColorType::Rgba);
        // Left half clear, right half opaque.
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x) img.pixels[(std::size_t(y) * side + x) * 4 + 3] = x < side / 2 ? 0 : 255;
        auto t = gen.from_bytes(png_of(img));
        ASSERT_TRUE(t);
        auto back = image::decode_rgba8(t->bytes);
        ASSERT_TRUE(back);
        // The index uses the decoded width, not side: the 400-pixel image comes back 128 wide, so
        // the last alpha of its first row is at 127 * 4 + 3 = 511. The corners lie far from the
        // middle edge, where scaling may blend clear and opaque pixels.
        const std::uint32_t w = back->width;
        EXPECT_EQ(back->pixels[3], 0) << side;                                  // top-left clear
        EXPECT_EQ(back->pixels[(std::size_t(w) - 1) * 4 + 3], 255) << side;  // top-right opaque
    }
}

TEST(ThumbnailGenerator, RgbaInputAndBufferSizeErrors) {
    const ThumbnailGenerator gen;
    // 16 bytes are exactly 2 * 2 * 4. The alphas 4, 8, 12 and 16 are all non-zero, so the exact
    // comparison below does not depend on how colour under fully clear pixels is treated.
    const Bytes px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto ok = gen.from_rgba(px, 2, 2);
    ASSERT_TRUE(ok) << ok.error().message();
    auto back = image::decode_rgba8(ok->bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, px);
    EXPECT_EQ(ok->original_width, 2);

    // The size must match exactly: 15 is one byte short, and 20 is one whole pixel too many.
    for (std::size_t n : {15u, 20u}) {
        auto bad = gen.from_rgba(Bytes(n), 2, 2);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "RGBA buffer size mismatch for 2x2");
    }
    // The product overflows 64 bits: refused, not wrapped around to a small size.
    auto huge = gen.from_rgba(Bytes(16), 0xffffffffu, 0xffffffffu);
    // 4294967295 squared still fits in 64 bits; it is the factor of 4 bytes per pixel that
    // overflows.
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "RGBA buffer size mismatch for 4294967295x4294967295");
    // A side of 0 matches an empty buffer but cannot be encoded.
    auto empty = gen.from_rgba({}, 0, 5);
    // 0 * 5 * 4 equals the buffer's length, so the size check passes and the error comes from the
    // encoding step instead.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "encode thumbnail to webp");
}

TEST(ThumbnailGenerator, UndecodableBytesCarryTheDecoderCause) {
    const ThumbnailGenerator gen;
    Bytes noise(1000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const Bytes png = png_of(solid(50, 50));
    const Bytes truncated(png.begin(), png.begin() + png.size() / 2);
    // The three inputs fail in different ways: no known format, a valid start that breaks off, and
    // nothing at all. The outer message is the same for each, with exactly one cause below it.
    for (const Bytes& input : {noise, truncated, Bytes{}}) {
        auto r = gen.from_bytes(input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "decode image bytes for thumbnail");
        ASSERT_EQ(r.error().causes().size(), 1u);
    }
    // The cause's text is checked only for the noise, which matches no known image format.
    EXPECT_EQ(gen.from_bytes(noise).error().causes()[0], "unsupported image format");
}

// Memory follows the pixel count, not the longer side: a 100-megapixel image one pixel wide or
// one pixel high decodes and thumbnails, or fails cleanly, inside a 1 GiB address space.
TEST(ThumbnailGenerator, ExtremeAspectRatiosStayWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves far more address space than the limit";
#endif
    struct Case {
        std::uint32_t width, height;
    } cases[] = {{1, 100'000'000}, {100'000'000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // The PNG is built before the fork, so the work of making it does not run under the limit.
        const Bytes png = td_test::blank_png(c.width, c.height);
        // The limit is set in a child so that the test process keeps its own address space, and so
        // that a crash there reaches the parent as a wait status and does not end the run.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
            // Exit codes carry the outcome to the parent: 0 a thumbnail with the right original
            // side, 1 refused for memory, 10 no limit set, 11 a wrong side, 12 some other error.
            // _exit skips the exit handlers and stream buffers inherited from the parent, which
            // would otherwise run or be flushed twice.
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
            auto thumb = ThumbnailGenerator().from_bytes(png);
            if (thumb) {
                const bool wide = c.width > c.height;
                const bool shape = wide ? thumb->original_width == 100'000'000 : thumb->original_height == 100'000'000;
                ::_exit(shape ? 0 : 11);
            }
            // Refused for want of memory, with the decoder's words.
            const auto& causes = thumb.error().causes();
            const bool memory = !causes.empty() && causes[0].find("memory") != std::string::npos;
            ::_exit(memory ? 1 : 12);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that aborts, for example on an uncaught allocation failure, ends by signal and
        // fails here: running short of memory has to come back as an error value.
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << "exit " << WEXITSTATUS(status);
        // Only the wide image may be refused with exit 1; the tall one has to succeed.
        if (c.width == 1) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "a tall image of 100 MB of pixels fits";
        }
    }
}

// The port runs the work on the blocking pool: the same thumbnails as the direct calls, and none
// once the pool is shut down.
TEST(ThumbnailGenerator, PortOperationsRunOnTheBlockingPool) {
    auto gen = std::make_shared<ThumbnailGenerator>();
    // Both pointers name one object: the port is used for the awaitable calls, gen for the direct
    // calls they are compared with.
    std::shared_ptr<td_core::clipboard::ThumbnailGeneratorPort> port = gen;
    const Bytes png = png_of(solid(300, 200));
    const Bytes rgba(4 * 3 * 3, 0xff);
    tdlib::async::Runtime rt({.worker_threads = 1});
    // The coroutine gets everything as parameters: its frame keeps its own copy of the shared
    // pointer, while the two buffers are references to locals that outlive block_on.
    auto run = [&] {
        return rt.block_on([](std::shared_ptr<td_core::clipboard::ThumbnailGeneratorPort> p, const Bytes& encoded,
                              const Bytes& raw) -> boost::asio::awaitable<std::pair<ThumbnailResult, ThumbnailResult>> {
            auto a = co_await p->generate_from_bytes(encoded);
            auto b = co_await p->generate_from_rgba(raw, 3, 3);
            co_return std::pair{std::move(a), std::move(b)};
        }(port, png, rgba));
    };
    auto [a, b] = run();
    ASSERT_TRUE(a && b);
    // Comparing bytes works because encoding the same input twice gives the same output.
    EXPECT_EQ(a->bytes, gen->from_bytes(png)->bytes);
    EXPECT_EQ(b->bytes, gen->from_rgba(rgba, 3, 3)->bytes);

    // Only the blocking pool stops. The runtime still drives the coroutine, so both operations
    // must come back with an error and not hang.
    rt.blocking_pool().shutdown();
    auto [c, d] = run();
    ASSERT_FALSE(c || d);
    EXPECT_EQ(c.error().message(), "generate thumbnail");
    ASSERT_EQ(c.error().causes().size(), 1u);
    EXPECT_EQ(c.error().causes()[0], "blocking pool is shut down");
}

}  // namespace

}  // namespace clipboard_thumbnail_generator_test
