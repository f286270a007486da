/*
 * Provides two coroutine primitives, each with a State guarded by a std::mutex that is released
 * before a coroutine parks. Notify counts its waiters and the tickets granted to them, and keeps
 * at most one permit for a notification that finds no one to wake. Mutex queues its waiters and
 * hands the lock straight to the front one. In both, a mark object in the coroutine frame undoes
 * the registration if the wait ends early, and passes on a wake-up or lock already granted.
 */
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/error.hpp>

#include "tdlib/async/detail/wait.hpp"
#include "tdlib/async/mutex.hpp"
#include "tdlib/async/notify.hpp"

namespace tdlib::async {

// ---- Notify ---------------------------------------------------------------------------------

struct Notify::State {
    std::mutex mu;
    bool permit = false;
    std::size_t waiting = 0;
    std::size_t tickets = 0;  // wake-ups granted to current waiters, not yet taken
    detail::WaitList wait;

    // Leaves the waiting set; a ticket no waiter is left to take becomes the stored permit.
    void leave() {
        // With waiting 1 and tickets 1, the leaving waiter brings both to 0 and sets the permit;
        // with waiting 2 and tickets 1, the ticket stays for the other waiter.
        --waiting;
        if (tickets > waiting) {
            tickets = waiting;
            permit = true;
        }
    }
};

Notify::Notify() : s_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
    {
        std::lock_guard lk(s_->mu);
        if (s_->waiting > s_->tickets) {
            ++s_->tickets;
        } else {
            s_->permit = true;
            return;
        }
    }
    s_->wait.notify_all();
}

void Notify::notify_waiters() {
    {
        std::lock_guard lk(s_->mu);
        // Unlike notify_one(), this stores no permit: with no one waiting, a later waiter learns
        // nothing of the call.
        if (s_->waiting == s_->tickets) return;
        s_->tickets = s_->waiting;
    }
    s_->wait.notify_all();
}

namespace {

// Keeps the waiter counted while it is parked, and uncounts it however the wait ends.
struct WaitingMark {
    Notify::State* s;
    bool counted = false;
    ~WaitingMark() {
        if (!counted) return;
        std::lock_guard lk(s->mu);
        s->leave();
    }
};

}  // namespace

boost::asio::awaitable<bool> Notify::notified(CancellationToken token) {
    auto s = s_;
    WaitingMark mark{s.get()};
    for (;;) {
        auto ep = s->wait.epoch();
        auto tep = token.wait_list().epoch();
        bool cancelled = token.is_cancelled();
        {
            std::lock_guard lk(s->mu);
            bool have = s->permit || (mark.counted && s->tickets > 0);
            if (cancelled && (!have || detail::coin_flip())) co_return false;
            // A counted waiter that takes the permit stays counted until mark is destroyed;
            // leave() then turns a ticket left over into a permit again, so that wake-up is not
            // lost.
            if (s->permit) {
                s->permit = false;
                co_return true;
            }
            if (mark.counted && s->tickets > 0) {
                --s->tickets;
                --s->waiting;
                // This waiter has just been uncounted by hand, so the mark must not call leave()
                // as well.
                mark.counted = false;
                co_return true;
            }
            if (!mark.counted) {
                ++s->waiting;
                mark.counted = true;
            }
        }
        co_await detail::wait({&s->wait, ep}, {&token.wait_list(), tep});
    }
}

boost::asio::awaitable<void> Notify::notified() {
    // A token nobody cancels keeps one code path for both forms.
    static const CancellationToken never;
    co_await notified(never);
}

// ---- Mutex ----------------------------------------------------------------------------------

namespace {
struct MutexWaiter {
    bool granted = false;  // under State::mu
    detail::WaitList wake;
};
}  // namespace

struct Mutex::State {
    std::mutex mu;
    bool locked = false;
    std::deque<std::shared_ptr<MutexWaiter>> queue;

    void unlock() {
        std::shared_ptr<MutexWaiter> next;
        {
            std::lock_guard lk(mu);
            if (queue.empty()) {
                locked = false;
                return;
            }
            next = queue.front();
            queue.pop_front();
            // locked stays true through the hand-over, so neither try_lock() nor a new lock() can
            // get in ahead of this waiter.
            next->granted = true;
        }
        next->wake.notify_all();
    }
};

Mutex::Mutex() : s_(std::make_shared<State>()) {}
Mutex::~Mutex() = default;

void Mutex::Guard::unlock() {
    if (m_) std::exchange(m_, nullptr)->release();
}

void Mutex::release() { s_->unlock(); }

Mutex::Guard Mutex::try_lock() {
    std::lock_guard lk(s_->mu);
    if (s_->locked) return Guard();
    s_->locked = true;
    return Guard(this);
}

namespace {

// Whatever ends a queued wait early (abort, frame destroyed) takes the waiter out of the queue,
// or passes the lock on when it had already been handed over.
struct QueuedMark {
    Mutex::State* s;
    std::shared_ptr<MutexWaiter> w;
    bool done = false;
    ~QueuedMark() {
        if (done) return;
        bool pass_on = false;
        {
            std::lock_guard lk(s->mu);
            if (w->granted) pass_on = true;
            else std::erase(s->queue, w);
        }
        // unlock() takes mu itself, so it is called only after the lock above is released.
        if (pass_on) s->unlock();
    }
};

}  // namespace

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
    auto s = s_;
    auto w = std::make_shared<MutexWaiter>();
    {
        std::lock_guard lk(s->mu);
        if (!s->locked) {
            s->locked = true;
            co_return Guard(this);
        }
        s->queue.push_back(w);
    }
    QueuedMark mark{s.get(), w};
    for (;;) {
        auto ep = w->wake.epoch();
        {
            std::lock_guard lk(s->mu);
            if (w->granted) break;
        }
        co_await detail::wait({&w->wake, ep});
    }
    // From here the Guard owns the lock; without this the mark would pass it to the next waiter
    // while the Guard still claims it.
    mark.done = true;
    co_return Guard(this);
}

}  // namespace tdlib::async
