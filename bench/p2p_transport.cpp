// The peer-to-peer endpoint over loopback: one stream carrying 256 MiB and 1 GiB (MB/s, and the
// process's peak resident size, which must not follow the amount sent), and the time of a
// connect (TCP + TLS 1.3 + the opening exchange), p50 and p95. The stream's second argument 1
// runs the same through an in-process relay (the dialler knows no direct address); the connect's
// argument is the way: 0 direct, 1 through the relay, 2 direct between devices of one space (the
// dialler knocks first).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/runtime.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/endpoint.hpp"
#include "tdlib/p2p/relay.hpp"

namespace {

namespace asio = boost::asio;
using tdlib::p2p::Connection;
using tdlib::p2p::Endpoint;

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

tdlib::p2p::EndpointConfig config(std::uint8_t seed) {
    tdlib::p2p::EndpointConfig c;
    c.secret_seed.fill(seed);
    c.bind_ip = "127.0.0.1";
    c.alpns = {"bench/0"};
    return c;
}

// How a dials b: directly, through a relay, or directly as a device of b's own space (it knocks).
enum class Way { direct, relayed, member };

struct Nodes {
    explicit Nodes(Way way) {
        const bool relayed = way == Way::relayed;
        auto ca = config(1), cb = config(2);
        if (way == Way::member) {
            ca.is_member = [id = tdlib::p2p::public_key_of(cb.secret_seed)](const tdlib::p2p::EndpointId& r) { return r == id; };
            cb.is_member = [id = tdlib::p2p::public_key_of(ca.secret_seed)](const tdlib::p2p::EndpointId& r) { return r == id; };
        }
        a = Endpoint::bind(rt.executor(), ca).value();
        if (relayed) {
            tdlib::p2p::RelayServerConfig rc;
            rc.port = 0;
            // Every dial comes from one address, far faster than one device dials: the relay's
            // pace per dialler would time the refusals instead of the connects.
            rc.dials_per_second = 1e6;
            rc.dial_burst = 1e6;
            relay = tdlib::p2p::RelayServer::start(rt.executor(), rc).value();
            cb.relay_urls = {"relay://127.0.0.1:" + std::to_string(relay->port())};
        }
        b = Endpoint::bind(rt.executor(), cb).value();
        if (relayed) {
            for (int i = 0; b->dial_address().relay_urls.empty(); ++i) {
                if (i == 1000) throw std::runtime_error("no relay registration");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            to = {b->id(), cb.relay_urls, {}};
        } else {
            to = b->dial_address();
        }
    }
    ~Nodes() {
        a->close();
        b->close();
        if (relay) relay->close();
    }
    tdlib::async::Runtime rt{{.worker_threads = 4}};
    std::shared_ptr<tdlib::p2p::RelayServer> relay;
    std::shared_ptr<Endpoint> a;
    std::shared_ptr<Endpoint> b;
    tdlib::p2p::DialAddress to;
};

void BM_OneStream(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0)) << 20;
    Nodes n(state.range(1) != 0 ? Way::relayed : Way::direct);
    const double rss_before = peak_rss_mib();
    for (auto _ : state) {
        n.rt.block_on([&]() -> asio::awaitable<void> {
            std::string alpn = "bench/0";
            auto out = (co_await n.a->connect(n.to, std::move(alpn))).value();

            auto in = (co_await n.b->accept()).value();
            auto reader = tdlib::async::spawn(n.rt.executor(), [](Connection c, std::size_t want) -> asio::awaitable<std::size_t> {
                auto r = (co_await c.accept_uni()).value();
                std::vector<std::uint8_t> buf(1 << 20);
                std::size_t got = 0;
                for (;;) {
                    auto k = co_await r.read(buf);
                    if (!k || !*k) break;
                    got += **k;
                }
                co_return got == want ? got : 0;
            }(in, total));
            auto s = (co_await out.open_uni()).value();
            std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
            for (std::size_t sent = 0; sent < total; sent += chunk.size()) (void)co_await s.write_all(chunk);
            (void)s.finish();
            const auto got = (co_await reader.join()).value();
            if (got != total) throw std::runtime_error("short transfer");
        }());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
}

void BM_Connect(benchmark::State& state) {
    Nodes n(static_cast<Way>(state.range(0)));
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto c = n.rt.block_on(n.a->connect(n.to, "bench/0"));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!c) state.SkipWithError(c.error().to_string().c_str());
        state.PauseTiming();
        if (auto in = n.rt.block_on(n.b->accept())) in->close(0, {});
        c->close(0, {});
        state.ResumeTiming();
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

BENCHMARK(BM_OneStream)
    ->Args({256, 0})
    ->Args({1024, 0})
    ->Args({256, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Connect)->Arg(0)->Arg(1)->Arg(2)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
