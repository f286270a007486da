/*
 * Two WebSocket clients for a server on 127.0.0.1. RawClient sends the upgrade request over the
 * plain HTTP client and keeps the reply as read, without judging it. Client completes a handshake
 * through Beast in its constructor, then exchanges messages with blocking calls.
 */
#include "td_test/ws_client.hpp"

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "http_client_impl.hpp"

namespace td_test::ws {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

RawClient::RawClient(std::uint16_t port, const std::string& target) : http_(port) {
    http_.write_raw(upgrade_request(target));
    reply_ = http_.read();
}

struct Client::Impl {
    // Declared before the stream, which uses it and so must be destroyed first.
    boost::asio::io_context io;
    bws::stream<tcp::socket> ws{io};
    td_test::http::Reply response;
};

Client::Client(std::uint16_t port, const std::string& target, const td_test::http::Headers& headers)
    : impl_(std::make_unique<Impl>()) {
    auto& ws = impl_->ws;
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // Beast calls this while it builds the upgrade request, so it is set before the handshake.
    // With set, the last of several equal names wins.
    ws.set_option(bws::stream_base::decorator([hs = headers](bws::request_type& req) {
        for (const auto& [n, v] : hs) req.set(n, v);
    }));
    // A message over 134,217,728 bytes makes the read fail, which read() returns as nullopt.
    ws.read_message_max(128ull * 1024 * 1024);
    bws::response_type res;
    // Throws if the server refuses the upgrade, so a constructed Client is an open one.
    ws.handshake(res, "127.0.0.1", target);
    impl_->response = td_test::http::to_reply(std::move(res));
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const td_test::http::Reply& Client::response() const { return impl_->response; }

void Client::send_text(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(boost::asio::buffer(text));
}

// The message type is a lasting setting of the stream, so it goes back to text after the write.
void Client::send_binary(const std::string& bytes) {
    impl_->ws.binary(true);
    impl_->ws.write(boost::asio::buffer(bytes));
    impl_->ws.text(true);
}

// An orderly close and any other error both give nullopt. Beast handles pings, pongs and closes
// while it reads, so a callback from on_control needs a read in progress to run.
std::optional<std::string> Client::read() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    impl_->ws.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
}

void Client::ping() { impl_->ws.ping({}); }
void Client::pong() { impl_->ws.pong({}); }
// Blocks until the peer's close frame arrives or the connection fails, and throws on failure.
void Client::close() { impl_->ws.close(bws::close_code::normal); }

void Client::on_control(std::function<void(Control)> f) {
    impl_->ws.control_callback([f = std::move(f)](bws::frame_type k, beast::string_view) {
        f(k == bws::frame_type::ping ? Control::ping : k == bws::frame_type::pong ? Control::pong : Control::close);
    });
}

int Client::native_handle() { return impl_->ws.next_layer().native_handle(); }

}  // namespace td_test::ws
