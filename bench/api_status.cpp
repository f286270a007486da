// Local API latency: GET "/status" over loopback from 50 concurrent keep-alive clients against an
// in-process server (no session or rate layers). Reports p50 and p95 per request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_webserver/api/routes.hpp"

namespace {

void BM_ApiStatusConcurrentKeepAlive(benchmark::State& state) {
    using namespace td_webserver::api;
    // The status route is the one route served here, and it runs without an application facade,
    // hence the nullptr.
    auto api = DaemonApiState::create("bench", nullptr, td_webserver::security::SecurityState::create().value());
    tdlib::http::Router r;
    // The handler holds its own shared pointer, so the state lives as long as the route does.
    r.route("GET", "/status", [api](tdlib::http::Request&) { return routes::status(api); });
    // The daemon's runtime has one thread per CPU; the clients take the other half here.
    td_test::http::Served served(std::move(r).into_handler(), std::max(2u, std::thread::hardware_concurrency() / 2));

    constexpr int kClients = 50;
    const int per_client = static_cast<int>(state.range(0));
    std::vector<double> all;
    for (auto _ : state) {
        // Sized in full before a thread starts and not resized later. Each client writes to its
        // own slot, so no lock is needed.
        std::vector<std::vector<double>> lat(kClients);
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i) {
            // i is copied because the loop goes on changing it. The references stay valid because
            // the threads are joined within the same iteration.
            threads.emplace_back([&, i] {
                // Opened once per thread, outside the timed section.
                td_test::http::Client c(served.port);
                lat[i].reserve(per_client);
                for (int n = 0; n < per_client; ++n) {
                    auto t0 = std::chrono::steady_clock::now();
                    auto res = c.send("GET", "/status");
                    auto t1 = std::chrono::steady_clock::now();
                    if (res.result_int() != 200) std::abort();
                    lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
            });
        }
        // The samples may be read only after this.
        for (auto& t : threads) t.join();
        for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    }
    // Three rounds of 50 clients with 200 requests give 30,000 samples, so p95 reads index 28,499.
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p95_us"] = pct(0.95);
    state.counters["requests"] = static_cast<double>(all.size());
}
// The library's own time is that of a whole round of 10,000 requests, with thread start and
// connecting included.
BENCHMARK(BM_ApiStatusConcurrentKeepAlive)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
