#pragma once
// Server-role WebSocket over a connection handed over after a 101 answer. Beast stays in the
// source; every operation of a stream starts and completes on the stream's own strand, so one
// read and one write may be pending at once from different tasks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tdlib/http/http.hpp"

namespace tdlib::http::ws {

struct Limits {
    std::uint64_t max_message = 64ull * 1024 * 1024;  // after reassembly of fragments
    // Refused at its header, before the payload; the memory a message takes follows the bytes
    // that arrive, not the length a header announces.
    std::uint64_t max_frame = 16ull * 1024 * 1024;
    std::size_t write_buffer = 128 * 1024;
};

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

struct Message {
    bool text = true;
    std::string data;
};
// A close frame from the client, or the end of the stream.
struct Ended {};
// A protocol violation, a size limit or a broken connection.
struct Failed {
    std::string error;
};
using ReadResult = std::variant<Message, Ended, Failed>;

class ServerStream {
public:
    // Takes over the connection in the server role (the switch answer has gone out already).
    // `on_pong` runs inside a pending read for each pong frame that answers the last ping sent
    // (it carries that ping's payload, which is random); other pongs are ignored.
    static boost::asio::awaitable<std::expected<ServerStream, std::string>> open(Upgraded connection, Limits limits = {},
                                                                                 std::function<void()> on_pong = {});

    // The next message. Pings are answered by the protocol layer. Only one read at a time; a
    // read must never be cancelled (the stream does not survive it).
    boost::asio::awaitable<ReadResult> read() const;
    // One text message as one frame; flushed before it returns.
    boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text) const;
    // A ping with a fresh random payload (see `on_pong`).
    boost::asio::awaitable<std::expected<void, std::string>> ping() const;
    // A close frame without code or reason; returns once the close handshake is over or failed.
    boost::asio::awaitable<std::expected<void, std::string>> close() const;
    // Closes the socket under whatever is pending (from any task); pending operations fail.
    void close_socket() const;

    struct Impl;

private:
    explicit ServerStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace tdlib::http::ws
