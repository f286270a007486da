#include "tdlib/async/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context_executor.hpp"
#include "parked.hpp"
#include "tdlib/async/blocking_stop.hpp"
#include "tdlib/error/panic.hpp"

namespace asio = boost::asio;

namespace tdlib::async {

// ---- task context -------------------------------------------------------------------------

namespace {
thread_local TaskContext* tl_context = nullptr;
thread_local BlockingPool* tl_pool = nullptr;
thread_local BlockingPool::State* tl_pool_state = nullptr;
thread_local int tl_let_go_guards = 0;  // LetGoGuards alive on this thread
std::atomic<std::size_t> next_slot{0};
}  // namespace

std::size_t claim_task_local_slot() {
    auto i = next_slot.fetch_add(1);
    if (i >= TaskContext::kSlots) std::abort();
    return i;
}

TaskContext* current_task_context() noexcept { return tl_context; }

TaskContextScope::TaskContextScope(TaskContext* ctx) noexcept : prev_(tl_context) { tl_context = ctx; }
TaskContextScope::~TaskContextScope() { tl_context = prev_; }

std::string JoinError::to_string() const {
    if (kind == Kind::Cancelled) return "task was cancelled";
    return "task panicked: " + message;
}

std::string BlockingError::to_string() const {
    if (kind == Kind::ShutDown) return "blocking pool is shut down";
    return "blocking task panicked: " + message;
}

// ---- blocking pool ------------------------------------------------------------------------

struct BlockingPool::State : std::enable_shared_from_this<BlockingPool::State> {
    Options opts;
    BlockingPool* owner;
    std::mutex mu;
    std::condition_variable work_cv;
    std::condition_variable exit_cv;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool shut = false;
    std::atomic<bool> stopping{false};  // `shut`, read by running jobs without the lock
    // Threads still in the loop, and those that left it. A thread is joined by the shutdown (its
    // exit, thread-local destructors included, is over before the pool's owner goes on) or let go
    // of by the next submit; one still running a job when the shutdown gives up is let go of.
    std::map<std::thread::id, std::thread> running;
    std::vector<std::thread> left;
    // Set, exclusively, by a shutdown that gives up on running jobs; held shared by LetGoGuards.
    std::shared_mutex let_go_mu;
    bool let_go = false;

    ~State() {
        // The last owner may be a leaving thread itself.
        for (auto& [id, t] : running) t.detach();
        for (auto& t : left) t.detach();
    }

    void worker() {
        tl_pool = owner;
        tl_pool_state = this;
        std::unique_lock lk(mu);
        for (;;) {
            while (jobs.empty() && !shut) {
                ++idle;
                bool woke = work_cv.wait_for(lk, opts.keep_alive, [&] { return !jobs.empty() || shut; });
                --idle;
                if (!woke) break;
            }
            if (jobs.empty()) break;  // idle past keep-alive, or shut down
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lk.unlock();
            job();
            job = nullptr;
            lk.lock();
        }
        --threads;
        if (auto it = running.find(std::this_thread::get_id()); it != running.end()) {
            left.push_back(std::move(it->second));
            running.erase(it);
        }
        exit_cv.notify_all();
    }
};

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options opts) : s_(std::make_shared<State>()) {
    s_->opts = opts;
    if (s_->opts.max_threads == 0) s_->opts.max_threads = 1;
    s_->owner = this;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
    std::vector<std::thread> gone;
    {
        std::lock_guard lk(s_->mu);
        if (s_->shut) return false;
        gone.swap(s_->left);
        s_->jobs.push_back(std::move(job));
        if (s_->idle >= s_->jobs.size()) {
            s_->work_cv.notify_one();
        } else if (s_->threads < s_->opts.max_threads) {
            ++s_->threads;
            // Started under the lock, so it is listed before it can leave. A job may outlive the
            // pool's owner (see shutdown): the thread keeps the state alive.
            std::thread t([s = s_] { s->worker(); });
            s_->running.emplace(t.get_id(), std::move(t));
        }
    }
    // Threads that left while idle: not waited for here, on what may be an I/O thread.
    for (auto& t : gone) t.detach();
    return true;
}

void BlockingPool::shutdown(std::chrono::milliseconds grace) {
    std::vector<std::thread> gone;
    bool let_go = false;
    {
        std::unique_lock lk(s_->mu);
        if (s_->shut) return;  // the first call chose how long to wait
        s_->shut = true;
        s_->stopping.store(true, std::memory_order_relaxed);
        s_->jobs.clear();
        s_->owner = nullptr;
        s_->work_cv.notify_all();
        s_->exit_cv.wait_for(lk, grace, [&] { return s_->threads == 0; });
        // Idle threads leave at once; wait for them so none is left parked on the pool.
        s_->exit_cv.wait(lk, [&] { return s_->idle == 0; });
        gone.swap(s_->left);
        let_go = !s_->running.empty();
        for (auto& [id, t] : s_->running) t.detach();
        s_->running.clear();
    }
    if (let_go) {
        // Waits for what those jobs do under a guard; from here they see that they were let go.
        std::unique_lock lk(s_->let_go_mu);
        s_->let_go = true;
    }
    for (auto& t : gone) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

bool BlockingPool::is_shut_down() const noexcept {
    std::lock_guard lk(s_->mu);
    return s_->shut;
}

std::size_t BlockingPool::thread_count() const noexcept {
    std::lock_guard lk(s_->mu);
    return s_->threads;
}

std::size_t BlockingPool::idle_count() const noexcept {
    std::lock_guard lk(s_->mu);
    return s_->idle;
}

BlockingPool& current_blocking_pool() {
    if (tl_pool) return *tl_pool;
    static BlockingPool* fallback = new BlockingPool();  // lives for the process
    return *fallback;
}

bool blocking_job_stopping() noexcept {
    return tl_pool_state != nullptr && tl_pool_state->stopping.load(std::memory_order_relaxed);
}

LetGoGuard::LetGoGuard() noexcept {
    auto* st = tl_pool_state;
    if (!st) return;
    held_ = st;
    // The outermost guard of the thread holds the lock for the inner ones.
    if (tl_let_go_guards++ == 0) st->let_go_mu.lock_shared();
    let_go_ = st->let_go;
}

LetGoGuard::~LetGoGuard() {
    if (!held_) return;
    if (--tl_let_go_guards == 0) static_cast<BlockingPool::State*>(held_)->let_go_mu.unlock_shared();
}

namespace detail {

namespace {

// Completion of one pool job, delivered once: by the job, or early by the caller's cancellation.
using PoolWait = Parked<boost::system::error_code, bool>;

// After the pool is shut down its runtime may be gone: the waiting task is then not resumed on a
// dead executor but left to its runtime, which destroys it when it stops.
void finish_on_pool_thread(PoolWait& w) {
    auto* st = tl_pool_state;
    if (!st) {
        w.resume({}, true);
        return;
    }
    std::lock_guard lk(st->mu);
    if (st->shut) {
        w.abandon();
        return;
    }
    w.resume({}, true);
}

}  // namespace

struct PoolInit {
    BlockingPool* pool;
    std::function<void()> job;
    std::shared_ptr<TaskContext> ctx;

    template <class Handler>
    void operator()(Handler handler) {
        auto w = std::make_shared<PoolWait>();
        w->hold(std::move(handler), [w](asio::cancellation_type) { w->resume(asio::error::operation_aborted, false); });
        // Completes the wait with "not run" when the pool drops the job unrun.
        auto unrun = std::shared_ptr<void>(nullptr, [w](void*) { w->resume({}, false); });
        // The job alone holds the context copy (and what its slots hold), not the waiting frame.
        bool queued = pool->submit([w, job = std::move(job), ctx = std::move(ctx), unrun]() mutable {
            {
                TaskContextScope scope(ctx.get());
                job();
            }
            job = nullptr;
            finish_on_pool_thread(*w);
        });
        if (!queued) w->resume({}, false);
    }
};

asio::awaitable<bool> run_on_pool(BlockingPool& pool, std::function<void()> job) {
    TaskContext* ctx = current_task_context();
    // Named: no temporaries in a co_await (HACKING.md).
    PoolInit init{&pool, std::move(job), ctx ? std::make_shared<TaskContext>(*ctx) : nullptr};
    bool ran = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, bool)>(
        std::move(init), asio::use_awaitable);
    co_return ran;
}

// ---- tasks ----------------------------------------------------------------------------------

struct TaskRunner {
    Executor strand;
    asio::cancellation_signal signal;
    std::shared_ptr<TaskContext> context;
    std::atomic<bool> abort_requested{false};
    bool started = false;  // strand only
    bool finished = false;  // strand only
};

void TaskCore::abort() const {
    auto r = runner;
    if (!r || r->abort_requested.exchange(true)) return;
    asio::post(r->strand, [r] {
        // Before the body starts, it sees the flag itself; once it has finished there is
        // nothing to cancel.
        if (r->started && !r->finished) r->signal.emit(asio::cancellation_type::terminal);
    });
}

namespace {

asio::awaitable<void> run_task(asio::awaitable<void> body, std::shared_ptr<TaskCore> core) {
    auto r = core->runner;
    r->started = true;
    std::exception_ptr err;
    if (r->abort_requested.load()) {
        err = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    } else {
        try {
            co_await std::move(body);
        } catch (...) {
            err = std::current_exception();
        }
    }
    // A cancellation that arrived must not make the spawn machinery's own last steps throw.
    co_await asio::this_coro::reset_cancellation_state();
    if (err) {
        if (r->abort_requested.load() && is_cancellation(err)) {
            core->error = JoinError{JoinError::Kind::Cancelled, {}};
        } else {
            core->error = JoinError{JoinError::Kind::Panicked, exception_text(err)};
            // The task's own panic report, as for any other thread that dies of an exception.
            tdlib::error::panic({tdlib::error::panic_payload(err), std::nullopt});
        }
    }
    r->finished = true;
    core->finished.store(true, std::memory_order_release);
    core->done.notify_all();
}

}  // namespace

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& me) {
        return me.first_exception() && is_cancellation(me.first_exception());
    } catch (...) {
        return false;
    }
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void launch(const Executor& ex, asio::awaitable<void> body, std::shared_ptr<TaskCore> core) {
    auto r = std::make_shared<TaskRunner>();
    auto parent = current_task_context();
    r->context = parent ? std::make_shared<TaskContext>(*parent) : std::make_shared<TaskContext>();
    // Spawned from inside a task: start from the task's underlying executor, not its strand.
    Executor base = ex;
    while (auto* ce = base.target<ContextExecutor<asio::strand<Executor>>>()) base = ce->inner().get_inner_executor();
    r->strand = ContextExecutor<asio::strand<Executor>>(asio::strand<Executor>(base), r->context);
    core->runner = r;
    asio::co_spawn(r->strand, run_task(std::move(body), core),
                   asio::bind_cancellation_slot(r->signal.slot(), asio::bind_executor(r->strand, [r](std::exception_ptr) {
                                                    r->signal.slot().clear();
                                                })));
}

}  // namespace detail

// ---- runtime --------------------------------------------------------------------------------

namespace {
// How long a runtime's shutdown waits for the blocking jobs still running: a job left running past
// the runtime ends only with the process, holding what it had (a leak at exit). Long jobs see the
// shutdown and give up well within it; one that is stuck is left. A test that keeps a job past its
// runtime shuts the pool down itself first, without waiting.
constexpr std::chrono::seconds kBlockingGrace{5};
}  // namespace

struct Runtime::Impl {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    BlockingPool pool;
    bool stopped = false;

    Impl(std::size_t n, BlockingPool::Options po) : io(static_cast<int>(n)), work(io.get_executor()), pool(po) {}
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options opts) {
    std::size_t n = opts.worker_threads ? opts.worker_threads : std::max(1u, std::thread::hardware_concurrency());
    impl_ = std::make_unique<Impl>(n, opts.blocking);
    for (std::size_t i = 0; i < n; ++i) {
        impl_->threads.emplace_back([this] {
            tl_pool = &impl_->pool;
            impl_->io.run();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->pool.shutdown(kBlockingGrace);
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }
asio::io_context& Runtime::context() noexcept { return impl_->io; }
BlockingPool& Runtime::blocking_pool() noexcept { return impl_->pool; }
std::size_t Runtime::worker_threads() const noexcept { return impl_->threads.size(); }

}  // namespace tdlib::async
