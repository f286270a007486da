/*
 * Checks the async library's channels, locks, task sets, intervals and signal waiting through
 * their public interface. Tests that need tasks build their own Runtime and drive it from the test
 * thread with block_on. A runtime with one worker is used where start order matters. Moving an
 * endpoint into a local of a small inner block destroys it at that point in the test.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "td_test/eventually.hpp"
#include "tdlib/async/async.hpp"

namespace tests_channels_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace broadcast = tdlib::async::broadcast;
namespace watch = tdlib::async::watch;
namespace oneshot = tdlib::async::oneshot;
using tdlib::async::Runtime;

namespace {

// Ten sends into a ring of 4 leave 6 to 9, so 10 - 4 = 6 values are lost. The first recv reports
// that count, and the next four return the values that remain.
TEST(Broadcast, LaggingReceiverIsToldExactlyHowManyItLost) {
    Runtime rt({.worker_threads = 2});
    auto [tx, rx] = broadcast::channel<int>(4);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i).has_value());
    auto seen = rt.block_on([](broadcast::Receiver<int>& r) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 5; ++i) {
            auto v = co_await r.recv();
            out.push_back(v ? std::to_string(*v) : v.error().is_lagged() ? "lagged " + std::to_string(v.error().lagged) : "?");
        }
        co_return out;
    }(rx));
    EXPECT_EQ(seen, (std::vector<std::string>{"lagged 6", "6", "7", "8", "9"}));
}

TEST(Broadcast, SubscribersSeeOnlyLaterSendsAndClosingEndsThem) {
    auto [tx, rx] = broadcast::channel<int>(8);
    ASSERT_TRUE(tx.send(1).has_value());
    auto late = tx.subscribe();
    // A successful send returns how many receivers it reached: here `rx` and `late`.
    ASSERT_EQ(tx.send(2).value(), 2u);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(late.try_recv().value(), 2);
    EXPECT_EQ(late.try_recv().error().kind, broadcast::RecvError::Kind::Empty);

    { auto gone = std::move(tx); }
    // `late` has already drained the ring, so the same call that gave Empty before now reports the
    // closed channel.
    EXPECT_TRUE(late.try_recv().error().is_closed());

    auto [tx2, rx2] = broadcast::channel<int>(2);
    { auto drop = std::move(rx2); }
    // With no receiver left the send fails, and the error hands the value back to the caller.
    auto refused = tx2.send(5);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().value, 5);
}


// A large payload must not outlive its delivery in the ring: it goes once every receiver that was
// there at the send has taken it, or has gone away without taking it.
TEST(Broadcast, AMessageIsLetGoOnceEveryReceiverTookItOrLeft) {
    auto [tx, first] = broadcast::channel<std::shared_ptr<int>>(8);
    auto second = tx.subscribe();
    auto payload = std::make_shared<int>(1);
    const std::weak_ptr<int> watched = payload;
    // The payload is moved in, so from here the weak pointer tells whether the ring or a receiver
    // still owns it.
    ASSERT_EQ(tx.send(std::move(payload)).value(), 2u);
    auto late = tx.subscribe();  // not counted: it never sees the message

    { auto taken = first.try_recv(); ASSERT_TRUE(taken.has_value()); }
    EXPECT_FALSE(watched.expired()) << "the second receiver has yet to take it";
    auto last = second.try_recv();
    ASSERT_TRUE(last.has_value());
    // The one owner left is `last`; a count of 2 would mean the ring still had its copy.
    EXPECT_EQ(watched.use_count(), 1) << "the ring kept a copy after the last receiver took it";
    // Overwriting the result with an error destroys the pointer it held, which was the last owner.
    last = std::unexpected(broadcast::RecvError{broadcast::RecvError::Kind::Empty});
    EXPECT_TRUE(watched.expired());

    auto next = std::make_shared<int>(2);
    const std::weak_ptr<int> unread = next;
    // Now `late` counts too, making three. Two of them take the message below, so only `second`
    // keeps it in the ring until it is destroyed.
    ASSERT_EQ(tx.send(std::move(next)).value(), 3u);
    { auto taken = first.try_recv(); }
    { auto taken = late.try_recv(); }
    EXPECT_FALSE(unread.expired());
    { auto gone = std::move(second); }
    EXPECT_TRUE(unread.expired()) << "a receiver that left still held the message in the ring";
}
TEST(Watch, ReceiverSeesLatestAndLearnsSenderIsGone) {
    Runtime rt({.worker_threads = 2});
    auto [tx, rx] = watch::channel<int>(0);
    // The initial value counts as already seen.
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    // Two sends before the receiver looks make one change: the wait ends once, borrow gives the
    // latest value 2, and nothing is left to report.
    EXPECT_TRUE(rt.block_on(rx.changed()).has_value());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());
    // The receiver is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while the closure dies at the end of this statement. The copy has nothing new to see, so
    // only the sender's destruction ends its wait, with an error.
    auto waiter = rt.spawn([](watch::Receiver<int> r) -> asio::awaitable<bool> { co_return (co_await r.changed()).has_value(); }(rx));
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rt.block_on(waiter.join()).value());
}

// Covers three endings: the value arrives, the sender goes without sending, and the receiver goes
// first, where send gives the value back.
TEST(Oneshot, DeliversOnceOrReportsDroppedSender) {
    Runtime rt({.worker_threads = 2});
    auto [tx, rx] = oneshot::channel<std::string>();
    auto got = rt.spawn([](oneshot::Receiver<std::string> r) -> asio::awaitable<std::string> {
        co_return (co_await r.recv()).value();
    }(std::move(rx)));
    ASSERT_TRUE(tx.send("hello").has_value());
    EXPECT_EQ(rt.block_on(got.join()).value(), "hello");

    auto [tx2, rx2] = oneshot::channel<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rt.block_on(rx2.recv()).error(), oneshot::RecvError::Closed);

    auto [tx3, rx3] = oneshot::channel<int>();
    { auto gone = std::move(rx3); }
    EXPECT_EQ(tx3.send(3).error(), 3);
}

TEST(Notify, PermitRules) {
    Runtime rt({.worker_threads = 2});
    tdlib::async::Notify n;
    // Two notifies before anyone waits store one permit.
    n.notify_one();
    // If this stored a second permit, the `second` task below would finish without a further
    // notify.
    n.notify_one();
    rt.block_on(n.notified());
    tdlib::async::CancellationToken token;
    auto second = rt.spawn(n.notified(token));
    // Gives the task time to reach its wait, so that the check that follows means something.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(second.is_finished());
    // A notify with a waiter present wakes it and stores nothing.
    n.notify_one();
    EXPECT_TRUE(rt.block_on(second.join()).value());
    // Would finish at once if the notify that woke `second` had also left a permit. The wait
    // returns true for a notify and false for a cancelled token.
    auto third = rt.spawn(n.notified(token));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(third.is_finished());
    token.cancel();
    EXPECT_FALSE(rt.block_on(third.join()).value());
}

TEST(Mutex, HandsOverInArrivalOrderAndSkipsAbortedWaiters) {
    // One thread: the lockers start, and queue, in spawn order.
    Runtime rt({.worker_threads = 1});
    tdlib::async::Mutex m;
    // Held by the test so that the lockers have to queue.
    auto held = m.try_lock();
    ASSERT_TRUE(held.owns_lock());
    std::vector<int> order;
    std::mutex order_mu;
    // The guard `g` lives until the coroutine ends, so the id is recorded while the mutex is still
    // owned and `order` shows the handover order.
    auto locker = [](tdlib::async::Mutex& mx, int id, std::vector<int>& out, std::mutex& mu) -> asio::awaitable<void> {
        auto g = co_await mx.lock();
        std::lock_guard lk(mu);
        out.push_back(id);
    };
    std::vector<tdlib::async::JoinHandle<void>> hs;
    for (int i = 0; i < 4; ++i) {
        hs.push_back(rt.spawn(locker(m, i, order, order_mu)));
    }
    // Locker 1 is aborted and seen to finish before the unlock, so the handover has to go 0, 2, 3
    // without stalling on the gap.
    hs[1].abort();
    while (!hs[1].is_finished()) std::this_thread::sleep_for(1ms);
    held.unlock();
    // Join results are dropped because the one for locker 1 is an error by design.
    for (auto& h : hs) (void)rt.block_on(h.join());
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    // Succeeds only if the last locker released the mutex and no ownership went to the aborted
    // one.
    EXPECT_TRUE(m.try_lock().owns_lock());
}

TEST(TaskSet, JoinsInCompletionOrderAndAbortsOnDestruction) {
    Runtime rt({.worker_threads = 2});
    // Tasks finish in the order their gates open: 1, 2, 0.
    auto order = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
        tdlib::async::TaskSet<int> set(co_await asio::this_coro::executor);
        // The senders must stay alive here: a dropped one would make recv fail and value() throw
        // in the task.
        std::vector<oneshot::Sender<int>> gates;
        for (int i = 0; i < 3; ++i) {
            auto [tx, rx] = oneshot::channel<int>();
            gates.push_back(std::move(tx));
            set.spawn([](oneshot::Receiver<int> r) -> asio::awaitable<int> { co_return (co_await r.recv()).value(); }(
                std::move(rx)));
        }
        std::vector<int> out;
        // Each gate opens only after the previous task was joined, so just one task can finish at
        // a time and the order is certain even with two workers.
        for (int i : {1, 2, 0}) {
            (void)gates[i].send(i);
            auto r = co_await set.join_next();
            out.push_back(r ? r->value() : -1);
        }
        // Joining an empty set yields no result at all, recorded as -1; 99 would mean a task that
        // should not exist.
        auto none = co_await set.join_next();
        out.push_back(none ? 99 : -1);
        co_return out;
    }());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, -1}));

    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        tdlib::async::TaskSet<void> set(rt.executor());
        set.spawn([](std::shared_ptr<std::atomic<bool>> f) -> asio::awaitable<void> {
            co_await tdlib::async::sleep(200ms);
            *f = true;
        }(finished));
        // Long enough for the task to start its 200 ms sleep, far too short for it to end; the set
        // is then destroyed with the task still waiting.
        std::this_thread::sleep_for(10ms);
    }
    // Waits past the moment the sleep would have ended, so a task that survived the set would have
    // set the flag by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(finished->load());
}

// A member aborted before its first step never runs; it still leaves the set as cancelled.
TEST(TaskSet, MemberAbortedBeforeItStartsJoinsAsCancelled) {
    Runtime rt({.worker_threads = 1});
    // Holds the runtime's only thread, so nothing spawned meanwhile can start.
    auto hold = std::make_shared<std::atomic<bool>>(true);
    auto holding = std::make_shared<std::atomic<bool>>(false);
    (void)rt.spawn([](std::shared_ptr<std::atomic<bool>> h, std::shared_ptr<std::atomic<bool>> in) -> asio::awaitable<void> {
        *in = true;
        while (h->load()) std::this_thread::sleep_for(1ms);
        co_return;
    }(hold, holding));
    while (!holding->load()) std::this_thread::sleep_for(1ms);

    auto started = std::make_shared<std::atomic<bool>>(false);
    tdlib::async::TaskSet<int> set(rt.executor());
    set.spawn([](std::shared_ptr<std::atomic<bool>> s) -> asio::awaitable<int> {
           *s = true;
           co_return 1;
       }(started))
        .abort();
    // A second, normal member shows that the cancelled one does not keep the others from being
    // joined.
    set.spawn([]() -> asio::awaitable<int> { co_return 2; }());
    *hold = false;

    // The optional is empty once the set is, which ends the loop. Inside it is either the value or
    // the join error.
    std::vector<std::string> results;
    while (auto r = rt.block_on(set.join_next())) results.push_back(*r ? std::to_string(**r) : r->error().to_string());
    // The order in which the two are joined is not part of the test; sorted, the digit comes
    // before the letter.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"2", "task was cancelled"}));
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(started->load());
}

// Ticks of a 100 ms interval whose handler takes 250 ms once, on a manual clock stepped to each
// sleeper's deadline: the instant each tick fired, in ms after start.
std::vector<long> tick_times(tdlib::async::MissedTick rule) {
    // Time moves only when this thread moves the clock, so the results do not depend on how fast
    // the machine runs.
    Runtime rt({.worker_threads = 2});
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    auto start = clock->now();
    tdlib::async::Interval iv(clock, 100ms, rule);
    std::vector<long> out;
    // Runs one tick to its end. While it is unfinished the clock jumps to the next sleeper's
    // deadline, if there is one; the short real sleep lets the worker park or finish. An overdue
    // tick needs no sleep, so the clock stays where it was.
    auto tick = [&] {
        auto h = rt.spawn([](tdlib::async::Interval& i) -> asio::awaitable<void> { co_await i.tick(); }(iv));
        while (!h.is_finished()) {
            if (auto d = clock->next_deadline()) clock->advance_to(*d);
            std::this_thread::sleep_for(100us);
        }
        out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
    };
    tick();                 // immediate first tick
    // The first tick fired at 0, so the clock now reads 250 and the ticks due at 100 and 200 have
    // been missed.
    clock->advance(250ms);  // slow handler
    tick();
    tick();
    tick();
    return out;
}

TEST(Interval, DelayAndBurstMissedTickRules) {
    // Burst: scheduled ticks 100 and 200 are both overdue at 250 and fire back to back, then 300.
    EXPECT_EQ(tick_times(tdlib::async::MissedTick::Burst), (std::vector<long>{0, 250, 250, 300}));
    // Delay: the late tick at 250 moves the schedule: next at 350, then 450.
    EXPECT_EQ(tick_times(tdlib::async::MissedTick::Delay), (std::vector<long>{0, 250, 350, 450}));
}

TEST(Signal, TerminationSignalIsAwaited) {
    Runtime rt({.worker_threads = 2});
    // The stop signals are not held here, so the wait takes the handler route. With them held the
    // disposition would stay at its default and the poll below would not succeed.
    auto h = rt.spawn(tdlib::async::shutdown_signal());
    // Raised only once the task's handler is in place: the default action would end the test.
    ASSERT_TRUE(td_test::eventually([] {
        struct sigaction current {};
        ::sigaction(SIGTERM, nullptr, &current);
        // The sigaction call above, given a null new action, only reads the current one.
        return current.sa_handler != SIG_DFL;
    }));
    ::raise(SIGTERM);
    EXPECT_EQ(rt.block_on(h.join()).value(), SIGTERM);
}

}  // namespace

}  // namespace tests_channels_test
