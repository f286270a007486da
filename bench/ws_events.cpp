// Local API event delivery: 10 WebSocket clients subscribed to "clipboard" on an in-process
// server with the real hub; events are emitted through the daemon's host-event emitter at a fixed
// rate (one every 2 ms), and each client notes when it receives each one. Reports p50 and p95 of
// the delay from the emit call to each client's receipt.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "td_test/http_served.hpp"
#include "td_test/ws_client.hpp"
#include "td_webserver/api/event_emitter.hpp"
#include "td_webserver/api/ws.hpp"
#include "td_webserver/security/claims.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Each iteration connects fresh clients and starts one reader thread per client before emitting;
// its delays are merged into one list, from which the percentiles are taken after the last
// iteration.
void BM_WsEmitToClients(benchmark::State& state) {
    using namespace td_webserver;
    constexpr int kClients = 10;
    constexpr int kEvents = 500;
    // The server state and the token signature must use this same secret, just as the pid allowed
    // below must match the one in the token.
    const security::SecurityState::Secret secret{};
    auto security = std::make_shared<security::SecurityState>(secret, std::make_shared<security::RateLimiter>());
    security->allow_pid(4242);
    auto api = api::DaemonApiState::create("local-token", nullptr, security);
    td_test::http::Served served(api::ws::router(api).into_handler(), 4);
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto token =
        security::claims::sign_session_token({"tandrel-daemon", "frontend", now_s, now_s + 3600, 4242, "bench", "jti", 2, false}, secret)
            .value();
    // The emitter publishes into the hub of the same state the router was built from, which is how
    // its events reach the sockets.
    api::event_emitter::DaemonApiEventEmitter emitter(api.event_hub);

    std::vector<double> lat;
    for (auto _ : state) {
        std::vector<Clock::time_point> sent(kEvents);
        std::mutex mu;
        std::vector<double> delays;
        std::vector<std::unique_ptr<td_test::ws::Client>> clients;
        for (int i = 0; i < kClients; ++i) {
            // The rate limiter counts every upgrade; the budget of 100 a minute is ample here.
            clients.push_back(std::make_unique<td_test::ws::Client>(served.port, "/ws?auth=Session%20" + token));
            clients.back()->send_text(R"({"action":"subscribe","topics":["clipboard"]})");
        }
        while (api.event_hub.receiver_count() < kClients) std::this_thread::yield();
        std::atomic<int> ready = 0;
        std::vector<std::thread> readers;
        for (auto& c : clients) {
            // The client pointer is copied because c changes with each loop step; the rest is
            // captured by reference and outlives the thread, which is joined within the iteration.
            readers.emplace_back([&, cl = c.get()] {
                ++ready;
                for (int got = 0; got < kEvents;) {
                    auto f = cl->read();
                    if (!f) return;
                    // Taken before parsing and locking, so neither adds to the delay.
                    const auto at = Clock::now();
                    // The entry id carries the event number: "7" is measured against sent[7].
                    const int n = std::stoi(nlohmann::json::parse(*f)["payload"]["entryId"].get<std::string>());
                    std::lock_guard lk(mu);
                    delays.push_back(std::chrono::duration<double, std::micro>(at - sent[n]).count());
                    ++got;
                }
            });
        }
        while (ready < kClients) std::this_thread::yield();
        auto next = Clock::now();
        for (int n = 0; n < kEvents; ++n) {
            std::this_thread::sleep_until(next);
            {
                // The lock covers sent and delays. It is released before the emit, so the send
                // time is in place before a reader can look it up.
                std::lock_guard lk(mu);
                sent[n] = Clock::now();
            }
            (void)emitter.emit(td_core::ClipboardNewContent{std::to_string(n), "bench preview", td_core::ContentOrigin::Local});
            // Steps from the planned time, not the actual one, so a late emit does not shift the
            // rest: event 499 stays due 998 ms after the first.
            next += std::chrono::milliseconds(2);
        }
        for (auto& t : readers) t.join();
        lat.insert(lat.end(), delays.begin(), delays.end());
        security->rate_limiter()->cleanup();
    }
    std::sort(lat.begin(), lat.end());
    // The index is rounded down: with all 15000 samples (3 x 500 x 10), p95 reads index 14249. The
    // empty check also keeps size() - 1 from wrapping.
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p95_us"] = pct(0.95);
    state.counters["deliveries"] = static_cast<double>(lat.size());
}
// The reported time per iteration is mostly the 2 ms pacing, about a second; the counters hold the
// latency. Three iterations make 30 upgrades, which count towards the rate limit.
BENCHMARK(BM_WsEmitToClients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
