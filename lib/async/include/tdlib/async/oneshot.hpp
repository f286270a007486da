#pragma once
// One-shot channel: one value, once. The receiver learns when the sender is dropped unsent; a
// send fails (giving the value back) when the receiver is gone.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/detail/receive.hpp"

namespace tdlib::async::oneshot {

enum class RecvError { Closed, Cancelled, Empty };

namespace detail {
template <class T>
struct State {
    std::mutex mu;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    async::detail::WaitList wait;
};
}  // namespace detail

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

    // Consumes the sender; the value comes back when the receiver is gone.
    std::expected<void, T> send(T value) {
        auto s = std::move(s_);
        {
            std::lock_guard lk(s->mu);
            s->sender_alive = false;
            if (!s->receiver_alive) return std::unexpected(std::move(value));
            s->value.emplace(std::move(value));
        }
        s->wait.notify_all();
        return {};
    }

    bool is_closed() const {
        std::lock_guard lk(s_->mu);
        return !s_->receiver_alive;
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
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    boost::asio::awaitable<std::expected<T, RecvError>> recv() {
        return async::detail::receive(s_->wait, [this, s = s_] { return look(); });
    }

    boost::asio::awaitable<std::expected<T, RecvError>> recv(CancellationToken token) {
        return async::detail::receive(s_->wait, std::move(token), [this, s = s_] { return look(); },
                                      [this] { return ready(); }, std::unexpected(RecvError::Cancelled));
    }

    std::expected<T, RecvError> try_recv() {
        std::lock_guard lk(s_->mu);
        if (s_->value) {
            T v = std::move(*s_->value);
            s_->value.reset();
            return v;
        }
        return std::unexpected(s_->sender_alive ? RecvError::Empty : RecvError::Closed);
    }

private:
    // A value or the closed channel; nothing while the sender may still send.
    std::optional<std::expected<T, RecvError>> look() {
        auto r = try_recv();
        if (!r && r.error() == RecvError::Empty) return std::nullopt;
        return r;
    }
    bool ready() {
        std::lock_guard lk(s_->mu);
        return s_->value.has_value() || !s_->sender_alive;
    }
    // The reference goes only after the lock: it may be the last one, and the mutex lives in the state.
    void release() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->mu);
            s_->receiver_alive = false;
        }
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tdlib::async::oneshot
