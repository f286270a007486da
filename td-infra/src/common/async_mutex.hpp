#pragma once
// A FIFO mutex for coroutines: waiting suspends the coroutine instead of blocking its thread, and
// the holder may resume on another thread before it unlocks.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace td_infra::common {

class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    boost::asio::awaitable<Guard> lock() {
        auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this, ex](auto handler) {
                std::unique_lock l(mutex_);
                if (!locked_) {
                    locked_ = true;
                    l.unlock();
                    boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
                    return;
                }
                waiters_.push_back(Waiter{ex, std::move(handler)});
            },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    void unlock() {
        std::unique_lock l(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        l.unlock();
        // The lock passes straight to the next waiter; it resumes on its own executor.
        boost::asio::post(next.ex, [h = std::move(next.handler)]() mutable { std::move(h)(); });
    }

    std::mutex mutex_;
    bool locked_ = false;
    struct Waiter {
        boost::asio::any_io_executor ex;
        boost::asio::any_completion_handler<void()> handler;
    };
    std::deque<Waiter> waiters_;
};

}  // namespace td_infra::common
