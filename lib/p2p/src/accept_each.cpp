/*
 * Accepts TCP connections in a coroutine that passes the sockets to a callback, and wraps the
 * Linux socket calls that close a connection, limit how long sent data may wait, and measure what
 * the peer has acknowledged.
 */
#include "accept_each.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tdlib::p2p::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> accept_each(tcp::acceptor& acceptor, std::function<bool()> closed,
                                  std::function<bool(tcp::socket)> take) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    // Runs on every exit, including an exception or the coroutine's destruction, so the acceptor
    // must outlive the coroutine.
    struct CloseAcceptor {
        tcp::acceptor& acc;
        ~CloseAcceptor() {
            boost::system::error_code ignored;
            acc.close(ignored);
        }
    } closer{acceptor};
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
        // Tested before the error, so a socket accepted during shutdown is closed by its
        // destructor and never reaches take.
        if (closed()) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // A pending connection can stay queued after a failed accept, so retrying at once
            // could spin.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await t.async_wait(use_tuple);
            continue;
        }
        if (!take(std::move(sock))) co_return;
    }
}

void close_socket(tcp::socket& s) {
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

void set_drain_timeout(tcp::socket& s, std::chrono::milliseconds limit) {
    // Zero would select the system default and a negative value would wrap to a huge one; both
    // become 1 ms.
    const unsigned ms = static_cast<unsigned>(std::clamp<std::int64_t>(limit.count(), 1, INT32_MAX));
    (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

std::optional<SendProgress> send_progress(tcp::socket& s) {
    // The C library's tcp_info stops before the kernel's acknowledged-bytes counter.
    struct Info {
        ::tcp_info base;
        std::uint64_t pacing_rate, max_pacing_rate, bytes_acked;
    } info{};
    static_assert(offsetof(Info, bytes_acked) == 120);
    socklen_t len = sizeof info;
    // An older kernel fills in less and shortens len, which would leave bytes_acked at a
    // misleading zero.
    if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return std::nullopt;
    int queued = 0;
    if (::ioctl(s.native_handle(), TIOCOUTQ, &queued) != 0) return std::nullopt;
    return SendProgress{info.bytes_acked, static_cast<std::uint64_t>(std::max(queued, 0))};
}

}  // namespace tdlib::p2p::detail
