// Cost of an event that every filter rejects, of one written to the JSON file, and of spans
// when no output follows span lifecycles (the usual console-and-file pipeline).
#include <benchmark/benchmark.h>

#include "td_test/temp_dir.hpp"
#include "tdlib/log/output.hpp"

namespace {

std::shared_ptr<tdlib::log::FileOutput> g_file;

void ensure_installed() {
    static td_test::TempDir* dir = new td_test::TempDir();
    static bool done = [] {
        g_file = std::make_shared<tdlib::log::FileOutput>(tdlib::log::Filter::parse_lenient("info,tdlib::http=warn"),
                                                          tdlib::log::FileOutput::Options{.dir = dir->path()});
        (void)tdlib::log::install({g_file});
        return true;
    }();
    (void)done;
}

void BM_FilteredOut(benchmark::State& state) {
    ensure_installed();
    for (auto _ : state) TD_DEBUG("td_infra::db::pool", "checked out", {"wait_ms", 3});
}
BENCHMARK(BM_FilteredOut);

void BM_WrittenToFile(benchmark::State& state) {
    ensure_installed();
    std::int64_t i = 0;
    for (auto _ : state) {
        TD_INFO("td_infra::db::pool", "checked out", {"wait_ms", ++i}, {"pool", "main"});
        // Keep the queue from filling, so every event is written rather than dropped.
        if ((i & 4095) == 0) g_file->flush();
    }
    g_file->flush();
    state.counters["dropped"] = static_cast<double>(g_file->dropped());
}
BENCHMARK(BM_WrittenToFile);

void BM_SpanFilteredOut(benchmark::State& state) {
    ensure_installed();
    for (auto _ : state) {
        auto span = TD_DEBUG_SPAN("td_infra::db::pool", "checkout", {"pool", "main"});
        auto entered = span.enter();
        benchmark::DoNotOptimize(entered);
    }
}
BENCHMARK(BM_SpanFilteredOut);

void BM_SpanCreatedEnteredClosed(benchmark::State& state) {
    ensure_installed();
    std::int64_t i = 0;
    for (auto _ : state) {
        auto span = TD_INFO_SPAN("td_infra::db::pool", "checkout", {"pool", "main"});
        auto entered = span.enter();
        span.record("attempt", ++i);
    }
}
BENCHMARK(BM_SpanCreatedEnteredClosed);

}  // namespace

BENCHMARK_MAIN();
