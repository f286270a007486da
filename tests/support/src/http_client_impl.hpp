#pragma once
// What the HTTP and WebSocket test clients share inside td_test_support.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "td_test/http_client.hpp"

namespace td_test::http {

namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Client::Impl {
    boost::asio::io_context io;
    tcp::socket sock{io};
    boost::beast::flat_buffer buf;
};

Reply to_reply(bhttp::response<bhttp::string_body> res);

}  // namespace td_test::http
