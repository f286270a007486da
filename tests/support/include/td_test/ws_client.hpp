#pragma once
// Blocking WebSocket clients over loopback for tests (needs the Boost headers): a Beast client,
// and raw frames for what a well-behaved client never sends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "td_test/http_client.hpp"

namespace td_test::ws {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The upgrade request of a browser-like client, with optional extra header lines ("Name: value\r\n").
inline std::string upgrade_request(const std::string& target, const std::string& extra = {}) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

// One frame as a client sends it (masked with a zero key unless `masked` is false, so the
// payload bytes stay as given).
inline std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                         std::optional<std::uint64_t> declared_length = std::nullopt) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::uint64_t len = declared_length.value_or(payload.size());
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (len < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(len));
    } else if (len <= 0xffff) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xff);
    }
    if (masked) out += std::string(4, '\0');
    out += payload;
    return out;
}

// A connection upgraded by hand; frames are written raw.
class RawClient {
public:
    RawClient(std::uint16_t port, const std::string& target) : http_(port) {
        http_.write_raw(upgrade_request(target));
        reply_ = http_.read();
    }
    const td_test::http::Reply& reply() const { return reply_; }
    void send(const std::string& bytes) { boost::asio::write(http_.socket(), boost::asio::buffer(bytes)); }
    // Reads until the server closes; true when it did.
    bool wait_closed() {
        (void)read_until_closed();
        return true;
    }
    // Everything the server sent after its answer, up to the end of the connection.
    std::string read_until_closed() {
        std::string out = http_.take_buffered();
        char buf[65536];
        boost::system::error_code ec;
        while (!ec) {
            const auto n = http_.socket().read_some(boost::asio::buffer(buf), ec);
            out.append(buf, n);
        }
        return out;
    }
    tcp::socket& socket() { return http_.socket(); }

private:
    td_test::http::Client http_;
    td_test::http::Reply reply_;
};

// A Beast client. `handshake` gives the upgrade answer; a refused upgrade throws.
class Client {
public:
    explicit Client(std::uint16_t port, const std::string& target = "/ws",
                    std::initializer_list<std::pair<std::string, std::string>> headers = {})
        : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        std::vector<std::pair<std::string, std::string>> hs(headers);
        ws_.set_option(bws::stream_base::decorator([hs](bws::request_type& req) {
            for (const auto& [n, v] : hs) req.set(n, v);
        }));
        ws_.read_message_max(128ull * 1024 * 1024);
        ws_.handshake(response_, "127.0.0.1", target);
    }
    const bws::response_type& response() const { return response_; }
    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes));
        ws_.text(true);
    }
    // The next text message, or nullopt once the connection is closed or broken.
    std::optional<std::string> read() {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        ws_.read(buf, ec);
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buf.data());
    }
    void ping() { ws_.ping({}); }
    // Runs `f(kind)` for control frames seen while reading.
    template <class F>
    void on_control(F f) {
        ws_.control_callback([f](bws::frame_type k, beast::string_view) mutable { f(k); });
    }
    bws::stream<tcp::socket>& stream() { return ws_; }

private:
    boost::asio::io_context io_;
    bws::stream<tcp::socket> ws_;
    bws::response_type response_;
};

}  // namespace td_test::ws
