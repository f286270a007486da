/*
 * Pairs an inner executor with a shared TaskContext and offers the pair to Asio as an executor.
 * Property queries go straight to the inner executor, while require() and prefer() wrap the
 * executor they get back with the same context, so it is not lost when Asio adapts the executor.
 * Work passed to execute() runs on the inner executor within a TaskContextScope.
 */
#pragma once
// An executor adaptor that makes a task's context current on whichever thread runs its handlers,
// so task-local values (the log span) follow a coroutine across the runtime's threads.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "tdlib/async/task.hpp"

namespace tdlib::async::detail {

template <class Inner>
class ContextExecutor {
public:
    ContextExecutor(Inner inner, std::shared_ptr<TaskContext> ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

    const Inner& inner() const noexcept { return inner_; }
    const std::shared_ptr<TaskContext>& context() const noexcept { return ctx_; }

    template <class Prop>
    auto query(const Prop& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
        -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <class Prop>
    auto require(const Prop& p) const
        -> ContextExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), ctx_};
    }

    template <class Prop>
    auto prefer(const Prop& p) const
        -> ContextExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), ctx_};
    }

    template <class F>
    void execute(F f) const {
        // The handler holds its own reference to the context, so the context lives until the
        // handler has run, even if this executor is gone by then.
        inner_.execute([ctx = ctx_, f = std::move(f)]() mutable {
            TaskContextScope scope(ctx.get());
            std::move(f)();
        });
    }

    // The context counts too: executors of two tasks with equal inner executors but different
    // contexts must not pass for interchangeable, or a handler could run under the wrong context.
    friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
    }
    friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::shared_ptr<TaskContext> ctx_;
};

}  // namespace tdlib::async::detail
