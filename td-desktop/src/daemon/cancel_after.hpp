#pragma once
// A deadline for a shutdown phase: cancels `token` once `d` has passed.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"

namespace td_desktop::daemon {

inline boost::asio::awaitable<void> cancel_after(std::chrono::milliseconds d, tdlib::async::CancellationToken token) {
    co_await tdlib::async::sleep(d);
    token.cancel();
}

}  // namespace td_desktop::daemon
