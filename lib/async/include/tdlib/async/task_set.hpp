/*
 * Runs each task inside run(), a wrapper coroutine that catches how the task ended and reports it
 * through a Member into a State shared by the set and its members. Results queue up in the order
 * they are reported; join_next() takes them one at a time and parks on the wait list while tasks
 * still run. The State's mutex guards the count and the queue, whereas the abort handles belong to
 * the TaskSet object and have no lock, so spawn() and abort_all() must not overlap.
 */
#pragma once
// A set of tasks joined in completion order. Destroying the set aborts what still runs.

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/task.hpp"
#include "tdlib/error/panic.hpp"

namespace tdlib::async {

template <class T>
class TaskSet {
public:
    using Result = std::expected<T, JoinError>;

    explicit TaskSet(Executor ex) : ex_(std::move(ex)), s_(std::make_shared<State>()) {}
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&&) = delete;
    ~TaskSet() { abort_all(); }

    AbortHandle spawn(boost::asio::awaitable<T> task) {
        {
            // Counted before the task starts, so that a join_next() running at the same time
            // cannot find running at 0 and call the set empty.
            std::lock_guard lk(s_->mu);
            ++s_->running;
        }
        auto h = async::spawn(ex_, run(std::move(task), Member(s_)));
        std::erase_if(handles_, [](const AbortHandle& a) { return a.is_finished(); });
        handles_.push_back(h.abort_handle());
        return h.abort_handle();
    }

    // The result of the next task to finish; nullopt when the set is empty.
    boost::asio::awaitable<std::optional<Result>> join_next() {
        auto s = s_;
        for (;;) {
            // The epoch is read before the state is checked, so that a report arriving between the
            // check and the wait still ends the wait.
            auto ep = s->wait.epoch();
            {
                std::lock_guard lk(s->mu);
                if (!s->done.empty()) {
                    auto r = std::move(s->done.front());
                    s->done.pop_front();
                    co_return std::optional<Result>(std::move(r));
                }
                if (s->running == 0) co_return std::nullopt;
            }
            co_await detail::wait({&s->wait, ep});
        }
    }

    void abort_all() {
        for (auto& h : handles_) h.abort();
        handles_.clear();
    }

    // Results not yet joined still count: with three spawned and one of them finished, this is 2 +
    // 1 = 3.
    std::size_t size() const {
        std::lock_guard lk(s_->mu);
        return s_->running + s_->done.size();
    }
    bool empty() const { return size() == 0; }

private:
    struct State {
        std::mutex mu;
        std::size_t running = 0;
        std::deque<Result> done;
        detail::WaitList wait;
    };

    // A member's place in the set: it reports the member's result exactly once, a cancellation
    // when the member is destroyed unrun (aborted before its first step, or its runtime stopped).
    class Member {
    public:
        explicit Member(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Member(Member&& o) noexcept : s_(std::move(o.s_)) {}
        Member& operator=(Member&&) = delete;
        ~Member() {
            if (s_) report(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}}));
        }

        void report(Result r) {
            // Emptying s_ marks this Member as spent, so its destructor does not report a second
            // time.
            auto s = std::move(s_);
            {
                std::lock_guard lk(s->mu);
                --s->running;
                s->done.push_back(std::move(r));
            }
            s->wait.notify_all();
        }

    private:
        std::shared_ptr<State> s_;
    };

    static boost::asio::awaitable<void> run(boost::asio::awaitable<T> task, Member m) {
        std::optional<Result> r;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                r.emplace();
            } else {
                r.emplace(co_await std::move(task));
            }
        } catch (...) {
            // The task's exception is turned into a Result here, so it reaches the caller through
            // join_next() and not through the JoinState of the wrapper.
            auto e = std::current_exception();
            if (detail::is_cancellation(e)) {
                r.emplace(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}}));
            } else {
                r.emplace(std::unexpected(JoinError{JoinError::Kind::Panicked, detail::exception_text(e)}));
                tdlib::error::panic_from_current_exception();
            }
        }
        m.report(std::move(*r));
    }

    Executor ex_;
    std::shared_ptr<State> s_;
    std::vector<AbortHandle> handles_;
};

}  // namespace tdlib::async
