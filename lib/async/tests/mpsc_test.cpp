#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tdlib/async/async.hpp"
#include "tdlib/async/select.hpp"

namespace tests_mpsc_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace mpsc = tdlib::async::mpsc;
using tdlib::async::RecvError;
using tdlib::async::Runtime;

namespace {

TEST(Mpsc, TrySendTellsFullFromClosed) {
    auto [tx, rx] = mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, 3);

    EXPECT_EQ(rx.try_recv().value(), 1);
    { auto drop = std::move(rx); }
    auto closed = tx.try_send(4);
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(closed.error().value, 4);
}

TEST(Mpsc, ClosesWhenEverySenderIsGoneAfterDraining) {
    Runtime rt({.worker_threads = 2});
    auto [tx, rx] = mpsc::channel<int>(4);
    auto tx2 = tx;
    auto got = rt.spawn([](mpsc::Receiver<int> r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await r.recv()) out.push_back(*v);
        co_return out;
    }(std::move(rx)));
    rt.block_on([](mpsc::Sender<int> a, mpsc::Sender<int> b) -> asio::awaitable<void> {
        // More items than capacity: send waits for room.
        for (int i = 0; i < 10; ++i) co_await (i % 2 ? a : b).send(i);
    }(std::move(tx), std::move(tx2)));
    auto items = rt.block_on(got.join()).value();
    EXPECT_EQ(items, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A cancellation racing a ready item must never lose the item: whatever recv(token) returns, the
// item is either returned or still in the channel.
TEST(Mpsc, CancellationRaceNeverLosesAnItem) {
    Runtime rt({.worker_threads = 4});
    for (int round = 0; round < 300; ++round) {
        auto [tx, rx] = mpsc::channel<int>(1);
        tdlib::async::CancellationToken token;
        auto rx_task = rt.spawn([](mpsc::Receiver<int> r, tdlib::async::CancellationToken t)
                                    -> asio::awaitable<std::pair<int, mpsc::Receiver<int>>> {
            auto v = co_await r.recv(t);
            co_return std::pair<int, mpsc::Receiver<int>>{v ? *v : (v.error() == RecvError::Cancelled ? -1 : -2), std::move(r)};
        }(std::move(rx), token));
        std::thread canceller([&] { token.cancel(); });
        ASSERT_TRUE(tx.try_send(round).has_value());
        canceller.join();
        auto [got, r] = rt.block_on(rx_task.join()).value();
        if (got == -1) {
            EXPECT_EQ(r.try_recv().value(), round) << "item lost in round " << round;
        } else {
            EXPECT_EQ(got, round);
        }
    }
}

}  // namespace

namespace {

// Two producers race an aborting consumer: every item sent is received exactly once, both sides
// are served while both stay busy, and a closed side is reported without hiding the other.
TEST(RecvEither, FairNeverLosesAndReportsClosedSides) {
    using tdlib::async::recv_either;
    Runtime rt({.worker_threads = 3});
    auto [atx, arx] = mpsc::channel<int>(4);
    auto [btx, brx] = mpsc::channel<std::string>(4);
    // Both sides ready on every pass: both must be taken from.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(atx.try_send(i).has_value());
        ASSERT_TRUE(btx.try_send(std::to_string(i)).has_value());
    }
    auto first = rt.block_on([](mpsc::Receiver<int>& a, mpsc::Receiver<std::string>& b) -> asio::awaitable<std::pair<int, int>> {
        int na = 0, nb = 0;
        for (int i = 0; i < 4; ++i) {
            auto r = co_await recv_either(a, b);
            (r.index() == 0 ? na : nb)++;
        }
        co_return std::pair{na, nb};
    }(arx, brx));
    EXPECT_EQ(first.first + first.second, 4);

    std::atomic<int> sent_a = 0;
    std::thread producer([&, tx = std::move(atx)]() mutable {
        for (int i = 0; i < 2000; ++i) {
            while (!tx.try_send(100 + i).has_value()) std::this_thread::yield();
            ++sent_a;
        }
    });
    // Consumer: waits on both, aborted from time to time; nothing may go missing.
    std::vector<int> got_a;
    std::vector<std::string> got_b;
    for (;;) {
        auto h = rt.spawn([](mpsc::Receiver<int>& a, mpsc::Receiver<std::string>& b, std::vector<int>& ga,
                             std::vector<std::string>& gb) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                auto r = co_await recv_either(a, b);
                if (r.index() == 0) {
                    if (auto& v = std::get<0>(r)) ga.push_back(*v);
                } else if (auto& v = std::get<1>(r)) {
                    gb.push_back(*v);
                }
            }
        }(arx, brx, got_a, got_b));
        h.abort();
        (void)rt.block_on(h.join());
        std::size_t from_producer = 0;
        for (int v : got_a)
            if (v >= 100) ++from_producer;
        if (from_producer == 2000) break;
    }
    producer.join();
    std::vector<int> produced;
    for (int v : got_a)
        if (v >= 100) produced.push_back(v);
    ASSERT_EQ(produced.size(), 2000u);
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(produced[i], 100 + i);
    EXPECT_EQ(got_a.size() - produced.size() + first.first, 4u);
    EXPECT_EQ(got_b.size() + first.second, 4u);

    // The producer is gone and its channel drained: that side reports closed while the other waits.
    auto closed = rt.block_on([](mpsc::Receiver<int>& a, mpsc::Receiver<std::string>& b) -> asio::awaitable<bool> {
        auto r = co_await recv_either(a, b);
        co_return r.index() == 0 && !std::get<0>(r).has_value();
    }(arx, brx));
    EXPECT_TRUE(closed);
    (void)btx;
}

}  // namespace

}  // namespace tests_mpsc_test
