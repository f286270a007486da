// Check-out of a pooled connection plus a trivial query, with 1, 10 and 50 concurrent callers
// sharing one pool of 10 (callers beyond 10 wait for a connection to come back).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "td_infra/db/pool.hpp"
#include "td_test/temp_dir.hpp"

namespace {

td_infra::db::DbPool& shared_pool() {
    static td_test::TempDir dir;
    static auto pool = std::make_unique<td_infra::db::DbPool>(
        td_infra::db::init_db_pool((dir / "bench.db").string()).value());
    return *pool;
}

void BM_CheckoutAndSelect(benchmark::State& state) {
    auto& pool = shared_pool();
    for (auto _ : state) {
        auto conn = pool.get();
        if (!conn) {
            state.SkipWithError(conn.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize((*conn)->query_int("SELECT 1"));
    }
}
BENCHMARK(BM_CheckoutAndSelect)->Threads(1)->Threads(10)->Threads(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
