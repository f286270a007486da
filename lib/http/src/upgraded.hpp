#pragma once
// What a connection handed over after a protocol switch carries (shared by the server and the
// protocol layers).

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tdlib/http/http.hpp"

namespace tdlib::http {

struct Upgraded::Impl {
    explicit Impl(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::string leftover;  // read past the request before the switch
    // Held for as long as the connection is open: it counts against the server's connection cap.
    std::shared_ptr<void> slot;
};

}  // namespace tdlib::http
