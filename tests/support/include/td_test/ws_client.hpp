#pragma once
// Blocking WebSocket clients over loopback for tests: a well-behaved client, and raw frames for
// what a well-behaved client never sends. Both live in td_test_support, so a test that includes
// this header compiles no Boost.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "td_test/http_client.hpp"

namespace td_test::ws {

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
    RawClient(std::uint16_t port, const std::string& target);
    const td_test::http::Reply& reply() const { return reply_; }
    void send(const std::string& bytes) { http_.write_raw(bytes); }
    // False once the server has closed the connection.
    bool try_send(const std::string& bytes) { return http_.try_write_raw(bytes); }
    // Reads until the server closes; true when it did.
    bool wait_closed() {
        (void)read_until_closed();
        return true;
    }
    // Everything the server sent after its answer, up to the end of the connection.
    std::string read_until_closed() { return http_.read_until_closed(); }
    // The socket's descriptor, for socket options and queue sizes.
    int native_handle() { return http_.native_handle(); }

private:
    td_test::http::Client http_;
    td_test::http::Reply reply_;
};

// A control frame seen while reading.
enum class Control { close, ping, pong };

// A client that speaks the protocol. Its constructor performs the upgrade (a refused upgrade
// throws); `response` gives the upgrade answer.
class Client {
public:
    explicit Client(std::uint16_t port, const std::string& target = "/ws", const td_test::http::Headers& headers = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    const td_test::http::Reply& response() const;
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    // The next message, or nullopt once the connection is closed or broken.
    std::optional<std::string> read();
    void ping();
    void pong();
    // Sends a close frame (code 1000) and reads until the server's close answers it.
    void close();
    // Runs `f(kind)` for control frames seen while reading.
    void on_control(std::function<void(Control)> f);
    // The socket's descriptor, for socket options and shutdown.
    int native_handle();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace td_test::ws
