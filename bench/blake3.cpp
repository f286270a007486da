// BLAKE3 single-thread throughput, printed beside `b3sum --num-threads 1` on the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tdlib/blake3/blake3.hpp"

namespace {

void BM_Blake3Hash(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    // DoNotOptimize keeps the digest in use, so the compiler cannot drop the hashing.
    for (auto _ : state) benchmark::DoNotOptimize(tdlib::blake3::hash(data));
    // Total bytes over all iterations, from which the library prints a throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 1 KiB is a single BLAKE3 chunk, so it shows the speed without hashing chunks side by side. 1 MiB
// and 64 MiB have many chunks.
BENCHMARK(BM_Blake3Hash)->Arg(1024)->Arg(1 << 20)->Arg(64 << 20);

// Hashes a 1 GiB file with our code and with b3sum; set TD_BENCH_B3SUM_GIB=0 to skip.
void compare_with_b3sum() {
    const char* gib_env = std::getenv("TD_BENCH_B3SUM_GIB");
    // Unset means 1 GiB. Text that is not a number gives 0 and skips the comparison as well.
    const long gib = gib_env != nullptr ? std::atol(gib_env) : 1;
    if (gib <= 0) return;
    // A file of its own, made new: a fixed name under a shared directory could be a link planted there.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/td-bench-blake3-XXXXXX";
    // mkstemp writes the final name over the X's, so path names the real file from here on.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        std::perror("blake3 file comparison: mkstemp");
        return;
    }
    const std::size_t total = static_cast<std::size_t>(gib) << 30;
    {
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
        // The total is a whole number of GiB and the chunk 1 MiB, so the last write ends exactly
        // at the total.
        for (std::size_t off = 0; off < total; off += chunk.size()) {
            // A short write, as on a full disk, counts as a failure too, and the partial file is
            // removed.
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                std::perror("blake3 file comparison: write");
                ::close(fd);
                std::remove(path.c_str());
                return;
            }
        }
        ::close(fd);
    }
    auto t0 = std::chrono::steady_clock::now();
    tdlib::blake3::Hasher h;
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buf(1 << 20);
        // A last read that falls short fails the stream but still leaves bytes in gcount(), and
        // those must be hashed as well.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
        }
    }
    benchmark::DoNotOptimize(h.finalize());
    // Covers reading the file as well as hashing it, as the b3sum time does. That one also
    // includes starting the shell and the process.
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto t1 = std::chrono::steady_clock::now();
    int rc = std::system(("b3sum --num-threads 1 --no-names '" + path + "' >/dev/null").c_str());
    double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::remove(path.c_str());
    // The ratio is b3sum's time over ours, so above 1 means ours was faster: 2 s against 1 s
    // prints 0.50.
    std::printf("blake3 file of %ld GiB: ours %.0f MB/s, b3sum --num-threads 1 %.0f MB/s%s (ratio %.2f)\n", gib,
                static_cast<double>(total) / ours / 1e6, static_cast<double>(total) / theirs / 1e6,
                rc == 0 ? "" : " [b3sum failed]", theirs / ours);
}

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the file comparison can follow the registered
// benchmarks.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    compare_with_b3sum();
    return 0;
}
