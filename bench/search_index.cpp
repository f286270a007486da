// Indexing one entry into the search index on a real database file (the daemon's pool, WAL): the
// document and postings of a 1000-character text, made once by the pipeline, stored under a new
// entry id per call, preview sealing included. Reports the p50 and p95 of single calls, and the
// database bytes per entry once all calls are stored.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "index_calls.hpp"
#include "search_text.hpp"
#include "td_infra/search/tokenizer.hpp"

namespace {

void BM_SearchIndexEntry1000Chars(benchmark::State& state) {
    const auto us = td_bench::time_index_calls(state, td_bench::thousand_char_text(), static_cast<std::size_t>(state.range(0)));
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}
// Without the runs of compound words' pieces (0), as the previous version indexed, and with them.
BENCHMARK(BM_SearchIndexEntry1000Chars)
    ->Arg(0)
    ->Arg(td_infra::search::tokenizer::kRunPieces)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
