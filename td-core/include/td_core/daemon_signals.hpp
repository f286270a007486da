#pragma once
// The two start-up signals shared by the daemon application, the startup recovery and the local
// API's lifecycle route.
#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/mpsc.hpp"

namespace td_core {

// Lets clipboard captures through while open.
class CaptureGate {
public:
    explicit CaptureGate(bool open) : open_(open) {}
    // Opens the gate and says whether it was open already: among concurrent openers exactly one
    // sees it closed.
    bool open() noexcept { return open_.exchange(true, std::memory_order_seq_cst); }
    bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> open_;
};

// Starts the deferred workers. A notification made while nobody waits is kept (one at most) and
// taken by the next wait. One waiter: the daemon application.
class ReadySignal {
public:
    ReadySignal() : ReadySignal(tdlib::async::mpsc::channel<Unit>(1)) {}

    void notify() { (void)tx_.try_send(Unit{}); }
    // True when notified, false when `token` was cancelled first.
    boost::asio::awaitable<bool> wait(tdlib::async::CancellationToken token) {
        auto recv = rx_.recv(std::move(token));  // named (HACKING.md)
        auto r = co_await std::move(recv);
        co_return r.has_value();
    }

private:
    struct Unit {};
    explicit ReadySignal(std::pair<tdlib::async::mpsc::Sender<Unit>, tdlib::async::mpsc::Receiver<Unit>> ch)
        : tx_(std::move(ch.first)), rx_(std::move(ch.second)) {}
    tdlib::async::mpsc::Sender<Unit> tx_;
    tdlib::async::mpsc::Receiver<Unit> rx_;
};

}  // namespace td_core
