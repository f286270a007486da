#pragma once
// The accept loop shared by the endpoint and the relay server.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tdlib::p2p::detail {

// Hands each accepted socket to `take` until the acceptor is closed or `closed()` holds (`take`
// returning false ends the loop too). However the loop ends, the acceptor is closed, so new
// links are refused at once. Errors such as running out of descriptors back off briefly.
boost::asio::awaitable<void> accept_each(boost::asio::ip::tcp::acceptor& acceptor, std::function<bool()> closed,
                                         std::function<bool(boost::asio::ip::tcp::socket)> take);

void close_socket(boost::asio::ip::tcp::socket& s);

}  // namespace tdlib::p2p::detail
