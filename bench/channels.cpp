// Channel throughput on a real multi-threaded runtime: mpsc, and broadcast with 1 and 8 receivers.
#include <benchmark/benchmark.h>

#include <vector>

#include "tdlib/async/async.hpp"

namespace asio = boost::asio;
using tdlib::async::Runtime;

namespace {

// BM_Broadcast also passes this as the channel's capacity, so changing it changes both the number
// of sends per iteration and the room for them.
constexpr int kMessages = 100'000;

void BM_Mpsc(benchmark::State& state) {
    Runtime rt({.worker_threads = 2});
    for (auto _ : state) {
        auto [tx, rx] = tdlib::async::mpsc::channel<int>(1024);
        // The receiver is a parameter, not a capture: parameters live in the coroutine frame,
        // while a capture would die with this temporary lambda.
        auto consumer = rt.spawn([](tdlib::async::mpsc::Receiver<int> r) -> asio::awaitable<long> {
            // The sum reaches 99,999 * 100,000 / 2 = 4,999,950,000, too large for a 32-bit
            // integer.
            long sum = 0;
            while (auto v = co_await r.recv()) sum += *v;
            co_return sum;
        }(std::move(rx)));
        rt.block_on([](tdlib::async::mpsc::Sender<int> s) -> asio::awaitable<void> {
            for (int i = 0; i < kMessages; ++i) co_await s.send(i);
        }(std::move(tx)));
        benchmark::DoNotOptimize(rt.block_on(consumer.join()));
    }
    state.counters["msgs/s"] = benchmark::Counter(double(kMessages) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mpsc)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Broadcast(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    Runtime rt({.worker_threads = 4});
    for (auto _ : state) {
        auto [tx, first] = tdlib::async::broadcast::channel<int>(kMessages);
        std::vector<tdlib::async::JoinHandle<long>> hs;
        auto consume = [](tdlib::async::broadcast::Receiver<int> r) -> asio::awaitable<long> {
            long n = 0;
            for (;;) {
                auto v = co_await r.recv();
                // Only the closed error ends the loop; any other error is counted like a value and
                // receiving goes on.
                if (!v && v.error().is_closed()) break;
                ++n;
            }
            co_return n;
        };
        // Starts at 1 because `first` is already a receiver: Arg(8) makes 7 subscriptions plus
        // `first`, all before the first send.
        for (int i = 1; i < receivers; ++i) hs.push_back(rt.spawn(consume(tx.subscribe())));
        hs.push_back(rt.spawn(consume(std::move(first))));
        for (int i = 0; i < kMessages; ++i) (void)tx.send(i);
        { auto done = std::move(tx); }
        // The block above destroys the sender first, since the consumers finish only once the
        // channel is closed.
        for (auto& h : hs) benchmark::DoNotOptimize(rt.block_on(h.join()));
    }
    // Counts sends, not deliveries: with 8 receivers a message still counts once.
    state.counters["msgs/s"] = benchmark::Counter(double(kMessages) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
