#pragma once
// The receive loop every channel shares: look, and when there is nothing yet, park on the
// channel's wait list (and the token's) at the epoch read before looking, so no change is missed.

#include <mutex>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/detail/wait.hpp"

namespace tdlib::async::detail {

// Waits until `look` gives something (a non-empty optional) and returns it. `look` must keep the
// channel's state alive.
template <class Look, class R = typename std::invoke_result_t<Look&>::value_type>
boost::asio::awaitable<R> receive(WaitList& list, Look look) {
    for (;;) {
        const auto ep = list.epoch();
        if (auto r = look()) co_return std::move(*r);
        co_await wait({&list, ep});
    }
}

// The same, racing `token`. When the token is cancelled while `ready` says `look` would give
// something too, the choice is random; a cancelled receive gives `cancelled` and takes nothing.
template <class Look, class Ready, class R = typename std::invoke_result_t<Look&>::value_type>
boost::asio::awaitable<R> receive(WaitList& list, CancellationToken token, Look look, Ready ready,
                                  std::type_identity_t<R> cancelled) {
    for (;;) {
        const auto ep = list.epoch();
        const auto tep = token.wait_list().epoch();
        if (token.is_cancelled() && (!ready() || coin_flip())) co_return std::move(cancelled);
        if (auto r = look()) co_return std::move(*r);
        co_await wait({&list, ep}, {&token.wait_list(), tep});
    }
}

// One end of a channel going away: clears its flag under the channel's lock, then wakes the
// other end's waiters so they see it.
inline void mark_gone(std::mutex& mu, bool& alive, WaitList& waiters) {
    {
        std::lock_guard lk(mu);
        alive = false;
    }
    waiters.notify_all();
}

}  // namespace tdlib::async::detail
