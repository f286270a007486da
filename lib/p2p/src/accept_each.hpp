#pragma once
// The accept loop shared by the endpoint and the relay server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tdlib::p2p::detail {

// Hands each accepted socket to `take` until the acceptor is closed or `closed()` holds (`take`
// returning false ends the loop too). However the loop ends, the acceptor is closed, so new
// links are refused at once. Errors such as running out of descriptors back off briefly.
boost::asio::awaitable<void> accept_each(boost::asio::ip::tcp::acceptor& acceptor, std::function<bool()> closed,
                                         std::function<bool(boost::asio::ip::tcp::socket)> take);

void close_socket(boost::asio::ip::tcp::socket& s);

// Has the kernel end the connection once sent bytes stay unacknowledged, or the peer's receive
// window stays shut, for `limit` (a peer that keeps sending defers the latter).
void set_drain_timeout(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit);

// How far the peer has taken what was sent: bytes it acknowledged in all, and bytes sent or
// queued that it has not. Nothing when the socket cannot tell.
struct SendProgress {
    std::uint64_t acked = 0;
    std::uint64_t waiting = 0;
};
std::optional<SendProgress> send_progress(boost::asio::ip::tcp::socket& s);

}  // namespace tdlib::p2p::detail
