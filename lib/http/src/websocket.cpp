#include "tdlib/http/websocket.hpp"

#include <algorithm>
#include <optional>

#include <openssl/rand.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "tdlib/async/oneshot.hpp"
#include "tdlib/async/release_memory.hpp"
#include "tdlib/async/task.hpp"
#include "upgraded.hpp"

namespace tdlib::http::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The handed-over socket as the WebSocket layer's next layer. While `swallow` is set, writes
// succeed without reaching the peer: the stream's own handshake answer is dropped, since the
// HTTP layer has already answered the switch.
class HandedSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;
    using lowest_layer_type = tcp::socket;

    explicit HandedSocket(tcp::socket s) : sock_(std::move(s)) {}

    executor_type get_executor() noexcept { return sock_.get_executor(); }
    tcp::socket& next_layer() noexcept { return sock_; }
    tcp::socket& lowest_layer() noexcept { return sock_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& t) {
        return sock_.async_read_some(b, std::forward<Token>(t));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& t) {
        if (!swallow) return sock_.async_write_some(b, std::forward<Token>(t));
        const std::size_t n = asio::buffer_size(b);
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, std::size_t bytes) { asio::post(asio::append(std::move(handler), error_code{}, bytes)); }, t, n);
    }

    bool swallow = false;

private:
    tcp::socket sock_;
};

// Ending the connection closes the socket at once instead of draining what the peer still sends:
// a client that broke the protocol gets no say in when its session ends.
void close_now(HandedSocket& s, error_code& ec) {
    error_code ignored;
    s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    s.next_layer().close(ec);
}

[[maybe_unused]] void teardown(beast::role_type, HandedSocket& s, error_code& ec) { close_now(s, ec); }

template <class Handler>
void async_teardown(beast::role_type, HandedSocket& s, Handler&& h) {
    error_code ec;
    close_now(s, ec);
    asio::post(s.get_executor(), asio::append(std::forward<Handler>(h), ec));
}

// The room the first read of a message prepares.
constexpr std::uint64_t kFirstReadRoom = 16 * 1024;

// A complete upgrade request for the stream's own handshake parser; the answer it makes is
// swallowed.
constexpr std::string_view kHandshakeRequest =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

bool MessageBudget::take(std::uint64_t n) {
    auto held = held_.load();
    do {
        if (n > max_bytes_ || held > max_bytes_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
}

void MessageBudget::give(std::uint64_t n) { held_.fetch_sub(n); }

std::shared_ptr<MessageBudget> process_message_budget() {
    static const auto budget = std::make_shared<MessageBudget>(256ull * 1024 * 1024);
    return budget;
}

struct ServerStream::Impl : std::enable_shared_from_this<ServerStream::Impl> {
    Impl(async::Executor ex, tcp::socket s, Limits l)
        : strand(std::move(ex)), ws(std::move(s)), limits(std::move(l)), message_timer(strand), grace_timer(strand) {}
    ~Impl() {
        if (charged != 0) limits.budget->give(charged);
        tdlib::async::release_freed_memory_soon();
    }

    // The opening task's strand: operations of every task using the stream run there, with
    // that task's context (its log span) current.
    async::Executor strand;
    bws::stream<HandedSocket> ws;
    Limits limits;
    std::function<void()> on_pong;
    // The message being read: read straight into the string handed out, never copied, and
    // nothing of it kept once handed out.
    std::string read_text;
    std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> read_buf;
    std::uint64_t message_so_far = 0;  // bytes of the message being read
    // The payload of the last ping sent, which only a pong of the peer's that read it can carry;
    // on the strand only.
    std::string ping_payload;
    std::shared_ptr<void> slot;        // the server's count of open connections
    // The unfinished message's hold, on the strand only: its bytes taken from the budget and its
    // whole-time deadline (`message_seq` tells a stale expiry from the current message's).
    std::uint64_t charged = 0;
    bool deadline_armed = false;
    std::uint64_t message_seq = 0;
    asio::steady_timer message_timer;
    // Set once, on the strand, when the stream closes the connection for a limit of its own; the
    // read reports it once `failed` is seen.
    std::string failure;
    std::atomic<bool> failed{false};
    asio::steady_timer grace_timer;
};

namespace {

struct OpResult {
    error_code ec;
    std::size_t bytes = 0;
};

// Starts `start(impl, handler)` on the stream's strand, the handler bound to that strand, and
// waits for its completion. Aborting the waiting task leaves the operation running to its end.
// A handler that `start` wraps is bound to the strand again: the stream's own steps run where
// its handler's executor says, and a plain wrapper would send them to the socket's executor,
// beside a read or a ping of another task on the strand.
template <class Start>
asio::awaitable<OpResult> on_strand(std::shared_ptr<ServerStream::Impl> impl, Start start) {
    auto ch = async::oneshot::channel<OpResult>();
    auto tx = std::make_shared<async::oneshot::Sender<OpResult>>(std::move(ch.first));
    asio::dispatch(impl->strand, [impl, start = std::move(start), tx]() mutable {
        auto done = asio::bind_executor(impl->strand, [impl, tx](error_code ec, std::size_t n) { (void)tx->send(OpResult{ec, n}); });
        start(*impl, std::move(done));
    });
    auto r = co_await ch.second.recv();
    if (!r) co_return OpResult{asio::error::operation_aborted, 0};
    co_return *r;
}

void close_socket_now(ServerStream::Impl& s) {
    error_code ignored;
    s.ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    s.ws.next_layer().next_layer().close(ignored);
}

// Closes the connection with `code`; the close frame gets `close_grace`, then the socket is closed
// under whatever is pending. On the strand.
void fail_connection(ServerStream::Impl& s, bws::close_code code, std::string reason) {
    if (!s.failure.empty()) return;
    s.failure = std::move(reason);
    s.failed.store(true);
    std::weak_ptr<ServerStream::Impl> weak = s.weak_from_this();
    s.ws.async_close(bws::close_reason(code), asio::bind_executor(s.strand, [weak](error_code) {
                         if (auto impl = weak.lock()) close_socket_now(*impl);
                     }));
    s.grace_timer.expires_after(s.limits.close_grace);
    s.grace_timer.async_wait([weak](error_code ec) {
        if (ec) return;
        if (auto impl = weak.lock()) close_socket_now(*impl);
    });
}

// Gives back what the message held and stops its deadline. On the strand.
void release_message(ServerStream::Impl& s) {
    if (s.charged != 0) s.limits.budget->give(s.charged);
    s.charged = 0;
    if (s.deadline_armed) {
        s.deadline_armed = false;
        ++s.message_seq;
        s.message_timer.cancel();
    }
}

// After each read of a message, on the strand: a message still unfinished holds its bytes against
// the shared budget and runs against one deadline set at its first bytes.
void account_read(ServerStream::Impl& s, error_code& ec, std::size_t n) {
    if (ec || s.ws.is_message_done()) {
        release_message(s);
        return;
    }
    if (!s.limits.budget->take(n)) {
        release_message(s);
        fail_connection(s, bws::close_code::try_again_later, "unfinished messages over their memory budget");
        ec = asio::error::connection_aborted;
        return;
    }
    s.charged += n;
    if (s.deadline_armed) return;
    s.deadline_armed = true;
    s.message_timer.expires_after(s.limits.message_timeout);
    std::weak_ptr<ServerStream::Impl> weak = s.weak_from_this();
    s.message_timer.async_wait([weak, seq = s.message_seq](error_code ec) {
        auto impl = weak.lock();
        if (ec || !impl || !impl->deadline_armed || impl->message_seq != seq) return;
        fail_connection(*impl, bws::close_code::policy_error, "message not finished in time");
    });
}

std::expected<void, std::string> outcome(const OpResult& r) {
    if (r.ec) return std::unexpected(r.ec.message());
    return {};
}

}  // namespace

std::string accept_key(std::string_view client_key) {
    bws::detail::sec_ws_accept_type out;
    bws::detail::make_sec_ws_accept(out, client_key);
    return std::string(out.data(), out.size());
}

asio::awaitable<std::expected<ServerStream, std::string>> ServerStream::open(Upgraded connection, Limits limits,
                                                                             std::function<void()> on_pong) {
    using Out = std::expected<ServerStream, std::string>;
    if (!connection.impl) co_return Out(std::unexpected(std::string("no connection")));
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(std::move(ex), std::move(connection.impl->socket), limits);
    std::string handshake(kHandshakeRequest);
    handshake += connection.impl->leftover;
    impl->slot = std::move(connection.impl->slot);
    // The server takes the place back once the proof the switch came with ends and a newcomer
    // needs it: the connection then closes under whatever is pending.
    connection.impl->on_end->set([weak = std::weak_ptr<Impl>(impl)] {
        if (auto alive = weak.lock()) ServerStream(std::move(alive)).close_socket();
    });
    connection.impl.reset();
    impl->on_pong = std::move(on_pong);
    auto* raw = impl.get();
    impl->ws.control_callback([raw](bws::frame_type kind, beast::string_view payload) {
        if (kind != bws::frame_type::pong || raw->ping_payload.empty() || payload != raw->ping_payload) return;
        raw->ping_payload.clear();
        if (raw->on_pong) raw->on_pong();
    });
    impl->ws.auto_fragment(false);
    impl->ws.write_buffer_bytes(limits.write_buffer);
    impl->ws.read_message_max(std::min(limits.max_message, limits.max_frame));
    auto text = std::make_shared<std::string>(std::move(handshake));
    auto op = on_strand(impl, [text](Impl& s, auto done) {
        s.ws.next_layer().swallow = true;
        s.ws.async_accept(asio::buffer(*text),
                          asio::bind_executor(s.strand, [text, done = std::move(done)](error_code ec) mutable { done(ec, 0); }));
    });
    auto r = co_await std::move(op);
    impl->ws.next_layer().swallow = false;  // the strand's work is done; nothing else runs on it yet
    if (r.ec) co_return Out(std::unexpected(r.ec.message()));
    co_return ServerStream(std::move(impl));
}

asio::awaitable<ReadResult> ServerStream::read() const {
    auto impl = impl_;
    impl->read_text.clear();
    impl->read_buf.emplace(impl->read_text, static_cast<std::size_t>(impl->limits.max_message));
    impl->message_so_far = 0;
    for (;;) {
        auto op = on_strand(impl, [](Impl& s, auto done) {
            // The stream checks its maximum once per frame header against the message so far plus
            // the frame's length, and one read never goes past the frame it started in: this caps
            // both the frame and the message.
            s.ws.read_message_max(std::min(s.limits.max_message, s.message_so_far + s.limits.max_frame));
            // Room for what has arrived, not for what a frame header announces: each read
            // prepares at most as much again as the message holds so far.
            const auto room = std::min(std::max(s.message_so_far, kFirstReadRoom), s.limits.max_frame);
            s.ws.async_read_some(*s.read_buf, static_cast<std::size_t>(room),
                                 asio::bind_executor(s.strand, [&s, done = std::move(done)](error_code ec, std::size_t n) mutable {
                                     account_read(s, ec, n);
                                     done(ec, n);
                                 }));
        });
        auto r = co_await std::move(op);
        if (r.ec) {
            if (impl->failed.load()) co_return Failed{impl->failure};
            if (r.ec == bws::error::closed || r.ec == asio::error::eof) co_return Ended{};
            co_return Failed{r.ec.message()};
        }
        impl->message_so_far += r.bytes;
        if (impl->ws.is_message_done()) break;
    }
    // The string's tail past the bytes read is room the buffer prepared.
    impl->read_text.resize(impl->read_buf->size());
    impl->read_buf.reset();
    Message m{impl->ws.got_text(), std::move(impl->read_text)};
    impl->read_text = std::string();
    co_return ReadResult(std::move(m));
}

asio::awaitable<std::expected<void, std::string>> ServerStream::write_text(std::string text) const {
    auto body = std::make_shared<std::string>(std::move(text));
    auto op = on_strand(impl_, [body](Impl& s, auto done) {
        s.ws.text(true);
        s.ws.async_write(asio::buffer(*body),
                         asio::bind_executor(s.strand, [body, done = std::move(done)](error_code ec, std::size_t n) mutable { done(ec, n); }));
    });
    auto r = co_await std::move(op);
    co_return outcome(r);
}

asio::awaitable<std::expected<void, std::string>> ServerStream::ping() const {
    auto op = on_strand(impl_, [](Impl& s, auto done) {
        // A payload the peer cannot guess: a pong counts only when it was read off the wire.
        unsigned char nonce[8];
        if (RAND_bytes(nonce, sizeof nonce) != 1) {
            done(asio::error::make_error_code(asio::error::no_memory), 0);
            return;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        s.ping_payload.clear();
        for (const unsigned char b : nonce) {
            s.ping_payload += kHex[b >> 4];
            s.ping_payload += kHex[b & 15];
        }
        s.ws.async_ping(bws::ping_data(s.ping_payload.data(), s.ping_payload.size()),
                        asio::bind_executor(s.strand, [done = std::move(done)](error_code ec) mutable { done(ec, 0); }));
    });
    auto r = co_await std::move(op);
    co_return outcome(r);
}

asio::awaitable<std::expected<void, std::string>> ServerStream::close() const {
    auto op = on_strand(impl_, [](Impl& s, auto done) {
        // Already closing for a limit of its own: the socket goes within the grace.
        if (!s.failure.empty()) {
            done(error_code{}, 0);
            return;
        }
        s.ws.async_close(bws::close_reason{}, asio::bind_executor(s.strand, [done = std::move(done)](error_code ec) mutable { done(ec, 0); }));
    });
    auto r = co_await std::move(op);
    co_return outcome(r);
}

void ServerStream::close_socket() const {
    asio::dispatch(impl_->strand, [impl = impl_] {
        error_code ignored;
        impl->ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        impl->ws.next_layer().next_layer().close(ignored);
    });
}

}  // namespace tdlib::http::ws
