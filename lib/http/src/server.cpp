#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::optional<async::Executor> ex;  // the connection task's strand, once it runs
    bool idle = false;                  // waiting for the next request; touched on the strand only
};

struct ServerState {
    Handler handler;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::list<std::shared_ptr<Conn>> conns;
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
    ConnBody(std::shared_ptr<Conn> c, boost::beast::flat_buffer& buf, Parser& p) : conn_(std::move(c)), buf_(&buf), parser_(&p) {}

    asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) override {
        using Out = std::expected<std::string, BodyError>;
        if (!parser_) co_return Out(std::unexpected(BodyError{BodyError::Kind::Unreadable, "the request is over"}));
        if (read_) co_return Out(std::unexpected(BodyError{BodyError::Kind::Unreadable, "the body was already read"}));
        read_ = true;
        if (parser_->is_done()) co_return std::move(parser_->get().body());
        if (auto len = parser_->content_length(); len && *len > limit)
            co_return Out(std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"}));
        parser_->body_limit(static_cast<std::uint64_t>(limit));
        auto [ec, n] = co_await bhttp::async_read(conn_->socket, *buf_, *parser_, use_tuple);
        (void)n;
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
        auto [ec, n] = co_await bhttp::async_write(c.socket, out, use_tuple);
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
        auto [ec, n] = co_await bhttp::async_write(c.socket, out, use_tuple);
        (void)n;
        co_return ec;
    }
    bhttp::response<bhttp::string_body> out;
    fill(out);
    out.body() = std::move(res.body);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    auto [ec, n] = co_await bhttp::async_write(c.socket, out, use_tuple);
    (void)n;
    co_return ec;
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
            c->socket.close(ignored);
            st->leave(c);
        }
    } leave{st, c};
    {
        auto ex = co_await asio::this_coro::executor;
        std::lock_guard lk(st->mu);
        c->ex = ex;
    }
    boost::beast::flat_buffer buf;
    for (;;) {
        if (st->stopping) break;
        Parser parser;
        // Content-Length is checked against the route's cap when a handler reads the body.
        parser.body_limit(boost::none);
        c->idle = true;
        auto [ec, n] = co_await bhttp::async_read_header(c->socket, buf, parser, use_tuple);
        (void)n;
        c->idle = false;
        if (ec) break;

        const auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
        req.peer = peer;
        req.local = local;
        req.connection = values;
        auto body = std::make_shared<ConnBody>(c, buf, parser);
        req.body_source = body;
        req.can_upgrade = msg.version() == 11 && parser.is_done();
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
        // An unread body would be taken for the next request.
        if (!parser.is_done()) keep_alive = false;
        if (st->stopping) keep_alive = false;
        const auto written = co_await write_response(*c, res, version, head, keep_alive);
        // Read after the write: an answer refused for its header values switches nothing.
        const bool upgrade = res.status == 101 && res.on_upgrade && req.can_upgrade;
        if (upgrade) {
            // The connection leaves the server; a failed write means no switch happened.
            if (!written) {
                auto handed = std::make_shared<Upgraded::Impl>(std::move(c->socket));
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
    }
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
        {
            std::lock_guard lk(st->mu);
            st->conns.push_back(c);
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

asio::awaitable<std::expected<void, std::string>> serve(Listener listener, Handler handler, async::CancellationToken stop) {
    auto st = std::make_shared<ServerState>();
    st->handler = std::move(handler);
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
            if (!c->idle) return;
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
        });
    }
    co_await st->drained.cancelled();
    co_return std::expected<void, std::string>{};
}

}  // namespace tdlib::http
