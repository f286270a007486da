// The search text pipeline on a 1000-character text under a fixed key: terms, tags, document and
// postings of one entry, with the p50 and p95 of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "search_text.hpp"
#include "td_infra/search/pipeline.hpp"

namespace {

void BM_SearchBuildEntry1000Chars(benchmark::State& state) {
    const td_infra::search::pipeline::SearchPipeline pipeline;
    const auto content = td_bench::thousand_char_text();
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<double> us;
    std::size_t postings = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto entry = pipeline.build_entry(content, key);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(entry);
        postings = entry->postings.size();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
    state.counters["postings"] = static_cast<double>(postings);
}
BENCHMARK(BM_SearchBuildEntry1000Chars)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
