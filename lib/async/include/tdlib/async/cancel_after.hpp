#pragma once
// A deadline as a task: cancels `token` once `d` has passed.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"

namespace tdlib::async {

inline boost::asio::awaitable<void> cancel_after(std::chrono::milliseconds d, CancellationToken token) {
    co_await sleep(d);
    token.cancel();
}

}  // namespace tdlib::async
