#pragma once
// Broadcast channel over a ring of fixed capacity. Every receiver sees every message sent after it
// subscribed; one that falls more than `capacity` behind is told exactly how many messages it
// lost and then goes on with the oldest one still kept. A send without receivers fails; the
// channel closes when every sender is gone. A message is let go as soon as every receiver that was
// there when it was sent has taken it (or is gone): the ring never holds delivered payloads.

#include <cstdint>
#include <algorithm>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/detail/receive.hpp"

namespace tdlib::async::broadcast {

struct RecvError {
    enum class Kind { Closed, Lagged, Cancelled, Empty };
    Kind kind;
    std::uint64_t lagged = 0;  // messages lost, for Lagged

    bool is_lagged() const noexcept { return kind == Kind::Lagged; }
    bool is_closed() const noexcept { return kind == Kind::Closed; }
    bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
};

template <class T>
struct SendError {
    T value;  // given back: nobody is subscribed
};

namespace detail {
template <class T>
struct Slot {
    std::optional<T> value;  // empty once every receiver counted in `pending` has taken it
    std::size_t pending;     // receivers that have yet to take it
};

template <class T>
struct State {
    std::mutex mu;
    std::deque<Slot<T>> ring;
    std::uint64_t head = 0;  // sequence number of ring.front()
    std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    async::detail::WaitList wait;

    explicit State(std::size_t cap) : capacity(cap) {}
    std::uint64_t tail() const { return head + ring.size(); }
};
}  // namespace detail

template <class T>
class Receiver {
public:
    Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
            next_ = o.next_;
        }
        return *this;
    }
    ~Receiver() { release(); }

    // A new receiver at the same channel that sees only messages sent from now on.
    Receiver resubscribe() const {
        std::lock_guard lk(s_->mu);
        ++s_->receivers;
        return Receiver(s_, s_->tail());
    }

    boost::asio::awaitable<std::expected<T, RecvError>> recv() {
        return async::detail::receive(s_->wait, [this, s = s_] { return look(); });
    }

    // Waits for a message or the token; when both are ready the choice is random and a message
    // not returned stays queued for the next call.
    boost::asio::awaitable<std::expected<T, RecvError>> recv(CancellationToken token) {
        return async::detail::receive(s_->wait, std::move(token), [this, s = s_] { return look(); },
                                      [this] { return ready(); }, std::unexpected(RecvError{RecvError::Kind::Cancelled}));
    }

    std::expected<T, RecvError> try_recv() {
        std::lock_guard lk(s_->mu);
        if (next_ < s_->head) {
            auto lost = s_->head - next_;
            next_ = s_->head;
            return std::unexpected(RecvError{RecvError::Kind::Lagged, lost});
        }
        if (next_ < s_->tail()) {
            auto& slot = s_->ring[next_++ - s_->head];
            // The last one to take it takes the value itself.
            if (--slot.pending == 0) return *std::exchange(slot.value, std::nullopt);
            return *slot.value;
        }
        if (s_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
        return std::unexpected(RecvError{RecvError::Kind::Empty});
    }

private:
    // A message, a loss or the closed channel; nothing while no message is due.
    std::optional<std::expected<T, RecvError>> look() {
        auto r = try_recv();
        if (!r && r.error().kind == RecvError::Kind::Empty) return std::nullopt;
        return r;
    }
    bool ready() {
        std::lock_guard lk(s_->mu);
        return next_ < s_->tail() || s_->senders == 0;
    }
    // The reference goes only after the lock: it may be the last one, and the mutex lives in the state.
    // Messages this receiver never took are let go when nobody else waits for them.
    void release() {
        if (!s_) return;
        std::vector<T> unheld;
        {
            std::lock_guard lk(s_->mu);
            --s_->receivers;
            for (auto seq = std::max(next_, s_->head); seq < s_->tail(); ++seq) {
                auto& slot = s_->ring[seq - s_->head];
                if (--slot.pending == 0) unheld.push_back(std::move(*std::exchange(slot.value, std::nullopt)));
            }
        }
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
    std::uint64_t next_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lk(s_->mu);
            last = --s_->senders == 0;
        }
        if (last) s_->wait.notify_all();
    }

    // Number of receivers that will see the message, or the value back when there are none.
    std::expected<std::size_t, SendError<T>> send(T value) const {
        std::size_t n;
        {
            std::lock_guard lk(s_->mu);
            n = s_->receivers;
            if (n == 0) return std::unexpected(SendError<T>{std::move(value)});
            s_->ring.push_back(detail::Slot<T>{std::move(value), n});
            if (s_->ring.size() > s_->capacity) {
                s_->ring.pop_front();
                ++s_->head;
            }
        }
        s_->wait.notify_all();
        return n;
    }

    Receiver<T> subscribe() const {
        std::lock_guard lk(s_->mu);
        ++s_->receivers;
        return Receiver<T>(s_, s_->tail());
    }

    std::size_t receiver_count() const {
        std::lock_guard lk(s_->mu);
        return s_->receivers;
    }

private:
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be positive");
    auto s = std::make_shared<detail::State<T>>(capacity);
    s->receivers = 1;
    return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace tdlib::async::broadcast
