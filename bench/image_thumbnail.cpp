// Thumbnail generation from encoded images the size of screen captures and photos, and the peak
// resident memory of one thumbnail of an 8K image and of 100-megapixel images (each measured in a
// child process, so earlier runs do not count).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "td_infra/clipboard/thumbnail_generator.hpp"
#include "td_test/images.hpp"
#include "tdlib/image/image.hpp"
// The image tests' fixture makers (each codec's own encoder).
#include "fixtures.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Photo-like content: smooth gradients with a little noise (compresses like a real picture).
tdlib::image::Image photo(std::uint32_t w, std::uint32_t h) {
    tdlib::image::Image img;
    img.width = w;
    img.height = h;
    img.color_type = tdlib::image::ColorType::Rgb;
    img.pixels.resize(std::size_t{w} * h * 3);
    std::uint32_t s = 12345;
    std::uint8_t* p = img.pixels.data();
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            s = s * 1103515245u + 12345u;
            const int n = static_cast<int>((s >> 16) & 15) - 8;
            *p++ = static_cast<std::uint8_t>(std::clamp(int(x * 255 / w) + n, 0, 255));
            *p++ = static_cast<std::uint8_t>(std::clamp(int(y * 255 / h) + n, 0, 255));
            *p++ = static_cast<std::uint8_t>(std::clamp(int((x + y) * 127 / (w + h)) + 64 + n, 0, 255));
        }
    return img;
}

Bytes png(std::uint32_t w, std::uint32_t h) { return *tdlib::image::encode_png(photo(w, h)); }

Bytes jpeg(std::uint32_t w, std::uint32_t h) { return fixtures::jpeg(w, h, 3, photo(w, h).pixels, 90); }

void run(benchmark::State& state, const Bytes& file) {
    const td_infra::clipboard::ThumbnailGenerator gen;
    for (auto _ : state) {
        auto t = gen.from_bytes(file);
        if (!t) state.SkipWithError(t.error().message().c_str());
        benchmark::DoNotOptimize(t);
    }
    state.counters["input_bytes"] = static_cast<double>(file.size());
}

void BM_Thumbnail_Png1080p(benchmark::State& state) {
    static const Bytes file = png(1920, 1080);
    run(state, file);
}
void BM_Thumbnail_Jpeg4K(benchmark::State& state) {
    static const Bytes file = jpeg(3840, 2160);
    run(state, file);
}
void BM_Thumbnail_Png8K(benchmark::State& state) {
    static const Bytes file = png(7680, 4320);
    run(state, file);
}
BENCHMARK(BM_Thumbnail_Png1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail_Jpeg4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail_Png8K)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory of a process that only reads one PNG and makes its thumbnail.
void report_peak_memory(const char* what, const Bytes& file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const td_infra::clipboard::ThumbnailGenerator gen;
        auto t = gen.from_bytes(file);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        std::printf("%s thumbnail (%zu input bytes): peak RSS %.1f MiB (%.1f MiB before), ok=%d\n", what, file.size(),
                    after.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0, t.has_value() ? 1 : 0);
        std::fflush(stdout);
        ::_exit(t ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    report_peak_memory("8K PNG", png(7680, 4320));
    // 100 megapixels of RGB: 300 MB of pixels once decoded.
    report_peak_memory("100-megapixel PNG (10000x10000)", td_test::blank_png(10000, 10000, 2));
    report_peak_memory("100-megapixel PNG (1x100000000)", td_test::blank_png(1, 100'000'000, 2));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
