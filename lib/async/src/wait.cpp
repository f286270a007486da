/*
 * Parks a task until one of up to two wait lists is notified or the task is cancelled. Each list
 * comes with an epoch the caller read earlier. notify_all raises the epoch under the list's lock,
 * so a waiter arriving with an old one is resumed at once instead of sleeping through the
 * notification.
 */
#include "tdlib/async/detail/wait.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parked.hpp"

namespace asio = boost::asio;

namespace tdlib::async::detail {

struct Waiter : Parked<boost::system::error_code> {
    void fire(boost::system::error_code ec) { resume(ec); }
};

struct WaitListAccess {
    static void add(WaitList& l, const std::shared_ptr<Waiter>& w, std::uint64_t ep) {
        {
            std::lock_guard lk(l.mu_);
            if (l.epoch_.load(std::memory_order_relaxed) == ep) {
                l.waiters_.push_back(w);
                return;
            }
        }
        // Reached when a notification came after the caller read `ep`, say 5 read and 6 now:
        // queueing would wait for the next one.
        w->fire({});
    }
    static void remove(WaitList& l, const std::shared_ptr<Waiter>& w) {
        std::lock_guard lk(l.mu_);
        std::erase(l.waiters_, w);
    }
};

WaitList::~WaitList() = default;

// Waiters are taken out under the lock and fired after it is released. One queued on two lists may
// be fired twice; resume ignores the second call.
void WaitList::notify_all() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lk(mu_);
        epoch_.fetch_add(1, std::memory_order_acq_rel);
        woken.swap(waiters_);
    }
    for (auto& w : woken) w->fire({});
}

namespace {

struct CancelHandler {
    std::shared_ptr<Waiter> w;
    void operator()(asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) != asio::cancellation_type::none)
            w->fire(asio::error::operation_aborted);
    }
};

// A waiter woken by one list or by cancellation may still be queued on the other. Leaving the
// frame, by resuming or unwinding, removes it, so both lists must outlive the wait.
struct Deregister {
    std::shared_ptr<Waiter> w;
    WaitList* a;
    WaitList* b;
    ~Deregister() {
        WaitListAccess::remove(*a, w);
        if (b) WaitListAccess::remove(*b, w);
    }
};

struct ParkInit {
    std::shared_ptr<Waiter> w;
    WaitOn a;
    std::optional<WaitOn> b;

    template <class Handler>
    void operator()(Handler handler) {
        // The handler goes in before the waiter is listed: from then on another thread may fire
        // it, and resume needs the executor stored here.
        w->hold(std::move(handler), CancelHandler{w});
        WaitListAccess::add(*a.list, w, a.epoch);
        if (b) WaitListAccess::add(*b->list, w, b->epoch);
    }
};

asio::awaitable<void> park(WaitOn a, std::optional<WaitOn> b) {
    auto w = std::make_shared<Waiter>();
    Deregister guard{w, a.list, b ? b->list : nullptr};
    // Named: no temporaries in a co_await (HACKING.md).
    ParkInit init{w, a, b};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(init),
                                                                                                   asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> wait(WaitOn a) { return park(a, std::nullopt); }

asio::awaitable<void> wait(WaitOn a, WaitOn b) { return park(a, b); }

bool coin_flip() noexcept {
    // One generator per thread, so calls need no lock.
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1) != 0;
}

}  // namespace tdlib::async::detail
