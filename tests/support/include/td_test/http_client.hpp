#pragma once
// A blocking HTTP/1.1 client over loopback for tests of HTTP servers (needs the Boost headers).
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace td_test::http {

namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Reply = bhttp::response<bhttp::string_body>;

class Client {
public:
    explicit Client(std::uint16_t port) : sock_(io_) {
        sock_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
    Reply send(const std::string& method, const std::string& target, std::string body = {},
               std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
        write(method, target, std::move(body), headers);
        return read();
    }
    void write(const std::string& method, const std::string& target, std::string body = {},
               std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
        bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
        if (req.method() == bhttp::verb::unknown) req.method_string(method);
        req.set(bhttp::field::host, "127.0.0.1");
        for (const auto& [n, v] : headers) req.set(n, v);
        req.body() = std::move(body);
        if (!req.body().empty() || method == "POST") req.prepare_payload();
        bhttp::write(sock_, req);
    }
    void write_raw(const std::string& bytes) { boost::asio::write(sock_, boost::asio::buffer(bytes)); }
    Reply read(bool head = false) {
        bhttp::response_parser<bhttp::string_body> p;
        p.skip(head);
        p.body_limit(64 * 1024 * 1024);
        bhttp::read(sock_, buf_, p);
        return p.release();
    }
    // True when the server closed the connection (end of stream or reset).
    bool closed_by_peer() {
        char c;
        boost::system::error_code ec;
        sock_.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
    tcp::socket& socket() { return sock_; }
    // Bytes read past the last answer.
    std::string take_buffered() {
        std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
        buf_.consume(buf_.size());
        return out;
    }

private:
    boost::asio::io_context io_;
    tcp::socket sock_;
    boost::beast::flat_buffer buf_;
};

// A client once something listens on `port` (tried for about ten seconds).
inline std::optional<Client> connect_when_listening(std::uint16_t port) {
    for (int i = 0; i < 400; ++i) {
        try {
            return std::optional<Client>(std::in_place, port);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    return std::nullopt;
}

}  // namespace td_test::http
