// Queries on the search index at 10k and 100k entries, on a real database file (the daemon's pool,
// WAL): one term, three terms with AND, a rare and a common term with AND, three common terms with
// OR, filters only, and filters only with a time preset and an extension. Reports p50 and p95 of
// single searches, and the database bytes per entry. The fixtures are those of search_fixture.hpp.
//   bench_search_query [--benchmark_filter=/10000]   the 10k fixture only
#include <benchmark/benchmark.h>

#include "search_fixture.hpp"

namespace {

using td_core::SearchQuery;
using namespace td_bench::search_fixture;

SearchQuery make(std::string text, td_core::SearchOperator op = td_core::SearchOperator::And) {
    SearchQuery q;
    q.text = std::move(text);
    q.operator_ = op;
    q.limit = 50;
    return q;
}

void run_query(benchmark::State& state, const SearchQuery& q, std::size_t run_pieces = td_infra::search::tokenizer::kRunPieces) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto& f = fixture(n, run_pieces);
    std::vector<double> ms;
    std::uint32_t total = 0;
    std::string failure;
    auto loop = [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            auto page = co_await f.index->search(q);
            const auto t1 = std::chrono::steady_clock::now();
            if (!page) failure = page.error().to_string();
            else total = page->total;
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    };
    td_test::run(loop());
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["total"] = total;
    state.counters["bytes_per_entry"] = bytes_per_entry(f, n);
}

const auto words = word_list();

void BM_OneTerm(benchmark::State& s) { run_query(s, make(words[40])); }
void BM_ThreeTermsAnd(benchmark::State& s) { run_query(s, make(words[0] + " " + words[3] + " " + words[8])); }
// A rare word beside the most common one: the common word's postings are skipped, not walked.
void BM_RareAndCommonTermsAnd(benchmark::State& s) { run_query(s, make(words[1500] + " " + words[0])); }
void BM_ThreeCommonTermsOr(benchmark::State& s) {
    run_query(s, make(words[0] + " " + words[1] + " " + words[2], td_core::SearchOperator::Or));
}
// The same three terms over an index built without the runs of compound words' pieces (0) and
// with them (the default bound): the cost of the runs, in the same run.
void BM_ThreeTermsAndByRunPieces(benchmark::State& s) {
    run_query(s, make(words[0] + " " + words[3] + " " + words[8]), static_cast<std::size_t>(s.range(1)));
}
void BM_FiltersOnly(benchmark::State& s) { run_query(s, make("")); }
void BM_FiltersOnlyTimeAndExtension(benchmark::State& s) {
    auto q = make("");
    q.time_range = td_core::SearchTimeRange{td_core::SearchTimeRange::Kind::Last7d};
    q.extensions = {"PDF"};
    run_query(s, q);
}

#define SEARCH_BENCH(fn) BENCHMARK(fn)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(60)
SEARCH_BENCH(BM_OneTerm);
SEARCH_BENCH(BM_ThreeTermsAnd);
SEARCH_BENCH(BM_RareAndCommonTermsAnd);
SEARCH_BENCH(BM_ThreeCommonTermsOr);
BENCHMARK(BM_ThreeTermsAndByRunPieces)
    ->Args({100'000, 0})
    ->Args({100'000, td_infra::search::tokenizer::kRunPieces})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);
SEARCH_BENCH(BM_FiltersOnly);
SEARCH_BENCH(BM_FiltersOnlyTimeAndExtension);

}  // namespace

BENCHMARK_MAIN();
