#pragma once
// Server-role WebSocket over a connection handed over after a 101 answer. Beast stays in the
// source; every operation of a stream starts and completes on the stream's own strand, so one
// read and one write may be pending at once from different tasks.

#include <atomic>
#include <chrono>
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

// Bytes held in unfinished messages, counted across every stream given the same budget.
class MessageBudget {
public:
    explicit MessageBudget(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}
    // Takes `n` bytes; false, taking nothing, when that would go over the budget.
    bool take(std::uint64_t n);
    void give(std::uint64_t n);
    std::uint64_t held() const { return held_.load(); }

private:
    const std::uint64_t max_bytes_;
    std::atomic<std::uint64_t> held_{0};
};

// The budget every stream of the process shares unless given another: 256 MiB.
std::shared_ptr<MessageBudget> process_message_budget();

struct Limits {
    std::uint64_t max_message = 64ull * 1024 * 1024;  // after reassembly of fragments
    // Refused at its header, before the payload; the memory a message takes follows the bytes
    // that arrive, not the length a header announces.
    std::uint64_t max_frame = 16ull * 1024 * 1024;
    std::size_t write_buffer = 128 * 1024;
    // From a message's first bytes to its last, whatever arrives in between (fragments, pongs):
    // past it the connection is closed with 1008. A genuine 64 MiB message on loopback takes
    // well under a second.
    std::chrono::milliseconds message_timeout{60'000};
    // A stream whose unfinished message would take the budget over is closed with 1013; its
    // bytes are given back when the message completes or the stream ends.
    std::shared_ptr<MessageBudget> budget = process_message_budget();
    // How long the close frame of a connection closed for one of these limits may take before
    // its socket is closed under it.
    std::chrono::milliseconds close_grace{1'000};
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
