#pragma once
// Bounded multi-producer, single-consumer channel. `send` waits while the channel is full;
// `try_send` tells "full" from "closed"; the channel closes when every Sender is gone (the
// receiver still drains what is queued) or when the Receiver is gone.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/detail/receive.hpp"

namespace tdlib::async {

// Why a receive with a token ended without an item.
enum class RecvError { Closed, Cancelled };

enum class TryRecvError { Empty, Closed };

template <class T>
struct SendError {
    T value;  // given back: the receiver is gone
};

template <class T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;

    bool is_full() const noexcept { return kind == Kind::Full; }
    bool is_closed() const noexcept { return kind == Kind::Closed; }
};

namespace mpsc {

namespace detail {
template <class T>
struct State {
    std::mutex mu;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    async::detail::WaitList rx_wait;  // items arrived or the last sender left
    async::detail::WaitList tx_wait;  // room freed or the receiver left

    explicit State(std::size_t cap) : capacity(cap) {}
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lk(s_->mu);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room; gives the value back when the receiver is gone.
    boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
        auto s = s_;
        for (;;) {
            auto ep = s->tx_wait.epoch();
            {
                std::lock_guard lk(s->mu);
                if (!s->receiver_alive) co_return std::unexpected(SendError<T>{std::move(value)});
                if (s->queue.size() < s->capacity) {
                    s->queue.push_back(std::move(value));
                    break;
                }
            }
            co_await async::detail::wait({&s->tx_wait, ep});
        }
        s->rx_wait.notify_all();
        co_return std::expected<void, SendError<T>>{};
    }

    std::expected<void, TrySendError<T>> try_send(T value) {
        {
            std::lock_guard lk(s_->mu);
            if (!s_->receiver_alive) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
            if (s_->queue.size() >= s_->capacity)
                return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
            s_->queue.push_back(std::move(value));
        }
        s_->rx_wait.notify_all();
        return {};
    }

    bool is_closed() const {
        std::lock_guard lk(s_->mu);
        return !s_->receiver_alive;
    }

private:
    void release() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lk(s_->mu);
            last = --s_->senders == 0;
        }
        if (last) s_->rx_wait.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next item; nullopt once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> recv() {
        return async::detail::receive(s_->rx_wait, [this, s = s_] { return poll(); });
    }

    // Waits for an item or the token. When both are ready the choice is random; an item is only
    // taken when it is returned, so a cancellation never loses one.
    boost::asio::awaitable<std::expected<T, RecvError>> recv(CancellationToken token) {
        auto look = [this, s = s_]() -> std::optional<std::expected<T, RecvError>> {
            auto r = poll();
            if (!r) return std::nullopt;
            if (*r) return std::move(**r);
            return std::unexpected(RecvError::Closed);
        };
        return async::detail::receive(s_->rx_wait, std::move(token), std::move(look), [this] { return has_item(); },
                                      std::unexpected(RecvError::Cancelled));
    }

    std::expected<T, TryRecvError> try_recv() {
        if (auto r = poll()) {
            if (*r) return std::move(**r);
            return std::unexpected(TryRecvError::Closed);
        }
        return std::unexpected(TryRecvError::Empty);
    }

    // Moves whenever an item arrives or the last sender leaves (for waits over several channels).
    async::detail::WaitList& wait_list() const noexcept { return s_->rx_wait; }

    // Refuses further sends; queued items can still be received.
    void close() {
        if (s_) async::detail::mark_gone(s_->mu, s_->receiver_alive, s_->tx_wait);
    }

private:
    bool has_item() {
        std::lock_guard lk(s_->mu);
        return !s_->queue.empty();
    }
    // nullopt: nothing yet; an empty optional inside: closed and drained.
    std::optional<std::optional<T>> poll() {
        std::optional<std::optional<T>> out;
        {
            std::lock_guard lk(s_->mu);
            if (!s_->queue.empty()) {
                out.emplace(std::move(s_->queue.front()));
                s_->queue.pop_front();
            } else if (s_->senders == 0) {
                out.emplace(std::nullopt);
                return out;
            } else {
                return out;
            }
        }
        s_->tx_wait.notify_all();
        return out;
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("mpsc channel capacity must be positive");
    auto s = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace mpsc
}  // namespace tdlib::async
