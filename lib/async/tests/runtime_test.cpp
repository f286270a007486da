#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tdlib/async/async.hpp"
#include "tdlib/async/blocking_stop.hpp"
#include "tdlib/async/task_set.hpp"
#include "tdlib/error/panic.hpp"

namespace tests_runtime_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tdlib::async::BlockingError;
using tdlib::async::Runtime;

namespace {

TEST(RunBlocking, ValueThrowAndShutdown) {
    Runtime rt({.worker_threads = 2});
    auto v = rt.block_on([]() -> asio::awaitable<int> {
        auto r = co_await tdlib::async::run_blocking([] { return 41 + 1; });
        co_return r.value();
    }());
    EXPECT_EQ(v, 42);

    auto err = rt.block_on([]() -> asio::awaitable<std::expected<int, BlockingError>> {
        co_return co_await tdlib::async::run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    }());
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().kind, BlockingError::Kind::Panicked);
    EXPECT_EQ(err.error().message, "disk on fire");

    tdlib::async::BlockingPool pool;
    pool.shutdown();
    auto shut = rt.block_on([&]() -> asio::awaitable<std::expected<void, BlockingError>> {
        co_return co_await tdlib::async::run_blocking(pool, [] {});
    }());
    ASSERT_FALSE(shut.has_value());
    EXPECT_EQ(shut.error().kind, BlockingError::Kind::ShutDown);
}

// Jobs that run for the life of the process must not starve the rest: the pool grows past them.
TEST(RunBlocking, LifelongJobsDoNotStarveOthers) {
    Runtime rt({.worker_threads = 2});
    // Shared: the jobs may still be leaving after the test has returned.
    auto release_p = std::make_shared<std::atomic<bool>>(false);
    auto running_p = std::make_shared<std::atomic<int>>(0);
    auto& release = *release_p;
    auto& running = *running_p;
    for (int i = 0; i < 20; ++i) {
        (void)rt.spawn([](std::shared_ptr<std::atomic<bool>> rel, std::shared_ptr<std::atomic<int>> run) -> asio::awaitable<void> {
            // Named: no temporaries in a co_await (HACKING.md).
            auto job = [rel, run] {
                ++*run;
                while (!rel->load()) std::this_thread::sleep_for(1ms);
            };
            co_await tdlib::async::run_blocking(std::move(job));
        }(release_p, running_p));
    }
    auto v = rt.block_on([]() -> asio::awaitable<int> {
        int sum = 0;
        for (int i = 0; i < 50; ++i) {
            auto job = [i] { return i; };
            sum += (co_await tdlib::async::run_blocking(std::move(job))).value();
        }
        co_return sum;
    }());
    EXPECT_EQ(v, 1225);
    while (running.load() < 20) std::this_thread::sleep_for(1ms);
    EXPECT_GE(rt.blocking_pool().thread_count(), 21u);
    release = true;
}

TEST(BlockingPool, ShrinksWhenIdle) {
    tdlib::async::BlockingPool pool({.max_threads = 8, .keep_alive = 20ms});
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) pool.submit([&] {
        std::this_thread::sleep_for(10ms);
        ++done;
    });
    while (done.load() < 4) std::this_thread::sleep_for(1ms);
    EXPECT_GE(pool.thread_count(), 1u);
    for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(pool.thread_count(), 0u);
}

// A runtime's shutdown tells its running blocking jobs to stop and waits for them, so that none is
// left running past the runtime (a leak reported at exit).
TEST(Runtime, ShutdownWaitsForTheBlockingJobsItTellsToStop) {
    struct Seen {
        std::atomic<bool> started{false};
        std::atomic<bool> stopping_at_start{true};
        std::atomic<bool> finished{false};
    };
    auto seen = std::make_shared<Seen>();
    {
        Runtime rt({.worker_threads = 1});
        rt.blocking_pool().submit([seen] {
            seen->stopping_at_start = tdlib::async::blocking_job_stopping();
            seen->started = true;
            while (!tdlib::async::blocking_job_stopping()) std::this_thread::sleep_for(1ms);
            // Work left after the word to stop: the shutdown still waits for it.
            std::this_thread::sleep_for(50ms);
            seen->finished = true;
        });
        while (!seen->started.load()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(seen->stopping_at_start.load());
    EXPECT_TRUE(seen->finished.load());
    EXPECT_FALSE(tdlib::async::blocking_job_stopping());  // not a pool thread
}

// A shutdown that waited for its threads returns once they are gone, their thread-local
// destructors run (what a library keeps per thread is freed, not reported as a leak at exit).
TEST(BlockingPool, ShutdownReturnsOnceItsThreadsHaveExited) {
    struct OnExit {
        std::shared_ptr<std::atomic<bool>> exited;
        ~OnExit() {
            if (!exited) return;
            std::this_thread::sleep_for(50ms);
            *exited = true;
        }
    };
    auto exited = std::make_shared<std::atomic<bool>>(false);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    tdlib::async::BlockingPool pool;
    pool.submit([exited, ran] {
        thread_local OnExit on_exit;
        on_exit.exited = exited;
        *ran = true;
    });
    while (!ran->load()) std::this_thread::sleep_for(1ms);
    pool.shutdown(10s);
    EXPECT_TRUE(exited->load());
}

// A runtime stopped while tasks still wait frees them, though each waits on something its own
// frames keep alive (the cycle only resuming would break).
TEST(Runtime, StoppingFreesTasksThatStillWait) {
    // The first argument stays in the task's frames (a coroutine keeps its parameters); the second
    // ends a blocking job.
    using Held = std::shared_ptr<int>;
    using Release = std::shared_ptr<std::atomic<bool>>;
    using Body = std::function<asio::awaitable<void>(Held, Release)>;
    struct Case {
        const char* name;
        Body body;
    };
    const Case cases[] = {
        {"its own oneshot", [](Held, Release) -> asio::awaitable<void> {
             auto [tx, rx] = tdlib::async::oneshot::channel<int>();
             (void)co_await rx.recv();
         }},
        {"a broadcast it subscribed to",
         [](Held, Release) -> asio::awaitable<void> {
             auto [tx, rx] = tdlib::async::broadcast::channel<int>(4);
             (void)co_await rx.recv();
         }},
        {"a set member that never ends",
         [](Held held, Release) -> asio::awaitable<void> {
             tdlib::async::TaskSet<void> set(co_await asio::this_coro::executor);
             set.spawn([](Held) -> asio::awaitable<void> { co_await tdlib::async::sleep(1h); }(held));
             (void)co_await set.join_next();
         }},
        {"a blocking job still running",
         [](Held, Release release) -> asio::awaitable<void> {
             auto job = [release] {
                 while (!release->load()) std::this_thread::sleep_for(1ms);
             };
             (void)co_await tdlib::async::run_blocking(std::move(job));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<int>(0);
        auto release = std::make_shared<std::atomic<bool>>(false);
        {
            Runtime rt({.worker_threads = 2});
            auto parked = std::make_shared<std::atomic<bool>>(false);
            (void)rt.spawn([](Body body, std::shared_ptr<int> h, std::shared_ptr<std::atomic<bool>> rel,
                              std::shared_ptr<std::atomic<bool>> p) -> asio::awaitable<void> {
                auto waiting = body(h, rel);
                *p = true;
                co_await std::move(waiting);
            }(c.body, held, release, parked));
            while (!parked->load()) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            EXPECT_GT(held.use_count(), 1);
            // The blocking job is released only once the runtime is gone: nothing waits for it.
            rt.blocking_pool().shutdown();
        }
        EXPECT_EQ(held.use_count(), 1);
        *release = true;
    }
}

// A pool thread may be descheduled right after handing a job's result back and let go of the
// job's bookkeeping only once the runtime that waited for it is gone: that must touch nothing of
// the runtime. A task-local value held by nothing but the job's copy of the task context is
// released on the pool thread at exactly that point, and keeps the thread there until the runtime
// has been destroyed.
TEST(RunBlocking, AJobLetGoOfAfterItsRuntimeStoppedTouchesNothingOfIt) {
    static const std::size_t slot = tdlib::async::claim_task_local_slot();
    struct Gate {
        std::promise<void> runtime_gone;
        std::shared_future<void> gone = runtime_gone.get_future().share();
        std::promise<void> thread_left;
    };
    struct SignalOnExit {
        std::shared_ptr<Gate> gate;
        ~SignalOnExit() {
            if (gate) gate->thread_left.set_value();
        }
    };
    auto gate = std::make_shared<Gate>();
    auto left = gate->thread_left.get_future();
    {
        Runtime rt({.worker_threads = 2});
        rt.block_on([](std::shared_ptr<Gate> g) -> asio::awaitable<void> {
            tdlib::async::TaskContext* mine = tdlib::async::current_task_context();
            mine->slots[slot] = std::shared_ptr<const void>(nullptr, [g](const void*) {
                // Bounded only so that a broken test cannot hang.
                (void)g->gone.wait_for(60s);
            });
            auto job = [mine, g] {
                // The task is parked: its own copy can go, the job's copy is the last.
                mine->slots[slot].reset();
                thread_local SignalOnExit on_exit;
                on_exit.gate = g;
            };
            (void)co_await tdlib::async::run_blocking(std::move(job));
        }(gate));
        // The pool thread is let go of only once the runtime is gone: nothing waits for it.
        rt.blocking_pool().shutdown();
    }
    gate->runtime_gone.set_value();
    // Under a sanitizer or valgrind a touch of the freed runtime is reported before the thread leaves.
    EXPECT_EQ(left.wait_for(60s), std::future_status::ready);
}

// Aborting a task that races two waits cancels both branches; that is a cancellation, never a
// panic, whether the task was spawned alone or in a set.
TEST(Task, AbortDuringARacedWaitIsACancellationNotAPanic) {
    auto panics = std::make_shared<std::atomic<int>>(0);
    auto previous = tdlib::error::take_panic_hook();
    tdlib::error::set_panic_hook([panics](const tdlib::error::PanicInfo&) { ++*panics; });
    auto race = []() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto a = tdlib::async::sleep(1h);
        auto b = tdlib::async::sleep(2h);
        co_await (std::move(a) || std::move(b));
    };
    {
        Runtime rt({.worker_threads = 2});
        auto alone = rt.spawn(race());
        std::this_thread::sleep_for(10ms);
        alone.abort();
        auto r = rt.block_on(alone.join());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_cancelled());

        auto in_set = rt.block_on([&]() -> asio::awaitable<std::optional<tdlib::async::TaskSet<void>::Result>> {
            tdlib::async::TaskSet<void> set(co_await asio::this_coro::executor);
            auto handle = set.spawn(race());
            co_await tdlib::async::sleep(10ms);
            handle.abort();
            co_return co_await set.join_next();
        }());
        ASSERT_TRUE(in_set.has_value());
        ASSERT_FALSE(in_set->has_value());
        EXPECT_TRUE(in_set->error().is_cancelled());
    }
    tdlib::error::set_panic_hook(std::move(previous));
    EXPECT_EQ(panics->load(), 0);
}

TEST(Task, JoinAbortAndPanic) {
    Runtime rt({.worker_threads = 2});
    auto h = rt.spawn([]() -> asio::awaitable<int> { co_return 7; }());
    auto r = rt.block_on(h.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);

    auto p = rt.spawn([]() -> asio::awaitable<void> {
        throw std::logic_error("bad state");
        co_return;
    }());
    auto pr = rt.block_on(p.join());
    ASSERT_FALSE(pr.has_value());
    EXPECT_TRUE(pr.error().is_panic());
    EXPECT_EQ(pr.error().message, "bad state");

    auto sleeper = rt.spawn([]() -> asio::awaitable<void> { co_await tdlib::async::sleep(1h); }());
    std::this_thread::sleep_for(10ms);
    sleeper.abort();
    auto sr = rt.block_on(sleeper.join());
    ASSERT_FALSE(sr.has_value());
    EXPECT_TRUE(sr.error().is_cancelled());

    // Aborted while parked on a token wait, and aborted before it ever ran.
    tdlib::async::CancellationToken never;
    auto parked = rt.spawn(never.cancelled());
    std::this_thread::sleep_for(5ms);
    parked.abort();
    EXPECT_TRUE(rt.block_on(parked.join()).error().is_cancelled());
}

TEST(CancellationToken, ChildrenFollowParent) {
    Runtime rt({.worker_threads = 2});
    tdlib::async::CancellationToken root;
    auto child = root.child_token();
    auto grandchild = child.child_token();
    auto other = root.child_token();
    other.cancel();
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    auto waiter = rt.spawn(grandchild.cancelled());
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(waiter.is_finished());
    root.cancel();
    EXPECT_TRUE(rt.block_on(waiter.join()).has_value());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(root.child_token().is_cancelled());  // made after the cancel
}

}  // namespace

}  // namespace tests_runtime_test
