// Local API connect latency: POST "/auth/connect" with the right local token, each request on a new
// loopback connection (so the peer-user lookup runs every time), against an in-process server
// whose rate limiter runs on a manual clock. Reports p50 and p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_webserver/api/server.hpp"

namespace {

void BM_ApiConnectNewConnection(benchmark::State& state) {
    using namespace td_webserver;
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    auto security = std::make_shared<security::SecurityState>(security::SecurityState::Secret{},
                                                              std::make_shared<security::RateLimiter>(clock));
    auto api = api::DaemonApiState::create("local-token", nullptr, security);
    td_test::http::Served served(api::build_api_handler(api), 4);
    const std::string body = "pid=4242&clientType=gui&token=local-token";
    std::vector<double> lat;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        td_test::http::Client c(served.port);
        auto res = c.send("POST", "/auth/connect", body, {{"Content-Type", "application/x-www-form-urlencoded"}});
        auto t1 = std::chrono::steady_clock::now();
        if (res.result_int() != 200) std::abort();
        lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // Keeps the limiter's window moving so the budget of 100 a minute never refuses.
        clock->advance(std::chrono::seconds(1));
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat[static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p95_us"] = pct(0.95);
}
BENCHMARK(BM_ApiConnectNewConnection)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
