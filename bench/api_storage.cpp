// GET "/storage/stats" over a cache of 1,000 and of 100,000 files (256 directories of up to 7
// subdirectories each: 1,000 files take one subdirectory each, 100,000 about 56 a subdirectory),
// one keep-alive client on loopback against an in-process server with the real CacheFs; the files
// are in the page cache after the first request. Targets: p95 under 10 ms (1,000 files) and under
// 500 ms (100,000 files). The tree is built under $TMPDIR and removed afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "td_infra/fs/cache_fs.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/temp_dir.hpp"
#include "td_webserver/api/storage.hpp"

namespace {

namespace fs = std::filesystem;

void BM_StorageStats(benchmark::State& state) {
    const auto files = static_cast<std::size_t>(state.range(0));
    td_test::TempDir dir;
    const fs::path cache = dir / "cache";
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path sub = cache / ("d" + std::to_string(i % 256)) / ("e" + std::to_string(i % 7));
        if (i < 256 * 7) fs::create_directories(sub);
        std::ofstream(sub / ("f" + std::to_string(i))) << std::string(100 + i % 1000, 'x');
    }
    fs::create_directories(dir / "data" / "vault");
    fs::create_directories(dir / "data" / "logs");
    auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(nullptr);
    app->set_storage(std::make_shared<td_application::facade::storage::StorageFacade>(
        td_application::facade::storage::StoragePaths{dir / "data" / "tandrel.db", dir / "data" / "vault", cache,
                                                      dir / "data" / "logs", cache / "spool"},
        std::make_shared<td_infra::fs::cache_fs::CacheFs>()));
    auto api = td_webserver::api::DaemonApiState::create("bench", app, td_webserver::security::SecurityState::create().value());
    td_test::http::Served served(td_webserver::api::storage::router(api).into_handler(), 4);
    td_test::http::Client c(served.port);
    (void)c.send("GET", "/storage/stats");  // the tree into the page cache

    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.send("GET", "/storage/stats");
        const auto t1 = std::chrono::steady_clock::now();
        if (r.result_int() != 200) {
            state.SkipWithError(r.body().c_str());
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["target_p95_ms"] = files <= 1000 ? 10 : 500;
}
BENCHMARK(BM_StorageStats)->Arg(1'000)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageStats)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
