#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tdlib/async/task.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/log/log.hpp"
#include "upgraded.hpp"

namespace tdlib::http {
namespace {

TD_LOG_MODULE("tdlib::http::server");

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

struct Conn;

// The connection's byte stream: its TLS layer when the server has one, else the socket itself.
class ConnStream {
public:
    using executor_type = tcp::socket::executor_type;
    explicit ConnStream(Conn& c) : c_(&c) {}
    executor_type get_executor();

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token);
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token);

private:
    Conn* c_;
};

struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Over `socket`, when the server speaks TLS; made before the connection's task starts.
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
    ConnStream stream{*this};
    std::optional<async::Executor> ex;  // the connection task's strand, once it runs
    // Waiting for a request's header: the connection may be closed to make room or to stop.
    std::atomic<bool> waiting{false};
    // Picked to make room: it closes at its next wait for a request.
    std::atomic<bool> evicted{false};

    // Deadlines; on the strand only.
    std::optional<asio::steady_timer> timer;
    std::uint64_t armed = 0;                           // tells a current expiry from a stale one
    const boost::beast::flat_buffer* header = nullptr;  // bytes of the header so far, while one is awaited
    Clock::time_point header_until{};
    bool expired = false;
};

ConnStream::executor_type ConnStream::get_executor() { return c_->socket.get_executor(); }

template <class Buffers, class Token>
auto ConnStream::async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Conn* c, const Buffers& b) {
            if (c->tls) c->tls->async_read_some(b, std::move(handler));
            else c->socket.async_read_some(b, std::move(handler));
        },
        token, c_, b);
}

template <class Buffers, class Token>
auto ConnStream::async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Conn* c, const Buffers& b) {
            if (c->tls) c->tls->async_write_some(b, std::move(handler));
            else c->socket.async_write_some(b, std::move(handler));
        },
        token, c_, b);
}

// Ends the connection's reading and writing at once: whatever is pending or started next fails.
void cut(Conn& c) {
    c.expired = true;
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.cancel(ignored);
}

void disarm(Conn& c) {
    ++c.armed;
    c.timer->cancel();
}

// Cuts the connection at `at`, unless re-armed or disarmed before.
void arm(const std::shared_ptr<Conn>& c, Clock::time_point at) {
    const auto mark = ++c->armed;
    c->timer->expires_at(at);
    c->timer->async_wait([w = std::weak_ptr<Conn>(c), mark](boost::system::error_code ec) {
        auto c = w.lock();
        if (ec || !c || c->armed != mark) return;
        // Past the first-byte wait with part of a header in hand: the header deadline still runs.
        if (c->header && c->header->size() > 0 && Clock::now() < c->header_until) {
            arm(c, c->header_until);
            return;
        }
        cut(*c);
    });
}

// The header deadline from `start` (accept, or the end of the previous answer), with the shorter
// wait for its first byte.
void arm_header(const std::shared_ptr<Conn>& c, const boost::beast::flat_buffer& buf, const ServerLimits& l, Clock::time_point start) {
    c->header = &buf;
    c->header_until = start + l.header_timeout;
    arm(c, std::min(c->header_until, start + l.idle_timeout));
}

// The time a body of `bytes` may take to arrive.
Clock::duration body_allowance(const ServerLimits& l, std::uint64_t bytes) {
    const auto rate = std::max<std::uint64_t>(l.min_body_rate, 1);
    return l.body_timeout + std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

struct ServerState {
    Handler handler;
    std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
    ServerLimits limits;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::list<std::shared_ptr<Conn>> conns;
    // Connections switched to another protocol and still open; they count against the cap.
    std::shared_ptr<std::atomic<std::size_t>> upgraded = std::make_shared<std::atomic<std::size_t>>(0);
    async::CancellationToken drained;

    void leave(const std::shared_ptr<Conn>& c) {
        std::lock_guard lk(mu);
        conns.remove(c);
        if (stopping && conns.empty()) drained.cancel();
    }
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// The body of the request being handled, read from the connection on demand.
class ConnBody final : public BodySource {
public:
    ConnBody(std::shared_ptr<Conn> c, boost::beast::flat_buffer& buf, Parser& p, const ServerLimits& l)
        : conn_(std::move(c)), buf_(&buf), parser_(&p), limits_(&l) {}

    asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) override {
        using Out = std::expected<std::string, BodyError>;
        if (!parser_) co_return Out(std::unexpected(BodyError{BodyError::Kind::Unreadable, "the request is over"}));
        if (read_) co_return Out(std::unexpected(BodyError{BodyError::Kind::Unreadable, "the body was already read"}));
        read_ = true;
        if (parser_->is_done()) co_return std::move(parser_->get().body());
        if (auto len = parser_->content_length(); len && *len > limit)
            co_return Out(std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"}));
        parser_->body_limit(static_cast<std::uint64_t>(limit));
        const auto expected = parser_->content_length().value_or(static_cast<std::uint64_t>(limit));
        arm(conn_, Clock::now() + body_allowance(*limits_, expected));
        auto [ec, n] = co_await bhttp::async_read(conn_->stream, *buf_, *parser_, use_tuple);
        (void)n;
        disarm(*conn_);
        if (ec == bhttp::error::body_limit)
            co_return Out(std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"}));
        if (ec) co_return Out(std::unexpected(BodyError{BodyError::Kind::Unreadable, ec.message()}));
        co_return std::move(parser_->get().body());
    }

    void end() { parser_ = nullptr; }

private:
    std::shared_ptr<Conn> conn_;
    boost::beast::flat_buffer* buf_;
    Parser* parser_;
    const ServerLimits* limits_;
    bool read_ = false;
};

asio::awaitable<boost::system::error_code> write_response(Conn& c, Response& res, unsigned version, bool head,
                                                           bool keep_alive) {
    // A value that could split the header is never sent, whatever the handler set.
    for (const auto& [n, v] : res.headers.fields()) {
        if (!is_valid_header_value(v)) {
            res = invalid_header_response(n);
            break;
        }
    }
    auto fill = [&](auto& out) {
        out.result(res.status);
        out.version(version);
        for (const auto& [n, v] : res.headers.fields()) out.insert(n, v);
    };
    // A 1xx or 204 answer has no body and must not carry a length either.
    const bool bodiless = res.status < 200 || res.status == 204;
    if (head || bodiless) {
        bhttp::response<bhttp::empty_body> out;
        fill(out);
        if (bodiless) {
            out.erase(bhttp::field::content_length);
        } else {
            out.content_length(res.held_body ? res.held_body->bytes.size() : res.body.size());
        }
        // A protocol switch names its own Connection header.
        if (res.status != 101) out.keep_alive(keep_alive);
        auto [ec, n] = co_await bhttp::async_write(c.stream, out, use_tuple);
        (void)n;
        co_return ec;
    }
    if (res.held_body) {
        // Written from the holder's memory; `res` keeps the holder until the write is over.
        bhttp::response<bhttp::span_body<const char>> out;
        fill(out);
        out.body() = {res.held_body->bytes.data(), res.held_body->bytes.size()};
        out.prepare_payload();
        out.keep_alive(keep_alive);
        auto [ec, n] = co_await bhttp::async_write(c.stream, out, use_tuple);
        (void)n;
        co_return ec;
    }
    bhttp::response<bhttp::string_body> out;
    fill(out);
    out.body() = std::move(res.body);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    auto [ec, n] = co_await bhttp::async_write(c.stream, out, use_tuple);
    (void)n;
    co_return ec;
}

// The answer to a header that could not be read, if it deserves one: 414 or 431 past the size
// limit (414 while the request line is not complete), 400 for anything malformed, none when the
// client left or the read was cut.
std::optional<unsigned> refusal_status(boost::system::error_code ec, const boost::beast::flat_buffer& buf) {
    if (ec == bhttp::error::header_limit) {
        const std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
        return got.find('\n') == std::string_view::npos ? 414u : 431u;
    }
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
    return 400u;
}

// What the parser lets through but this server refuses: a version other than 1.0 or 1.1, and a
// repeated Content-Length (even with equal values, or as a list), which a proxy in front could
// read differently.
bool acceptable(const bhttp::request<bhttp::string_body>& msg) {
    if (msg.version() != 10 && msg.version() != 11) return false;
    const auto lengths = msg.count(bhttp::field::content_length);
    if (lengths > 1) return false;
    if (lengths == 1) {
        const auto v = msg[bhttp::field::content_length];
        if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    return true;
}

std::string_view refusal_text(unsigned status) {
    switch (status) {
        case 414: return "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        case 431: return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        default: return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
}

// Answers a request that will not be handled, then closes. What the client still sends is read
// and dropped for a moment first: closing with it unread would reset the connection, and the
// client could lose the answer.
asio::awaitable<void> refuse(std::shared_ptr<Conn> c, unsigned status) {
    constexpr auto kLinger = std::chrono::seconds(2);
    constexpr std::size_t kLingerBytes = 64 * 1024;
    arm(c, Clock::now() + kLinger);
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(refusal_text(status)), use_tuple);
    (void)n;
    if (!ec) {
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        char sink[4096];
        for (std::size_t dropped = 0; dropped < kLingerBytes && !c->expired;) {
            auto [rec, got] = co_await c->stream.async_read_some(asio::buffer(sink), use_tuple);
            if (rec) break;
            dropped += got;
        }
    }
    disarm(*c);
}

// The action lives in this frame for as long as it runs (a lambda coroutine keeps its captures in
// the closure, not in its frame).
asio::awaitable<void> run_upgraded(UpgradeAction action, Upgraded up) {
    auto op = action(std::move(up));
    co_await std::move(op);
}

asio::awaitable<void> connection(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> c, std::optional<SocketAddress> peer) {
    std::optional<SocketAddress> local;
    {
        boost::system::error_code ec;
        auto ep = c->socket.local_endpoint(ec);
        if (!ec) local = SocketAddress{ep.address().to_string(), ep.port()};
    }
    auto values = std::make_shared<ConnectionValues>();
    struct Leave {
        std::shared_ptr<ServerState>& st;
        std::shared_ptr<Conn>& c;
        ~Leave() {
            boost::system::error_code ignored;
            if (c->timer) disarm(*c);
            c->socket.close(ignored);
            st->leave(c);
        }
    } leave{st, c};
    {
        auto ex = co_await asio::this_coro::executor;
        c->timer.emplace(ex);
        std::lock_guard lk(st->mu);
        c->ex = ex;
    }
    const ServerLimits& limits = st->limits;
    boost::beast::flat_buffer buf;
    auto since = Clock::now();
    if (c->tls) {
        // The handshake counts against the first request's header deadline.
        arm(c, since + limits.header_timeout);
        auto [ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
        disarm(*c);
        if (ec || c->expired) co_return;
    }
    for (;;) {
        if (st->stopping || c->evicted) break;
        Parser parser;
        // Content-Length is checked against the route's cap when a handler reads the body.
        parser.body_limit(boost::none);
        parser.header_limit(limits.max_header_bytes);
        arm_header(c, buf, limits, since);
        c->waiting = true;
        auto [ec, n] = co_await bhttp::async_read_header(c->stream, buf, parser, use_tuple);
        (void)n;
        c->waiting = false;
        c->header = nullptr;
        disarm(*c);
        if (ec || c->expired) {
            if (!c->expired) {
                if (auto status = refusal_status(ec, buf)) co_await refuse(c, *status);
            }
            break;
        }
        if (!acceptable(parser.get())) {
            co_await refuse(c, 400);
            break;
        }

        const auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
        req.peer = peer;
        req.local = local;
        req.connection = values;
        auto body = std::make_shared<ConnBody>(c, buf, parser, limits);
        req.body_source = body;
        // A protocol layer takes the bare socket: no switch under TLS.
        req.can_upgrade = msg.version() == 11 && parser.is_done() && !c->tls;
        const unsigned version = msg.version();
        bool keep_alive = msg.keep_alive();
        const bool head = msg.method() == bhttp::verb::head;

        Response res;
        try {
            auto op = st->handler(req);
            res = co_await std::move(op);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            TDM_ERROR("request handler failed", {"error", e.what()});
            res = empty_response(500);
        } catch (const std::exception& e) {
            TDM_ERROR("request handler failed", {"error", e.what()});
            res = empty_response(500);
        }
        body->end();
        // A body that missed its deadline gets no answer.
        if (c->expired) break;
        // An unread body would be taken for the next request.
        if (!parser.is_done()) keep_alive = false;
        if (st->stopping || c->evicted) keep_alive = false;
        const auto written = co_await write_response(*c, res, version, head, keep_alive);
        // Read after the write: an answer refused for its header values switches nothing.
        const bool upgrade = res.status == 101 && res.on_upgrade && req.can_upgrade;
        if (upgrade) {
            // The connection leaves the server; a failed write means no switch happened.
            if (!written) {
                auto handed = std::make_shared<Upgraded::Impl>(std::move(c->socket));
                st->upgraded->fetch_add(1);
                handed->slot = std::shared_ptr<void>(nullptr, [n = st->upgraded](void*) { n->fetch_sub(1); });
                const auto rest = buf.data();
                handed->leftover.assign(static_cast<const char*>(rest.data()), rest.size());
                // Named, not temporaries in a co_await expression: g++ 12 destroys those twice.
                auto ex = co_await asio::this_coro::executor;
                Upgraded up{std::move(handed)};
                auto run = run_upgraded(std::move(res.on_upgrade), std::move(up));
                (void)async::spawn(ex, std::move(run));
            }
            break;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_send, ignored);
            break;
        }
        since = Clock::now();
    }
}

// Answers a connection over the cap with no connection to close in its place (under TLS it is
// only closed: an answer would need a handshake first).
void refuse_busy(tcp::socket& s, bool tls) {
    static constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    boost::system::error_code ignored;
    // The answer fits an empty send buffer; the accept loop never waits on one client.
    s.non_blocking(true, ignored);
    if (!tls) s.write_some(asio::buffer(kBusy), ignored);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

// Takes `c` in, making room at the cap by closing the oldest connection still waiting for a
// request; false when every open connection is busy.
bool admit(ServerState& st, const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> victim;
    {
        std::lock_guard lk(st.mu);
        if (st.conns.size() + st.upgraded->load() >= st.limits.max_connections) {
            for (const auto& o : st.conns) {
                if (o->waiting && !o->evicted && o->ex) {
                    victim = o;
                    break;
                }
            }
            if (!victim) return false;
            victim->evicted = true;
        }
        st.conns.push_back(c);
    }
    if (victim) {
        asio::post(*victim->ex, [victim] {
            if (victim->waiting) cut(*victim);
        });
    }
    return true;
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> st, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            TDM_WARN("failed to accept a connection", {"error", ec.message()});
            // Out of descriptors and the like: back off briefly instead of spinning.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            (void)co_await t.async_wait(use_tuple);
            continue;
        }
        // Answers and pushed WebSocket frames are small and often written while an earlier one is
        // still unacknowledged; with Nagle on they would wait for the client's delayed ACK.
        boost::system::error_code nec;
        sock.set_option(tcp::no_delay(true), nec);
        std::optional<SocketAddress> peer;
        boost::system::error_code pec;
        auto ep = sock.remote_endpoint(pec);
        if (!pec) peer = SocketAddress{ep.address().to_string(), ep.port()};
        auto c = std::make_shared<Conn>(std::move(sock));
        if (st->tls) c->tls.emplace(c->socket, *st->tls);
        if (!admit(*st, c)) {
            refuse_busy(c->socket, st->tls != nullptr);
            continue;
        }
        (void)async::spawn(co_await asio::this_coro::executor, connection(st, std::move(c), std::move(peer)));
    }
}

}  // namespace

struct Listener::Impl {
    std::shared_ptr<tcp::acceptor> acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

asio::awaitable<std::expected<Listener, std::string>> Listener::bind(std::string address, std::uint16_t port) {
    using Out = std::expected<Listener, std::string>;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) co_return Out(std::unexpected("invalid listen address: " + ec.message()));
    auto acc = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
    const tcp::endpoint ep(addr, port);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Out(std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    auto impl = std::make_unique<Impl>();
    impl->acceptor = std::move(acc);
    co_return Listener(std::move(impl));
}

std::uint16_t Listener::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor->local_endpoint(ec);
    return ec ? 0 : ep.port();
}

asio::awaitable<std::expected<void, std::string>> serve(Listener listener, Handler handler, async::CancellationToken stop,
                                                        ServerLimits limits, std::shared_ptr<asio::ssl::context> tls) {
    auto st = std::make_shared<ServerState>();
    st->handler = std::move(handler);
    st->tls = std::move(tls);
    st->limits = limits;
    auto acceptor = listener.impl()->acceptor;
    auto ex = co_await asio::this_coro::executor;
    auto accepting = async::spawn(ex, accept_loop(st, acceptor));

    co_await stop.cancelled();

    accepting.abort();
    (void)co_await accepting.join();
    {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
    std::vector<std::shared_ptr<Conn>> idle_candidates;
    {
        std::lock_guard lk(st->mu);
        st->stopping = true;
        if (st->conns.empty()) st->drained.cancel();
        for (const auto& c : st->conns)
            if (c->ex) idle_candidates.push_back(c);
    }
    // Connections check `stopping` before they wait for another request; one already waiting is
    // closed on its own strand.
    for (auto& c : idle_candidates) {
        asio::post(*c->ex, [c] {
            if (!c->waiting) return;
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
        });
    }
    co_await st->drained.cancelled();
    co_return std::expected<void, std::string>{};
}

}  // namespace tdlib::http
