#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tdlib/async/async.hpp"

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
