#include <limits>
#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tdlib/async/release_memory.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/net/admission.hpp"
#include "upgraded.hpp"

namespace tdlib::http {
namespace {

TD_LOG_MODULE("tdlib::http::server");

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct Conn;
struct ServerState;

// What a connection is doing; read on stop to close those that wait for a request.
enum class Phase : std::uint8_t { Handshake, Waiting, Busy, Writing, Switched };

// One connection's place, given back when the last holder lets go (the protocol layer holds it
// after a switch). An overflow place is counted here, outside the admission.
struct Slot {
    tdlib::net::Place place;
    std::shared_ptr<std::atomic<std::size_t>> overflow;  // set for an overflow place
    ~Slot() {
        if (overflow) --*overflow;
    }
};

// The connection's socket as seen by the HTTP and TLS layers: every byte that moves is noted, so
// that a stall deadline follows the connection's progress.
class Wire {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;
    explicit Wire(Conn& c) : c_(&c) {}
    executor_type get_executor() { return lowest_layer().get_executor(); }
    lowest_layer_type& lowest_layer();

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token);
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token);

private:
    Conn* c_;
};

// The connection's byte stream: its TLS layer when the server has one, else the wire itself.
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

// What the armed deadline waits for; a field left at its default does not apply.
struct Watch {
    Clock::time_point until = Clock::time_point::max();             // the whole wait
    Clock::time_point first_byte_until = Clock::time_point::max();  // its first byte read
    Clock::duration stall{};                                        // a write's bytes moving
    Clock::duration read_stall{};                                   // a read's bytes arriving
};

struct Conn {
    Conn(tcp::socket s, std::shared_ptr<Slot> p) : socket(std::move(s)), place(std::move(p)) {}
    tcp::socket socket;
    Wire wire{*this};
    // Over the wire, when the server speaks TLS; made once the handshake's first byte arrives.
    std::optional<asio::ssl::stream<Wire&>> tls;
    ConnStream stream{*this};
    std::optional<async::Executor> ex;  // the connection task's strand, once it runs
    // Set once, before the task starts; shared with the protocol layer after a switch.
    const std::shared_ptr<Slot> place;
    // Admitted past the cap: one request, no switch.
    bool overflow = false;
    // Where it comes from, for a place taken again once its proof ends.
    std::optional<asio::ip::address> from;
    // Once switched to another protocol: how its layer ends it.
    std::shared_ptr<SwitchedEnd> switched_end;
    std::weak_ptr<ServerState> server;

    std::atomic<Phase> phase{Phase::Handshake};
    // A request passed the server's proof, or the connection switched protocols: never picked to
    // make room.
    std::atomic<bool> proven{false};
    // Its place was taken to make room: it is cut and does nothing more. Set under the server's lock.
    std::atomic<bool> evicted{false};
    // When its proof ends; on the strand only.
    Clock::time_point proof_until = Clock::time_point::max();
    // A stranger's current request must be complete by then, its body included.
    Clock::time_point request_until = Clock::time_point::max();

    // Deadlines and progress; on the strand only.
    std::optional<asio::steady_timer> timer;
    std::uint64_t armed = 0;                           // tells the current expiry from a stale one
    Clock::time_point timer_at = Clock::time_point::max();  // when the current expiry comes
    Watch watch;
    const boost::beast::flat_buffer* header = nullptr;  // bytes of the header so far, while one is awaited
    // What the parser may still be handed of the current header or stranger's body, counted where
    // the bytes are read, whatever element of the grammar they belong to; none: no budget. Spent,
    // a read fails with `over_budget`.
    std::optional<std::size_t> read_left;
    error_code over_budget;
    std::uint64_t bytes_read = 0;
    std::uint64_t read_mark = 0;  // bytes_read when the watch was armed
    Clock::time_point wrote_at{};
    Clock::time_point read_at{};
    bool expired = false;

    void enter(Phase p) { phase = p; }
};

// Calls `h` after noting the bytes moved, on the executor `h` runs on (the connection's strand).
template <class Handler>
auto noting(Conn* c, bool write, Handler h) {
    auto ex = asio::get_associated_executor(h, c->socket.get_executor());
    return asio::bind_executor(std::move(ex), [c, write, h = std::move(h)](error_code ec, std::size_t n) mutable {
        if (n > 0) {
            const auto now = Clock::now();
            if (write) {
                c->wrote_at = now;
            } else {
                c->bytes_read += n;
                c->read_at = now;
            }
        }
        std::move(h)(ec, n);
    });
}

Wire::lowest_layer_type& Wire::lowest_layer() { return c_->socket.lowest_layer(); }

template <class Buffers, class Token>
auto Wire::async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Conn* c, const Buffers& b) { c->socket.async_read_some(b, noting(c, false, std::move(handler))); }, token, c_,
        b);
}

template <class Buffers, class Token>
auto Wire::async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Conn* c, const Buffers& b) { c->socket.async_write_some(b, noting(c, true, std::move(handler))); }, token, c_,
        b);
}

ConnStream::executor_type ConnStream::get_executor() { return c_->socket.get_executor(); }

template <class Buffers, class Token>
auto ConnStream::async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Conn* c, const Buffers& b) {
            auto from = [c](const auto& bufs, auto h) {
                if (c->tls) c->tls->async_read_some(bufs, std::move(h));
                else c->wire.async_read_some(bufs, std::move(h));
            };
            if (!c->read_left) return from(b, std::move(handler));
            auto ex = asio::get_associated_executor(handler, c->socket.get_executor());
            if (*c->read_left == 0) {
                asio::post(ex, [h = std::move(handler), ec = c->over_budget]() mutable { std::move(h)(ec, 0); });
                return;
            }
            auto counted = asio::bind_executor(ex, [c, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                if (c->read_left) *c->read_left -= std::min(n, *c->read_left);
                std::move(h)(ec, n);
            });
            from(boost::beast::buffers_prefix(*c->read_left, b), std::move(counted));
        },
        token, c_, b);
}

// Hands the parser at most `n` more bytes of what it reads now; past them its read fails with `over`.
void budget_reads(Conn& c, std::size_t n, error_code over) {
    c.read_left = n;
    c.over_budget = over;
}
void unbudget_reads(Conn& c) { c.read_left.reset(); }

template <class Buffers, class Token>
auto ConnStream::async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Conn* c, const Buffers& b) {
            if (c->tls) c->tls->async_write_some(b, std::move(handler));
            else c->wire.async_write_some(b, std::move(handler));
        },
        token, c_, b);
}

// Ends the connection's reading and writing at once: whatever is pending or started next fails.
// A switched connection is ended by its protocol layer, which holds the socket.
void cut(Conn& c) {
    c.expired = true;
    if (c.switched_end) c.switched_end->end();
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.cancel(ignored);
}

// The timer is left running across phases: a phase only moves it earlier, and an expiry that
// finds nothing late waits again for the current watch. Arming a connection costs no timer
// operation per request.
void disarm(Conn& c) { c.watch = Watch{}; }

void check(const std::shared_ptr<Conn>& c);
void lapse(const std::shared_ptr<Conn>& c);

void wake_at(const std::shared_ptr<Conn>& c, Clock::time_point at) {
    const auto mark = ++c->armed;
    c->timer_at = at;
    c->timer->expires_at(at);
    c->timer->async_wait([w = std::weak_ptr<Conn>(c), mark](error_code ec) {
        auto c = w.lock();
        if (ec || !c || c->armed != mark) return;
        c->timer_at = Clock::time_point::max();
        check(c);
    });
}

// Cuts the connection when what the watch waits for is late, else waits for the next moment it
// could be.
void check(const std::shared_ptr<Conn>& c) {
    const auto now = Clock::now();
    const auto& w = c->watch;
    auto next = w.until;
    bool late = now >= w.until;
    const bool got_first = c->bytes_read != c->read_mark || (c->header && c->header->size() > 0);
    if (!got_first && w.first_byte_until != Clock::time_point::max()) {
        late = late || now >= w.first_byte_until;
        next = std::min(next, w.first_byte_until);
    }
    if (w.stall > Clock::duration::zero()) {
        const auto by = c->wrote_at + w.stall;
        late = late || now >= by;
        next = std::min(next, by);
    }
    if (w.read_stall > Clock::duration::zero()) {
        const auto by = c->read_at + w.read_stall;
        late = late || now >= by;
        next = std::min(next, by);
    }
    if (c->proven && c->proof_until != Clock::time_point::max()) {
        if (now >= c->proof_until) lapse(c);
        else next = std::min(next, c->proof_until);
    }
    if (c->expired) return;
    if (late) cut(*c);
    else if (next != Clock::time_point::max()) wake_at(c, next);
}

// Watches `w` until disarmed or re-armed.
void arm(const std::shared_ptr<Conn>& c, Watch w) {
    c->watch = w;
    c->read_mark = c->bytes_read;
    const auto now = Clock::now();
    c->wrote_at = now;
    c->read_at = now;
    auto first = std::min(w.until, w.first_byte_until);
    if (w.stall > Clock::duration::zero()) first = std::min(first, now + w.stall);
    if (w.read_stall > Clock::duration::zero()) first = std::min(first, now + w.read_stall);
    if (first < c->timer_at) wake_at(c, first);
}

// The header deadline from `start` (accept, or the end of the previous answer), with the shorter
// wait for its first byte. A stranger's body is due by the same moment.
void arm_header(const std::shared_ptr<Conn>& c, const boost::beast::flat_buffer& buf, const ServerLimits& l, Clock::time_point start) {
    c->header = &buf;
    c->request_until = start + l.header_timeout;
    arm(c, Watch{.until = c->request_until, .first_byte_until = start + l.idle_timeout});
}

struct ServerState {
    Handler handler;
    std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
    ServerLimits limits;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::list<std::shared_ptr<Conn>> conns;
    std::shared_ptr<tdlib::net::Admission> admission;
    std::shared_ptr<std::atomic<std::size_t>> overflow_held = std::make_shared<std::atomic<std::size_t>>(0);
    async::CancellationToken drained;

    void leave(const std::shared_ptr<Conn>& c) {
        std::lock_guard lk(mu);
        conns.remove(c);
        if (stopping && conns.empty()) drained.cancel();
    }
};

using Parser = bhttp::request_parser<bhttp::string_body>;

bool is_proven(const Conn& c) { return c.proven.load(); }

// Marks the connection proven, unless its place was already taken to make room: from then on no
// newcomer takes it.
bool prove(Conn& c) {
    auto& place = c.place->place;
    if (c.evicted || (place && !place.held())) return false;
    place.prove();
    if (place && !place.held()) return false;
    c.proven = true;
    return true;
}

// The same for a request's proof, which holds until `until`.
bool prove(const std::shared_ptr<Conn>& c, Clock::time_point until) {
    if (!prove(*c)) return false;
    c->proof_until = until;
    if (until < c->timer_at) wake_at(c, until);
    return true;
}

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
        // A stranger sends a small body, all of it by its request's deadline; a proven client's
        // long upload only has to keep moving.
        const bool proven = is_proven(*conn_);
        if (!proven) limit = std::min(limit, limits_->stranger_body_limit);
        if (parser_->is_done()) {
            if (parser_->get().body().size() > limit)
                co_return Out(std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"}));
            co_return std::move(parser_->get().body());
        }
        if (auto len = parser_->content_length(); len && *len > limit)
            co_return Out(std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"}));
        parser_->body_limit(static_cast<std::uint64_t>(limit));
        if (proven) {
            arm(conn_, Watch{.read_stall = limits_->body_timeout});
        } else {
            // Its chunk lines, extensions and trailer count against the cap as its data does.
            arm(conn_, Watch{.until = conn_->request_until});
            const auto cap = limits_->stranger_body_limit;
            budget_reads(*conn_, cap - std::min(buf_->size(), cap), bhttp::error::body_limit);
        }
        auto [ec, n] = co_await bhttp::async_read(conn_->stream, *buf_, *parser_, use_tuple);
        (void)n;
        unbudget_reads(*conn_);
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

template <class Message>
asio::awaitable<error_code> write_watched(const std::shared_ptr<Conn>& c, Message& out, const ServerLimits& l) {
    c->enter(Phase::Writing);
    arm(c, Watch{.stall = l.write_stall_timeout});
    auto [ec, n] = co_await bhttp::async_write(c->stream, out, use_tuple);
    (void)n;
    disarm(*c);
    c->enter(Phase::Busy);
    co_return ec;
}

// Writes the answer; one whose bytes stop moving for `write_stall_timeout` cuts the connection.
asio::awaitable<error_code> write_response(const std::shared_ptr<Conn>& c, Response& res, unsigned version, bool head, bool keep_alive,
                                           const ServerLimits& l) {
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
        co_return co_await write_watched(c, out, l);
    }
    if (res.held_body) {
        // Written from the holder's memory; `res` keeps the holder until the write is over.
        bhttp::response<bhttp::span_body<const char>> out;
        fill(out);
        out.body() = {res.held_body->bytes.data(), res.held_body->bytes.size()};
        out.prepare_payload();
        out.keep_alive(keep_alive);
        co_return co_await write_watched(c, out, l);
    }
    bhttp::response<bhttp::string_body> out;
    fill(out);
    out.body() = std::move(res.body);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    co_return co_await write_watched(c, out, l);
}

// The answer to a header that could not be read, if it deserves one: 414 or 431 past the size
// limit (414 while the request line is not complete), 400 for anything malformed, none when the
// client left or the read was cut.
std::optional<unsigned> refusal_status(boost::system::error_code ec, const Parser& parser) {
    // The method is set once the whole request line is read.
    if (ec == bhttp::error::header_limit) return parser.get().method_string().empty() ? 414u : 431u;
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
    return 400u;
}

// What the parser lets through but this server refuses: a version other than 1.0 or 1.1, a
// repeated Content-Length (even with equal values, or as a list), which a proxy in front could
// read differently, and a body coding other than chunked.
// A Transfer-Encoding is read only when it is one field ending in "chunked": a body in any
// other coding has no length this server can find.
bool acceptable(const bhttp::request<bhttp::string_body>& msg, bool chunked) {
    if (msg.version() != 10 && msg.version() != 11) return false;
    const auto codings = msg.count(bhttp::field::transfer_encoding);
    if (codings > 1 || (codings == 1 && !chunked)) return false;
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
    c->enter(Phase::Writing);
    arm(c, Watch{.until = Clock::now() + kLinger});
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(refusal_text(status)), use_tuple);
    (void)n;
    if (!ec) {
        error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        c->enter(Phase::Waiting);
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

// Whether the connection may switch protocols: decided under the server's lock, so that a
// connection picked to make room never switches, and one that switched is never picked.
bool commit_switch(Conn& c) {
    if (!prove(c)) return false;
    c.phase = Phase::Switched;
    return true;
}

asio::awaitable<void> connection(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> c, std::optional<SocketAddress> peer) {
    std::optional<SocketAddress> local;
    {
        error_code ec;
        auto ep = c->socket.local_endpoint(ec);
        if (!ec) local = SocketAddress{ep.address().to_string(), ep.port()};
    }
    auto values = std::make_shared<ConnectionValues>();
    struct Leave {
        std::shared_ptr<ServerState>& st;
        std::shared_ptr<Conn>& c;
        ~Leave() {
            error_code ignored;
            // A switched connection's proof is still watched: it may end while the switch lasts.
            if (c->timer && !c->switched_end) c->timer->cancel();
            c->socket.close(ignored);
            st->leave(c);
            async::release_freed_memory_soon();
        }
    } leave{st, c};
    {
        auto ex = co_await asio::this_coro::executor;
        c->timer.emplace(ex);
        std::lock_guard lk(st->mu);
        c->ex = ex;
        // Its place was taken before it could start.
        if (c->evicted) co_return;
    }
    const ServerLimits& limits = st->limits;
    // Whatever the parser has not taken yet: a line of the header, a chunk line with its
    // extensions, or a trailer must fit.
    boost::beast::flat_buffer buf(limits.max_header_bytes);
    auto since = Clock::now();
    if (st->tls) {
        // The handshake counts against the first request's header deadline, and its first byte
        // must come soon. Its TLS state (some 70 KiB of buffers) is made once that byte is there:
        // a silent connection holds none.
        arm(c, Watch{.until = since + limits.header_timeout, .first_byte_until = since + limits.handshake_first_byte_timeout});
        auto [wec] = co_await c->socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (wec || c->expired || c->evicted) co_return;
        c->tls.emplace(c->wire, *st->tls);
        auto [ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
        disarm(*c);
        if (ec || c->expired || c->evicted) co_return;
    }
    for (;;) {
        if (st->stopping || c->evicted) break;
        Parser parser;
        // Content-Length is checked against the route's cap when a handler reads the body.
        parser.body_limit(boost::none);
        parser.header_limit(limits.max_header_bytes);
        arm_header(c, buf, limits, since);
        // The parser bounds only the bytes it has not taken yet; fields it took count here.
        budget_reads(*c, limits.max_header_bytes - std::min<std::size_t>(buf.size(), limits.max_header_bytes),
                     bhttp::error::header_limit);
        c->enter(Phase::Waiting);
        auto [ec, n] = co_await bhttp::async_read_header(c->stream, buf, parser, use_tuple);
        (void)n;
        unbudget_reads(*c);
        c->enter(Phase::Busy);
        c->header = nullptr;
        disarm(*c);
        // Picked to make room while the header came in: it does nothing more.
        if (c->evicted) break;
        if (ec || c->expired) {
            if (!c->expired) {
                if (auto status = refusal_status(ec, parser)) co_await refuse(c, *status);
            }
            break;
        }
        if (!acceptable(parser.get(), parser.chunked())) {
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
        if (!is_proven(*c) && st->limits.proves) {
            if (auto until = st->limits.proves(req); until && !prove(c, *until)) break;
        }
        auto body = std::make_shared<ConnBody>(c, buf, parser, limits);
        req.body_source = body;
        // A protocol layer takes the bare socket: no switch under TLS, nor in an overflow place.
        req.can_upgrade = msg.version() == 11 && parser.is_done() && !c->tls && !c->overflow;
        const unsigned version = msg.version();
        bool keep_alive = msg.keep_alive() && !c->overflow;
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
        // A body that missed its deadline gets no answer, nor does a connection picked to make room.
        if (c->expired || c->evicted) break;
        // An unread body would be taken for the next request.
        if (!parser.is_done()) keep_alive = false;
        if (st->stopping) keep_alive = false;
        const auto written = co_await write_response(c, res, version, head, keep_alive, limits);
        if (written || c->expired) break;
        // Read after the write: an answer refused for its header values switches nothing.
        const bool upgrade = res.status == 101 && res.on_upgrade && req.can_upgrade;
        if (upgrade) {
            // The connection leaves the server, keeping its place in the counts.
            if (commit_switch(*c)) {
                auto handed = std::make_shared<Upgraded::Impl>(std::move(c->socket));
                // The protocol layer keeps the connection's state, its place and the watch on its
                // proof, for as long as the connection is open.
                c->switched_end = handed->on_end;
                handed->slot = c;
                const auto rest = buf.data();
                handed->leftover.assign(static_cast<const char*>(rest.data()), rest.size());
                // Named: no temporaries in a co_await (HACKING.md).
                auto ex = co_await asio::this_coro::executor;
                Upgraded up{std::move(handed)};
                auto run = run_upgraded(std::move(res.on_upgrade), std::move(up));
                (void)async::spawn(ex, std::move(run));
            }
            break;
        }
        if (!keep_alive || c->evicted) {
            error_code ignored;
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
    error_code ignored;
    // The answer fits an empty send buffer; the accept loop never waits on one client.
    s.non_blocking(true, ignored);
    if (!tls) s.write_some(asio::buffer(kBusy), ignored);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

// A stranger's place for the connection `target` names, from `from`: taking it over closes the
// connection.
std::expected<tdlib::net::Place, tdlib::net::Refusal> take_place(const std::shared_ptr<ServerState>& st,
                                                                 std::shared_ptr<std::weak_ptr<Conn>> target,
                                                                 const std::optional<asio::ip::address>& from) {
    auto on_evict = [w = std::weak_ptr<ServerState>(st), target] {
        auto state = w.lock();
        if (!state) return;
        std::lock_guard lk(state->mu);
        auto victim = target->lock();
        if (!victim) return;
        victim->evicted = true;
        if (victim->ex) asio::post(*victim->ex, [victim] { cut(*victim); });
    };
    return from ? st->admission->admit(*from, on_evict) : st->admission->admit_unsourced(on_evict);
}

// A proof that ended: the connection is a stranger again, in a fresh place that a newcomer at the
// cap can take; with none to be had it is closed. So is a connection switched to another protocol
// under that proof, through its layer.
void lapse(const std::shared_ptr<Conn>& c) {
    c->proof_until = Clock::time_point::max();
    c->proven = false;
    if (c->overflow) return;  // one request, then closed anyway
    auto st = c->server.lock();
    if (!st) return;
    // Given back first: at the cap the connection takes its own place again, not another's.
    c->place->place.release();
    auto placed = take_place(st, std::make_shared<std::weak_ptr<Conn>>(c), c->from);
    if (!placed) return cut(*c);
    c->place->place = std::move(*placed);
}

// Takes in a connection from `from`; null when it is refused. The admission gives it a place or
// takes one from the stranger that has held one longest; with every place proven, a stranger gets
// an overflow place while one is free.
std::shared_ptr<Conn> admit(const std::shared_ptr<ServerState>& st, tcp::socket& sock, const std::optional<asio::ip::address>& from) {
    // The connection is made after its place: the place's close reaches it through this.
    auto target = std::make_shared<std::weak_ptr<Conn>>();
    auto placed = take_place(st, target, from);
    auto slot = std::make_shared<Slot>();
    if (placed) {
        slot->place = std::move(*placed);
    } else {
        if (placed.error() != tdlib::net::Refusal::full) return nullptr;
        auto& held = *st->overflow_held;
        for (auto n = held.load();;) {
            if (n >= st->limits.overflow_connections) return nullptr;
            if (held.compare_exchange_weak(n, n + 1)) break;
        }
        slot->overflow = st->overflow_held;
    }
    auto c = std::make_shared<Conn>(std::move(sock), std::move(slot));
    c->overflow = !placed;
    c->from = from;
    c->server = st;
    *target = c;
    std::lock_guard lk(st->mu);
    st->conns.push_back(c);
    return c;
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
        error_code nec;
        sock.set_option(tcp::no_delay(true), nec);
        if (st->limits.send_buffer_bytes > 0)
            sock.set_option(asio::socket_base::send_buffer_size(static_cast<int>(st->limits.send_buffer_bytes)), nec);
        std::optional<SocketAddress> peer;
        std::optional<asio::ip::address> from;
        error_code pec;
        auto ep = sock.remote_endpoint(pec);
        if (!pec) {
            peer = SocketAddress{ep.address().to_string(), ep.port()};
            from = ep.address();
        }
        auto c = admit(st, sock, from);
        if (!c) {
            refuse_busy(sock, st->tls != nullptr);
            continue;
        }
        (void)async::spawn(co_await asio::this_coro::executor, connection(st, std::move(c), std::move(peer)));
    }
}

// The admission's limits for a server's. A share or rate of 0 is none. The overflow is the
// server's own (one request each, strangers included), not the admission's; the whole-step deadline
// is the server's per request, armed by the connection itself.
tdlib::net::AdmissionLimits admission_limits(const ServerLimits& l) {
    // A share of 0 bounds nothing: a source holding every place is not refused, its newcomer takes
    // the place of its oldest stranger like any other's (a bound at the total would refuse it).
    using Limits = tdlib::net::AdmissionLimits;
    const auto share = [](std::size_t n) { return n == 0 ? Limits::no_share : n; };
    Limits a;
    a.capacity = l.max_connections;
    a.reserve = 0;
    a.per_source = share(l.max_connections_per_source);
    a.per_56 = share(l.max_connections_per_56);
    a.per_48 = share(l.max_connections_per_48);
    a.places_per_second = l.new_places_per_second > 0 ? l.new_places_per_second : Limits::no_rate;
    a.burst = l.new_places_per_second > 0 ? l.new_places_burst : Limits::no_rate;
    a.step_deadline = Limits::no_deadline;
    return a;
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
    st->admission = std::make_shared<tdlib::net::Admission>(
        admission_limits(limits), st->limits.on_link ? st->limits.on_link : tdlib::net::OnLinkTable::system());
    auto acceptor = listener.impl()->acceptor;
    auto ex = co_await asio::this_coro::executor;
    auto accepting = async::spawn(ex, accept_loop(st, acceptor));

    co_await stop.cancelled();

    accepting.abort();
    (void)co_await accepting.join();
    st->admission->close();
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
    // Connections check `stopping` before they wait for another request; one already waiting (or
    // still in its handshake) is closed on its own strand.
    for (auto& c : idle_candidates) {
        asio::post(*c->ex, [c] {
            const auto p = c->phase.load();
            if (p != Phase::Waiting && p != Phase::Handshake) return;
            error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
        });
    }
    co_await st->drained.cancelled();
    co_return std::expected<void, std::string>{};
}

}  // namespace tdlib::http
