/*
 * Implements cancellation as a tree of shared states: cancelling one sets its flag, wakes its
 * waiters and then does the same to its children. A parent refers to its children weakly, so it
 * does not keep alive a child that nobody else holds. Cancelling a child leaves the parent
 * untouched, and a flag once set is not cleared again.
 */
#include "tdlib/async/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace tdlib::async {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    detail::WaitList waiters;
    std::mutex mu;
    std::vector<std::weak_ptr<State>> children;

    void cancel() {
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lk(mu);
            // The flag is set under the same lock that child_token() holds while registering, so a
            // new child is either in the list swapped out here or is born cancelled.
            if (cancelled.exchange(true)) return;
            kids.swap(children);
        }
        waiters.notify_all();
        for (auto& k : kids)
            if (auto c = k.lock()) c->cancel();
    }
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<State>();
    {
        std::lock_guard lk(s_->mu);
        if (!s_->cancelled.load()) {
            std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            s_->children.push_back(child);
            return CancellationToken(child);
        }
    }
    child->cancelled.store(true);
    return CancellationToken(child);
}

void CancellationToken::cancel() const { s_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return s_->cancelled.load(std::memory_order_acquire); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    auto s = s_;
    for (;;) {
        auto ep = s->waiters.epoch();
        if (s->cancelled.load(std::memory_order_acquire)) co_return;
        co_await detail::wait({&s->waiters, ep});
    }
}

detail::WaitList& CancellationToken::wait_list() const noexcept { return s_->waiters; }

}  // namespace tdlib::async
