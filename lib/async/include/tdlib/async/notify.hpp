#pragma once
// Notify with one stored permit: notify_one() before anyone waits is kept and consumed by the
// next wait; a second notify while the permit is stored is not stored twice.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"

namespace tdlib::async {

class Notify {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Wakes one waiter, or stores the permit when nobody waits.
    void notify_one();
    // Wakes every current waiter; stores nothing.
    void notify_waiters();

    boost::asio::awaitable<void> notified();
    // True when notified, false when the token fired first (random when both are ready).
    boost::asio::awaitable<bool> notified(CancellationToken token);

    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace tdlib::async
