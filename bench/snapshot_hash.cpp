// Snapshot hash of a typical rich copy: 5 representations totalling 1 MiB. Each iteration builds
// fresh representations so the content hashes are computed, not read from their caches.
#include <benchmark/benchmark.h>

#include <vector>

#include "td_core/clipboard/hash.hpp"
#include "td_core/clipboard/representation.hpp"

namespace {

using td_core::Bytes;
using td_core::RepresentationId;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::SnapshotHash;

void BM_SnapshotHash5Reps1MiB(benchmark::State& state) {
    // text, html, rtf, a small and a large image: 1 MiB in all.
    const std::size_t sizes[] = {16 << 10, 48 << 10, 64 << 10, 128 << 10, (1 << 20) - (256 << 10)};
    const char* formats[] = {"text", "html", "rtf", "image", "image"};
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < 5; ++i) {
        Bytes b(sizes[i]);
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 31 + i);
        payloads.push_back(std::move(b));
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ClipboardRepresentation> reps;
        for (std::size_t i = 0; i < 5; ++i) reps.emplace_back(RepresentationId("r"), formats[i], payloads[i]);
        state.ResumeTiming();
        benchmark::DoNotOptimize(SnapshotHash::compute(reps));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_SnapshotHash5Reps1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
