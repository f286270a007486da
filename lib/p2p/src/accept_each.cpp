#include "accept_each.hpp"

#include <chrono>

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
    struct CloseAcceptor {
        tcp::acceptor& acc;
        ~CloseAcceptor() {
            boost::system::error_code ignored;
            acc.close(ignored);
        }
    } closer{acceptor};
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
        if (closed()) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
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

}  // namespace tdlib::p2p::detail
