#pragma once
// Process signals that end the daemon.

#include <boost/asio/awaitable.hpp>

namespace tdlib::async {

// Resumes when SIGINT or SIGTERM arrives; returns the signal number.
boost::asio::awaitable<int> shutdown_signal();

}  // namespace tdlib::async
