#pragma once
// Watch channel: holds the latest value. Receivers wait for a value newer than the one they last
// marked seen, and learn when the sender is gone.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/detail/receive.hpp"

namespace tdlib::async::watch {

enum class RecvError { Closed, Cancelled };

namespace detail {
template <class T>
struct State {
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    async::detail::WaitList wait;

    explicit State(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class Receiver {
public:
    Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
    Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) {
        std::lock_guard lk(s_->mu);
        ++s_->receivers;
    }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(s_, o.s_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~Receiver() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        --s_->receivers;
    }

    // A copy of the current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lk(s_->mu);
        return s_->value;
    }
    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lk(s_->mu);
        seen_ = s_->version;
        return s_->value;
    }
    bool has_changed() const {
        std::lock_guard lk(s_->mu);
        return s_->version != seen_;
    }

    // Waits for a value not yet seen and marks it seen; Closed once the sender is gone and
    // nothing new is left.
    boost::asio::awaitable<std::expected<void, RecvError>> changed() {
        return async::detail::receive(s_->wait, [this, s = s_] { return poll(); });
    }

    boost::asio::awaitable<std::expected<void, RecvError>> changed(CancellationToken token) {
        return async::detail::receive(s_->wait, std::move(token), [this, s = s_] { return poll(); },
                                      [this] { return has_changed(); },
                                      std::expected<void, RecvError>(std::unexpect, RecvError::Cancelled));
    }

private:
    std::optional<std::expected<void, RecvError>> poll() {
        std::lock_guard lk(s_->mu);
        if (s_->version != seen_) {
            seen_ = s_->version;
            return std::expected<void, RecvError>{};
        }
        if (!s_->sender_alive) return std::expected<void, RecvError>(std::unexpect, RecvError::Closed);
        return std::nullopt;
    }
    std::shared_ptr<detail::State<T>> s_;
    std::uint64_t seen_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Stores the value whether or not anyone listens; true when a receiver exists.
    bool send(T value) const {
        bool any;
        {
            std::lock_guard lk(s_->mu);
            s_->value = std::move(value);
            ++s_->version;
            any = s_->receivers > 0;
        }
        s_->wait.notify_all();
        return any;
    }

    T borrow() const {
        std::lock_guard lk(s_->mu);
        return s_->value;
    }

    Receiver<T> subscribe() const {
        std::lock_guard lk(s_->mu);
        ++s_->receivers;
        return Receiver<T>(s_, s_->version);
    }

    std::size_t receiver_count() const {
        std::lock_guard lk(s_->mu);
        return s_->receivers;
    }

private:
    void release() {
        if (!s_) return;
        async::detail::mark_gone(s_->mu, s_->sender_alive, s_->wait);
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto s = std::make_shared<detail::State<T>>(std::move(initial));
    s->receivers = 1;
    return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace tdlib::async::watch
