#pragma once
// The runtime: one multi-threaded io_context plus a blocking-work pool. Blocking work (SQLite,
// files, X11, KDFs, codecs, libcurl) goes through run_blocking so I/O threads never block.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/task.hpp"
#include "tdlib/error/panic.hpp"

namespace boost::asio {
class io_context;
}

namespace tdlib::async {

struct BlockingError {
    enum class Kind { Panicked, ShutDown };
    Kind kind;
    std::string message;  // what() of the exception for Panicked

    std::string to_string() const;
};

// Threads are started on demand up to `max_threads` and leave after `keep_alive` idle, so
// jobs that run for the whole process (a watcher loop) or wait long (a pool check-out) never
// starve short ones.
class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds keep_alive{10'000};
    };
    BlockingPool();
    explicit BlockingPool(Options opts);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job; false once the pool is shut down.
    bool submit(std::function<void()> job);
    // Stops taking jobs and waits up to `grace` for running jobs (see blocking_stop.hpp); those
    // still running are left to finish on their threads. A second call returns at once.
    void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds{0});
    bool is_shut_down() const noexcept;

    std::size_t thread_count() const noexcept;
    std::size_t idle_count() const noexcept;

    struct State;

private:
    std::shared_ptr<State> s_;
};

// The pool run_blocking uses on this thread: the pool of the runtime that owns the thread, else
// the process-wide default pool.
BlockingPool& current_blocking_pool();

namespace detail {
// Runs `job` on `pool` and resumes the caller when it is done; false when the pool is shut down.
// Aborting the caller stops the wait, not the job.
boost::asio::awaitable<bool> run_on_pool(BlockingPool& pool, std::function<void()> job);
}  // namespace detail

// Runs `fn` on `pool`: its value, or BlockingError when it threw or the pool is shut down.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, BlockingError>> run_blocking(BlockingPool& pool, F fn) {
    using Out = std::expected<R, BlockingError>;
    auto out = std::make_shared<std::optional<Out>>();
    auto fnp = std::make_shared<F>(std::move(fn));
    // A named job: no temporaries in a co_await (HACKING.md).
    std::function<void()> job = [out, fnp] {
        try {
            if constexpr (std::is_void_v<R>) {
                (*fnp)();
                out->emplace();
            } else {
                out->emplace((*fnp)());
            }
        } catch (const std::exception& e) {
            out->emplace(std::unexpected(BlockingError{BlockingError::Kind::Panicked, e.what()}));
            tdlib::error::panic_from_current_exception();
        } catch (...) {
            out->emplace(std::unexpected(BlockingError{BlockingError::Kind::Panicked, "unknown exception"}));
            tdlib::error::panic_from_current_exception();
        }
    };
    bool ran = co_await detail::run_on_pool(pool, std::move(job));
    if (!ran || !out->has_value()) co_return std::unexpected(BlockingError{BlockingError::Kind::ShutDown, {}});
    co_return std::move(**out);
}

template <class F>
auto run_blocking(F fn) {
    return run_blocking(current_blocking_pool(), std::move(fn));
}

class Runtime {
public:
    struct Options {
        std::size_t worker_threads = 0;  // 0: one per CPU
        BlockingPool::Options blocking{};
    };
    Runtime();
    explicit Runtime(Options opts);
    // Stops the threads, then shuts the blocking pool down (see shutdown).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() const;
    boost::asio::io_context& context() noexcept;
    BlockingPool& blocking_pool() noexcept;
    std::size_t worker_threads() const noexcept;

    template <class T>
    JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
        return async::spawn(executor(), std::move(task));
    }

    // Runs `task` to completion from a thread outside the runtime and returns its value;
    // an exception of the task is rethrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        using P = std::promise<std::conditional_t<std::is_void_v<T>, int, T>>;
        auto p = std::make_shared<P>();
        auto fut = p->get_future();
        auto body = [](boost::asio::awaitable<T> t, std::shared_ptr<P> pr) -> boost::asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    pr->set_value(0);
                } else {
                    pr->set_value(co_await std::move(t));
                }
            } catch (...) {
                pr->set_exception(std::current_exception());
            }
        }(std::move(task), p);
        (void)async::spawn(executor(), std::move(body));
        if constexpr (std::is_void_v<T>) {
            fut.get();
        } else {
            return fut.get();
        }
    }

    // Stops the I/O threads (pending tasks are dropped); the pool's running jobs get 5 s.
    void shutdown();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tdlib::async
