// GET "/search/query" through the route at 100k indexed entries (10k with
// --benchmark_filter=/10000), one keep-alive client on loopback against an in-process server
// (no session or rate layers): a 3-term AND query and a filter-only query, with the index's own
// time for the same query beside it. Target: p95 under 20 ms through the route.
// The 100k fixture is the one of bench_search_query (built once into $TMPDIR, ~12 minutes).
#include <benchmark/benchmark.h>

#include "search_fixture.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_infra/setup_status.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/temp_dir.hpp"
#include "td_webserver/api/search.hpp"

namespace {

using namespace td_bench::search_fixture;

// Sorts its own copy. With 60 samples, p = 0.95 reads index 57, the third largest, and the min
// keeps p = 1 inside the vector. The samples must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The session is ready: setup completed, a master key held.
std::shared_ptr<td_application::facade::encryption::EncryptionFacade> ready_session(const td_test::TempDir& dir) {
    // The status file lies in the caller's temporary directory, which therefore has to outlive the
    // facade.
    auto setup = std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(dir / ".setup_status");
    (void)setup->set_status_now({true, "space"});
    td_infra::security::session::EncryptionSession session;
    std::array<std::uint8_t, 32> master{};
    master.fill(3);
    // The key is set before the session is handed to the adapter, so the adapter starts with a key
    // held.
    session.set_master_key(td_core::MasterKey(master));
    auto access = std::make_shared<td_infra::security::space_access_adapter::SpaceAccessAdapter>(
        std::make_shared<td_infra::security::key_material::KeyMaterialService>(
            nullptr, std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
                         td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(dir / "vault"))),
        std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(), session);
    return std::make_shared<td_application::facade::encryption::EncryptionFacade>(setup, access);
}

// Times one query twice in each iteration, through HTTP and straight on the index. query_string
// must already be percent-encoded, and `same` must describe the same query, or the two columns
// compare different work.
void run_route(benchmark::State& state, const std::string& query_string, const td_core::SearchQuery& same) {
    auto& f = fixture(static_cast<std::size_t>(state.range(0)));
    td_test::TempDir dir;
    // The search route needs the search facade and the ready session set below, so the other
    // services stay null.
    auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(
        nullptr, nullptr, nullptr, std::make_shared<td_application::facade::search::SearchFacade>(f.index));
    app->set_encryption(ready_session(dir));
    auto api = td_webserver::api::DaemonApiState::create("bench", app, td_webserver::security::SecurityState::create().value());
    td_test::http::Served served(td_webserver::api::search::router(api).into_handler(), 4);
    // One connection serves the whole loop and is opened before it, so connecting is in no sample.
    td_test::http::Client c(served.port);

    std::vector<double> route_ms, index_ms;
    std::uint64_t total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.send("GET", "/search/query?" + query_string);
        const auto t1 = std::chrono::steady_clock::now();
        if (r.result_int() != 200) {
            state.SkipWithError(r.body().c_str());
            return;
        }
        route_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        auto page = td_test::run(f.index->search(same));
        const auto t2 = std::chrono::steady_clock::now();
        // The index time starts at t1, where the route time ends, so the status check in between
        // counts towards the index. The library's own time column covers both calls, and the
        // counters tell them apart.
        index_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        // Keeps the last iteration's count, or 0 if the direct search failed.
        total = page ? page->total : 0;
    }
    state.counters["route_p50_ms"] = percentile(route_ms, 0.50);
    state.counters["route_p95_ms"] = percentile(route_ms, 0.95);
    state.counters["target_p95_ms"] = 20;
    state.counters["index_p50_ms"] = percentile(index_ms, 0.50);
    state.counters["index_p95_ms"] = percentile(index_ms, 0.95);
    state.counters["total"] = static_cast<double>(total);
}

const auto words = word_list();

void BM_RouteThreeTerms(benchmark::State& s) {
    td_core::SearchQuery q;
    // The same three words as in the URL, joined by spaces here and by %20 there. A change to one
    // needs the same change in the other.
    q.text = words[0] + " " + words[3] + " " + words[8];
    run_route(s, "query=" + words[0] + "%20" + words[3] + "%20" + words[8], q);
}
// An empty query parameter corresponds to a default SearchQuery, which has no text.
void BM_RouteFiltersOnly(benchmark::State& s) { run_route(s, "query=", td_core::SearchQuery{}); }

// Both sizes run 60 iterations, so percentile() has samples to work on whenever no request fails.
BENCHMARK(BM_RouteThreeTerms)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_RouteFiltersOnly)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
