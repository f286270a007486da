#pragma once
// Tasks: spawn a coroutine on an executor, get a JoinHandle (await its result, abort it) or drop
// the handle to let it run detached. Every spawned task runs on its own strand and carries a
// task context (task-local values such as the current log span) that follows it to whichever
// runtime thread resumes it.
//
// spawn() (or Runtime::spawn, TaskSet::spawn) is the only way to start a task. A raw
// boost::asio::co_spawn would run the child on its parent's strand and task context (its span
// would leak into the parent), lose its exceptions without a panic report, and give shutdown
// nothing to abort.

#include <array>
#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tdlib/async/detail/wait.hpp"

namespace tdlib::async {

using Executor = boost::asio::any_io_executor;

// Task-local values. A fixed number of slots, each claimed once per process by a library that
// needs one (the log facility keeps its current span there). A spawned task starts with a copy of
// its spawner's slots.
class TaskContext {
public:
    static constexpr std::size_t kSlots = 4;
    std::array<std::shared_ptr<const void>, kSlots> slots;
};

// Claims a slot index; at most TaskContext::kSlots per process.
std::size_t claim_task_local_slot();
// The context of the task running on this thread, or nullptr outside tasks.
TaskContext* current_task_context() noexcept;

// Makes `ctx` the current task context of this thread for the scope's lifetime.
class TaskContextScope {
public:
    explicit TaskContextScope(TaskContext* ctx) noexcept;
    ~TaskContextScope();
    TaskContextScope(const TaskContextScope&) = delete;
    TaskContextScope& operator=(const TaskContextScope&) = delete;

private:
    TaskContext* prev_;
};

struct JoinError {
    enum class Kind { Cancelled, Panicked };
    Kind kind;
    std::string message;  // what() of the exception for Panicked

    bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
    bool is_panic() const noexcept { return kind == Kind::Panicked; }
    std::string to_string() const;
};

namespace detail {

struct TaskRunner;

struct TaskCore {
    std::atomic<bool> finished{false};
    std::optional<JoinError> error;  // written before `finished`
    WaitList done;
    std::shared_ptr<TaskRunner> runner;

    void abort() const;
    bool is_finished() const noexcept { return finished.load(std::memory_order_acquire); }
};

template <class T>
struct JoinState : TaskCore {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Stored> value;
};

// Whether an exception that ended a task is the cancellation of an aborted operation. Racing
// awaits (`a || b`) whose branches were both cancelled report it wrapped as multiple exceptions.
bool is_cancellation(const std::exception_ptr& e);
// what() of an exception, or "unknown exception".
std::string exception_text(const std::exception_ptr& e);

// Starts `body` on a new strand over `ex` (a context-carrying executor), inheriting the current
// task context.
void launch(const Executor& ex, boost::asio::awaitable<void> body, std::shared_ptr<TaskCore> core);

}  // namespace detail

class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
    // Cancels the task at its next suspension point. No effect on a finished task.
    void abort() const {
        if (core_) core_->abort();
    }
    bool is_finished() const noexcept { return !core_ || core_->is_finished(); }

private:
    std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

    bool valid() const noexcept { return st_ != nullptr; }
    bool is_finished() const noexcept { return st_ && st_->is_finished(); }
    void abort() const {
        if (st_) st_->abort();
    }
    AbortHandle abort_handle() const { return AbortHandle(st_); }

    // Waits for the task; the value, or how it ended. Call once.
    boost::asio::awaitable<std::expected<T, JoinError>> join() {
        auto st = st_;
        for (;;) {
            auto ep = st->done.epoch();
            if (st->is_finished()) break;
            co_await detail::wait({&st->done, ep});
        }
        if (st->error) co_return std::unexpected(*st->error);
        if constexpr (std::is_void_v<T>) {
            co_return std::expected<void, JoinError>{};
        } else {
            co_return std::move(*st->value);
        }
    }

private:
    std::shared_ptr<detail::JoinState<T>> st_;
};

// Spawns `task` on `ex`. Dropping the handle detaches the task; exceptions never leave it (they
// become JoinError::Panicked).
template <class T>
JoinHandle<T> spawn(const Executor& ex, boost::asio::awaitable<T> task) {
    auto st = std::make_shared<detail::JoinState<T>>();
    auto body = [](boost::asio::awaitable<T> t, std::shared_ptr<detail::JoinState<T>> s) -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            s->value.emplace();
        } else {
            s->value.emplace(co_await std::move(t));
        }
    }(std::move(task), st);
    detail::launch(ex, std::move(body), st);
    return JoinHandle<T>(std::move(st));
}

}  // namespace tdlib::async
