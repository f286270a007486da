#include "tdlib/p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tdlib/async/task_set.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/p2p/address_book.hpp"
#include "tdlib/p2p/detail/mux.hpp"
#include "tdlib/p2p/relay.hpp"
#include "accept_each.hpp"
#include "discovery_service.hpp"
#include "tdlib/p2p/publish_filter.hpp"
#include "relay_wire.hpp"
#include "sign.hpp"
#include "tls.hpp"
#include "tls_channel.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace asio = boost::asio;
namespace aw = tdlib::async::detail;
using asio::awaitable;
using tcp = asio::ip::tcp;
using detail::TlsChannel;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

// One per connection, shared by the user's handles and streams; the last one closes it.
struct ConnShared {
    std::shared_ptr<MuxCore> core;
    EndpointId remote;
    std::string alpn;
    SocketAddr remote_addr;

    ~ConnShared() { core->close(0, {}); }
};

struct LiveConn {
    std::weak_ptr<MuxCore> core;
    EndpointId remote;
    SocketAddr addr;
    bool incoming = false;
};

struct EndpointState {
    async::Executor ex;
    EndpointConfig cfg;
    EndpointId id;
    AlpnSelector selector;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<tcp::acceptor> acceptor;
    BoundPort bound;
    bool bound_unspecified = false;
    bool bound_v6 = false;
    SocketAddr bound_addr;
    AddressBook book;

    mutable std::mutex mu;
    std::vector<std::string> alpns;
    std::vector<LiveConn> live;
    std::deque<Connection> incoming;
    aw::WaitList incoming_wl;
    bool closed = false;
    std::size_t handshakes = 0;
    std::map<asio::ip::address, std::size_t> handshakes_by_source;
    async::AbortHandle accept_task;
    // Per configured relay: whether this endpoint is registered there now.
    std::vector<bool> relay_registered;
    std::vector<async::AbortHandle> relay_tasks;
    async::AbortHandle discovery_task;
};

}  // namespace detail

namespace {

using detail::EndpointState;
using detail::MuxCore;

SocketAddr to_socket_addr(const tcp::endpoint& ep) {
    const auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return SocketAddr::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes(), ep.port());
    }
    if (a.is_v4()) return SocketAddr::v4(a.to_v4().to_bytes(), ep.port());
    return SocketAddr::v6(a.to_v6().to_bytes(), ep.port());
}

tcp::endpoint to_endpoint(const SocketAddr& s) {
    if (s.family == SocketAddr::Family::V4) {
        return {asio::ip::address_v4(std::array<unsigned char, 4>{s.ip[0], s.ip[1], s.ip[2], s.ip[3]}), s.port};
    }
    asio::ip::address_v6::bytes_type b;
    std::copy(s.ip.begin(), s.ip.end(), b.begin());
    return {asio::ip::address_v6(b), s.port};
}

void tune_socket(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    // Best effort: BBR where the kernel offers it.
    static constexpr char kBbr[] = "bbr";
    (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
}

// Addresses of this host's interfaces, for an endpoint bound to the unspecified address.
std::vector<SocketAddr> interface_addrs(bool want_v4, bool want_v6, std::uint16_t port) {
    std::vector<SocketAddr> out, loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        SocketAddr a;
        if (i->ifa_addr->sa_family == AF_INET && want_v4) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::array<std::uint8_t, 4> b;
            std::memcpy(b.data(), &sin->sin_addr, 4);
            a = SocketAddr::v4(b, port);
        } else if (i->ifa_addr->sa_family == AF_INET6 && want_v6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::array<std::uint8_t, 16> b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // link-local needs a scope
            a = SocketAddr::v6(b, port);
        } else {
            continue;
        }
        auto& into = a.is_loopback() ? loopback : out;
        if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
    }
    freeifaddrs(list);
    return out.empty() ? loopback : out;
}

std::vector<SocketAddr> listen_addrs(const EndpointState& st) {
    std::vector<SocketAddr> addrs;
    if (st.bound_unspecified) {
        addrs = interface_addrs(true, st.bound_v6, st.bound.port);
    } else {
        addrs.push_back(st.bound_addr);
    }
    return addrs;
}

// ---- handshake ----

struct Established {
    std::shared_ptr<TlsChannel> stream;
    EndpointId remote;
    std::string alpn;
    SocketAddr remote_addr;
    frame::Hello hello;
    bool relayed = false;  // remote_addr is the relay's
};

struct HandshakeError {
    enum class Kind { Pin, Alpn, TimedOut, Other };
    Kind kind;
    std::string text;
};

using HandshakeResult = std::expected<Established, HandshakeError>;

awaitable<HandshakeResult> tls_and_hello(std::shared_ptr<EndpointState> st, std::shared_ptr<TlsChannel> stream,
                                         bool client, std::optional<EndpointId> expected, std::string alpn) {
    detail::PeerCheck check;
    check.expected = expected;
    SSL* ssl = stream->native_handle();
    detail::attach_peer_check(ssl, &check);
    if (client && !detail::offer_alpn(ssl, alpn)) {
        detail::attach_peer_check(ssl, nullptr);
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "invalid protocol name"});
    }
    const auto ec = co_await stream->handshake(client);
    detail::attach_peer_check(ssl, nullptr);
    using F = detail::PeerCheck::Failure;
    if (check.failure == F::Mismatch) {
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Pin,
                                                 "dialled " + expected->to_hex() + ", peer proved " +
                                                     check.proved->to_hex()});
    }
    if (check.failure == F::NotEd25519)
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "peer certificate key is not Ed25519"});
    if (ec) {
        if (client && detail::is_alpn_refusal(ec))
            co_return std::unexpected(HandshakeError{HandshakeError::Kind::Alpn, alpn});
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "TLS handshake failed: " + ec.message()});
    }
    if (!check.proved)
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "peer presented no certificate"});
    Established e;
    e.alpn = detail::selected_alpn(ssl);
    if (client && e.alpn != alpn) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Alpn, alpn});
    e.remote = *check.proved;
    boost::system::error_code ignored;
    e.remote_addr = to_socket_addr(stream->socket().remote_endpoint(ignored));

    // Opening exchange: transport limits and the addresses each side listens on.
    frame::Hello mine;
    const auto& t = st->cfg.transport;
    mine.idle_timeout_ms = static_cast<std::uint64_t>(t.idle_timeout.count());
    mine.stream_window = t.stream_receive_window;
    mine.conn_window = t.receive_window;
    mine.max_bi = t.max_concurrent_bi_streams;
    mine.max_uni = t.max_concurrent_uni_streams;
    mine.listen_addrs = listen_addrs(*st);
    std::vector<std::uint8_t> out;
    frame::append_hello(out, mine);
    auto wec = stream->encrypt(out);
    if (!wec) wec = co_await stream->flush();
    if (wec) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "opening exchange: " + wec.message()});
    std::array<std::uint8_t, frame::kHeaderSize> head{};
    if (auto rec = co_await stream->read_exact(head))
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "opening exchange: " + rec.message()});
    const auto h = frame::decode_header(head);
    if (!h) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "opening exchange: " + h.error()});
    if (h->type != frame::Type::Hello)
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "opening exchange missing"});
    std::vector<std::uint8_t> payload(h->length);
    if (auto rec = co_await stream->read_exact(payload))
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "opening exchange: " + rec.message()});
    auto hello = frame::parse_hello(payload);
    if (!hello) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, hello.error()});
    e.hello = std::move(*hello);
    e.stream = std::move(stream);
    co_return e;
}

// Races `op` against `limit`.
awaitable<HandshakeResult> within(awaitable<HandshakeResult> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(HandshakeError{HandshakeError::Kind::TimedOut, "handshake timed out"});
}

awaitable<HandshakeResult> dial_one(std::shared_ptr<EndpointState> st, SocketAddr to, EndpointId id,
                                    std::string alpn) {
    tcp::socket sock(st->ex);
    auto [ec] = co_await sock.async_connect(to_endpoint(to), use_tuple);
    if (ec) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, ec.message()});
    tune_socket(sock);
    auto stream = std::make_shared<TlsChannel>(std::move(sock), st->tls->native_handle());
    co_return co_await tls_and_hello(st, std::move(stream), true, id, std::move(alpn));
}

// ---- relays ----

using detail::close_socket;

// A TCP link to the relay at `url`, trying each address its host resolves to.
awaitable<std::expected<tcp::socket, std::string>> relay_link(const async::Executor& ex, const std::string& url) {
    const auto at = parse_relay_url(url);
    if (!at) co_return std::unexpected("invalid relay URL");
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(at->host, std::to_string(at->port), use_tuple);
    if (rec) co_return std::unexpected("resolving the relay: " + rec.message());
    std::string failure = "relay has no address";
    for (const auto& entry : results) {
        tcp::socket sock(ex);
        auto [ec] = co_await sock.async_connect(entry.endpoint(), use_tuple);
        if (!ec) {
            tune_socket(sock);
            co_return std::move(sock);
        }
        failure = "relay: " + ec.message();
    }
    co_return std::unexpected(failure);
}

std::string error_text(const relay_wire::Frame& f) {
    if (f.type == relay_wire::Type::Error) return "relay refused: " + std::string(f.payload.begin(), f.payload.end());
    return "relay sent an unexpected frame";
}

awaitable<HandshakeResult> dial_relay(std::shared_ptr<EndpointState> st, std::string url, EndpointId id,
                                      std::string alpn) {
    auto sock = co_await relay_link(st->ex, url);
    if (!sock) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, sock.error()});
    if (!co_await relay_wire::write(*sock, relay_wire::Type::Dial, id.bytes))
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "relay link lost"});
    auto f = co_await relay_wire::read(*sock, st->cfg.transport.handshake_timeout);
    if (!f) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, f.error()});
    if (f->type != relay_wire::Type::Connected)
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, error_text(*f)});
    // From here the link is a pipe to the peer: the handshake pins the id end to end.
    auto stream = std::make_shared<TlsChannel>(std::move(*sock), st->tls->native_handle());
    auto r = co_await tls_and_hello(st, std::move(stream), true, id, std::move(alpn));
    if (r) r->relayed = true;
    co_return r;
}

// ---- connection I/O ----

struct ConnIo {
    std::shared_ptr<TlsChannel> stream;
    std::shared_ptr<MuxCore> core;
    TransportConfig cfg;
    detail::Clock::time_point last_rx = detail::Clock::now();
    detail::Clock::time_point last_tx = detail::Clock::now();
    std::optional<asio::steady_timer> timer;
    detail::Clock::time_point timer_due = detail::Clock::time_point::max();  // when io_timers wakes next
    // The peer's progress through what was sent: acknowledged bytes last seen, and since when
    // bytes have waited for it without any being acknowledged.
    std::uint64_t acked_seen = 0;
    std::optional<detail::Clock::time_point> stalled_since;
    bool done = false;

    // Runs on the connection's strand.
    void terminate() {
        if (done) return;
        done = true;
        stream->close();
        if (timer) timer->cancel();
        core->output_ready().notify_all();
        core->close_list().notify_all();
    }
};

std::chrono::milliseconds drain_check_interval(const TransportConfig& t) { return t.drain_timeout / 4; }

// Whether bytes wait for the peer: when to look again, a time already past once they have waited
// the drain timeout with none acknowledged; nothing while none wait.
std::optional<detail::Clock::time_point> drain_check(ConnIo& io, detail::Clock::time_point now) {
    const auto progress = detail::send_progress(io.stream->socket());
    if (!progress || progress->waiting == 0 || progress->acked != io.acked_seen) {
        if (progress) io.acked_seen = progress->acked;
        io.stalled_since.reset();
        if (!progress || progress->waiting == 0) return std::nullopt;
        return now + drain_check_interval(io.cfg);
    }
    if (!io.stalled_since) io.stalled_since = now;
    return std::min(*io.stalled_since + io.cfg.drain_timeout, now + drain_check_interval(io.cfg));
}

bool is_locally_closed(const std::optional<CloseReason>& r) {
    return r && r->kind == CloseReason::Kind::LocallyClosed;
}

awaitable<void> io_reader(std::shared_ptr<ConnIo> io) {
    auto& ch = *io->stream;
    std::array<std::uint8_t, frame::kHeaderSize> head{};
    detail::Chunk chunk;  // a data payload is read into this, then handed to the stream
    std::vector<std::uint8_t> other;  // any other payload
    // Readers learn of new data when the socket runs dry, or every so many bytes meanwhile.
    constexpr std::size_t kWakeBytes = 256 * 1024;
    std::size_t unannounced = 0;
    // A socket that never runs dry would keep this loop from ever suspending, and the writer
    // (answers, credit) would starve: it gets a turn every so many bytes read.
    constexpr std::size_t kYieldBytes = 256 * 1024;
    std::size_t since_yield = 0;
    const auto ex = co_await asio::this_coro::executor;
    ch.on_read_wait([core = io->core] { core->wake_readers(); });
    auto lost = [&](const boost::system::error_code& ec) {
        if (io->done) return;
        const bool gone = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        io->core->on_transport_closed({CloseReason::Kind::ConnectionLost, 0, gone ? "peer went away" : ec.message()});
        io->terminate();
    };
    for (;;) {
        const auto reason = io->core->close_reason();
        if (reason && !is_locally_closed(reason)) {
            io->terminate();
            co_return;
        }
        if (io->done) co_return;
        // A peer that floods control frames and reads none of the answers waits here; the drain
        // deadline ends it if its answers never leave.
        for (;;) {
            const auto ep = io->core->output_taken().epoch();
            if (io->done || !io->core->output_backlogged() || io->core->close_reason()) break;
            co_await aw::wait({&io->core->output_taken(), ep});
        }
        if (io->done) co_return;
        if (since_yield >= kYieldBytes) {
            since_yield = 0;
            co_await asio::post(ex, asio::use_awaitable);
            if (io->done) co_return;
        }
        if (auto ec = co_await ch.read_exact(head)) co_return lost(ec);
        const auto h = frame::decode_header(head);
        if (h) since_yield += frame::kHeaderSize + h->length;
        std::expected<void, std::string> applied;
        if (!h) {
            applied = std::unexpected(h.error());
        } else if (h->type == frame::Type::Data) {
            if (chunk.capacity() < frame::kMaxData) chunk = io->core->take_chunk();
            chunk.resize(h->length);
            if (auto ec = co_await ch.read_exact(chunk)) co_return lost(ec);
            applied = io->core->on_data(h->stream, std::move(chunk));
            unannounced += h->length;
            if (unannounced >= kWakeBytes) {
                io->core->wake_readers();
                unannounced = 0;
            }
        } else {
            other.resize(h->length);
            if (auto ec = co_await ch.read_exact(other)) co_return lost(ec);
            applied = io->core->on_frame(frame::Frame{h->type, h->stream, other, frame::kHeaderSize + other.size()});
        }
        if (!applied) {
            TDM_DEBUG("peer broke the stream protocol; dropping the connection", {"error", applied.error()});
            io->core->on_transport_closed({CloseReason::Kind::ConnectionLost, 0, "protocol violation: " + applied.error()});
            io->terminate();
            co_return;
        }
        io->last_rx = detail::Clock::now();
        if (ch.has_output()) io->core->output_ready().notify_all();
    }
}

awaitable<void> io_writer(std::shared_ptr<ConnIo> io) {
    std::vector<std::uint8_t> buf;
    for (;;) {
        const auto ep = io->core->output_ready().epoch();
        if (io->done) co_return;
        // Records the read side produced (none in a plain TLS 1.3 session) go out here too.
        if (io->core->take_output(buf) || io->stream->has_output()) {
            auto ec = io->stream->encrypt(buf);
            if (!ec) {
                // The timers watch the peer take these bytes.
                if (detail::Clock::now() + drain_check_interval(io->cfg) < io->timer_due && io->timer) io->timer->cancel();
                ec = co_await io->stream->flush();
            }
            io->core->on_written();
            if (ec) {
                if (!io->done) {
                    io->core->on_transport_closed({CloseReason::Kind::ConnectionLost, 0, ec.message()});
                    io->terminate();
                }
                co_return;
            }
            io->last_tx = detail::Clock::now();
            continue;
        }
        if (const auto reason = io->core->close_reason()) {
            if (is_locally_closed(reason)) {
                // The close frame is out: half-close, and let the reader see the peer go.
                boost::system::error_code ignored;
                io->stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
            co_return;
        }
        co_await aw::wait({&io->core->output_ready(), ep});
    }
}

awaitable<void> io_timers(std::shared_ptr<ConnIo> io) {
    using namespace asio::experimental::awaitable_operators;
    const auto idle = io->core->idle_timeout();
    const auto keep_alive = io->cfg.keep_alive_interval;
    std::optional<detail::Clock::time_point> linger;
    for (;;) {
        if (io->done) co_return;
        const auto ep = io->core->close_list().epoch();
        const auto now = detail::Clock::now();
        const auto reason = io->core->close_reason();
        auto deadline = now + std::chrono::hours(24 * 365);
        if (reason && !is_locally_closed(reason)) co_return;
        if (reason) {
            if (!linger) linger = now + io->cfg.close_linger;
            if (now >= *linger) {
                io->terminate();
                co_return;
            }
            deadline = *linger;
        } else {
            if (idle.count() > 0) {
                const auto d = io->last_rx + idle;
                if (now >= d) {
                    io->core->on_transport_closed({CloseReason::Kind::TimedOut, 0, {}});
                    io->terminate();
                    co_return;
                }
                deadline = std::min(deadline, d);
            }
            if (const auto check = drain_check(*io, now)) {
                if (*check <= now) {
                    TDM_DEBUG("peer does not read what is sent; dropping the connection",
                              {"queued_bytes", io->core->queued_output()});
                    io->core->on_transport_closed({CloseReason::Kind::ConnectionLost, 0, "peer does not read"});
                    io->terminate();
                    co_return;
                }
                deadline = std::min(deadline, *check);
            }
            if (keep_alive.count() > 0) {
                auto d = io->last_tx + keep_alive;
                if (now >= d) {
                    io->core->queue_ping();
                    io->last_tx = now;
                    d = now + keep_alive;
                }
                deadline = std::min(deadline, d);
            }
        }
        io->timer_due = deadline;
        io->timer->expires_at(deadline);
        co_await (io->timer->async_wait(use_tuple) || aw::wait({&io->core->close_list(), ep}));
    }
}

awaitable<void> run_io(std::shared_ptr<ConnIo> io) {
    using namespace asio::experimental::awaitable_operators;
    io->timer.emplace(co_await asio::this_coro::executor);
    try {
        co_await (io_reader(io) && io_writer(io) && io_timers(io));
    } catch (const std::exception& e) {
        io->core->on_transport_closed({CloseReason::Kind::ConnectionLost, 0, e.what()});
    }
    io->core->on_transport_closed({CloseReason::Kind::ConnectionLost, 0, "connection ended"});
    io->terminate();
}

Connection start_connection(const std::shared_ptr<EndpointState>& st, Established e, bool dialer) {
    auto core = std::make_shared<MuxCore>(MuxCore::Params{dialer, st->cfg.transport, e.hello});
    auto io = std::make_shared<ConnIo>();
    io->stream = e.stream;
    io->core = core;
    io->cfg = st->cfg.transport;
    (void)async::spawn(st->ex, run_io(io));

    // Where the peer can be dialled: what it announced, plus its observed address with each
    // announced port; loopback only when it came over loopback.
    std::vector<SocketAddr> learned;
    for (const auto& a : e.hello.listen_addrs) {
        if (a.port == 0) continue;
        if (e.relayed) {
            // Nothing observed about the peer itself: keep what it announced that can be dialled.
            if (!a.is_unspecified() && !a.is_loopback()) learned.push_back(a);
            continue;
        }
        if (a.is_unspecified() || (a.is_loopback() && !e.remote_addr.is_loopback())) {
            SocketAddr seen = e.remote_addr;
            seen.port = a.port;
            learned.push_back(seen);
            continue;
        }
        learned.push_back(a);
    }
    if (e.relayed) {
    } else if (dialer) {
        learned.insert(learned.begin(), e.remote_addr);
    } else {
        for (const auto& a : e.hello.listen_addrs) {
            SocketAddr seen = e.remote_addr;
            seen.port = a.port;
            if (a.port && std::find(learned.begin(), learned.end(), seen) == learned.end()) learned.push_back(seen);
        }
    }
    if (!learned.empty()) st->book.add(e.remote, learned);

    auto shared = std::make_shared<detail::ConnShared>();
    shared->core = core;
    shared->remote = e.remote;
    shared->alpn = e.alpn;
    shared->remote_addr = e.remote_addr;
    {
        std::lock_guard lk(st->mu);
        std::erase_if(st->live, [](const detail::LiveConn& l) { return l.core.expired(); });
        st->live.push_back({core, e.remote, e.remote_addr, !dialer});
    }
    return Connection(std::move(shared));
}

// Established incoming connections still open: from `remote`, and in all.
std::pair<std::size_t, std::size_t> incoming_counts_locked(EndpointState& st, const EndpointId* remote) {
    std::erase_if(st.live, [](const detail::LiveConn& l) { return l.core.expired(); });
    std::size_t mine = 0, all = 0;
    for (const auto& l : st.live) {
        if (!l.incoming) continue;
        const auto core = l.core.lock();
        if (!core || core->close_reason()) continue;
        ++all;
        if (remote && l.remote == *remote) ++mine;
    }
    return {mine, all};
}

// A handshake slot, counted in all and per source address (none for links the relay hands over).
struct HandshakeSlot {
    std::shared_ptr<EndpointState> st;
    std::optional<asio::ip::address> source;
    HandshakeSlot(std::shared_ptr<EndpointState> s, std::optional<asio::ip::address> src)
        : st(std::move(s)), source(std::move(src)) {}
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;
    ~HandshakeSlot() {
        std::lock_guard lk(st->mu);
        --st->handshakes;
        if (!source) return;
        if (auto it = st->handshakes_by_source.find(*source); it != st->handshakes_by_source.end() && --it->second == 0)
            st->handshakes_by_source.erase(it);
    }
};

// Takes a handshake slot under both caps, or nothing when either is full.
std::unique_ptr<HandshakeSlot> take_handshake_slot(const std::shared_ptr<EndpointState>& st,
                                                   std::optional<asio::ip::address> source) {
    std::lock_guard lk(st->mu);
    const auto& t = st->cfg.transport;
    if (st->closed || st->handshakes >= t.max_handshakes_in_flight) return nullptr;
    if (source) {
        auto& mine = st->handshakes_by_source[*source];
        if (mine >= t.max_handshakes_per_source) return nullptr;
        ++mine;
    }
    ++st->handshakes;
    return std::make_unique<HandshakeSlot>(st, std::move(source));
}

// Tells a peer over the cap why it is turned away, then drops the link.
awaitable<void> refuse_established(std::shared_ptr<TlsChannel> stream, std::string_view reason) {
    std::vector<std::uint8_t> out;
    frame::append_close(out, 0, reason);
    if (!stream->encrypt(out)) (void)co_await stream->flush();
    stream->close();
}

// Waits for the first byte of the peer's handshake: a silent connection does not hold its slot
// for the whole handshake time. False when none came in time.
awaitable<bool> handshake_started(tcp::socket& sock, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (sock.async_wait(tcp::socket::wait_read, use_tuple) || timer.async_wait(use_tuple));
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

awaitable<void> accept_one(std::shared_ptr<EndpointState> st, tcp::socket sock, bool relayed,
                           std::unique_ptr<HandshakeSlot> slot) {
    tune_socket(sock);
    const auto& t = st->cfg.transport;
    // A link this side opened to answer a relayed dial is not a stranger's socket to the
    // listener (and the relay caps dials per endpoint); it keeps the whole handshake time.
    if (!relayed && !co_await handshake_started(sock, std::min(t.client_hello_timeout, t.handshake_timeout))) {
        TDM_DEBUG("incoming connection sent no handshake; dropping it");
        close_socket(sock);
        co_return;
    }
    auto stream = std::make_shared<TlsChannel>(std::move(sock), st->tls->native_handle());
    auto r = co_await within(tls_and_hello(st, stream, false, std::nullopt, {}), t.handshake_timeout);
    if (!r) {
        TDM_DEBUG("incoming handshake failed", {"error", r.error().text});
        co_return;
    }
    r->relayed = relayed;
    std::string_view refused;
    {
        std::lock_guard lk(st->mu);
        const auto [mine, all] = incoming_counts_locked(*st, &r->remote);
        if (st->closed || st->incoming.size() >= t.max_handshakes_in_flight) {
            refused = "endpoint busy";
        } else if (all >= t.max_connections) {
            refused = "too many connections";
        } else if (mine >= t.max_connections_per_remote) {
            refused = "too many connections from this peer";
        }
    }
    if (!refused.empty()) {
        TDM_DEBUG("incoming connection refused", {"remote", r->remote.short_hex()}, {"reason", std::string(refused)});
        co_await refuse_established(std::move(r->stream), refused);
        co_return;
    }
    slot.reset();
    auto conn = start_connection(st, std::move(*r), false);
    {
        std::lock_guard lk(st->mu);
        st->incoming.push_back(conn);
    }
    st->incoming_wl.notify_all();
}

awaitable<void> accept_loop(std::shared_ptr<EndpointState> st) {
    co_await detail::accept_each(
        *st->acceptor,
        [&] {
            std::lock_guard lk(st->mu);
            return st->closed;
        },
        [&](tcp::socket sock) {
            boost::system::error_code ec;
            const auto from = sock.remote_endpoint(ec);
            if (ec) return true;
            auto source = from.address();
            if (source.is_v6() && source.to_v6().is_v4_mapped())
                source = asio::ip::make_address_v4(asio::ip::v4_mapped, source.to_v6());
            {
                std::lock_guard lk(st->mu);
                if (st->closed) return false;
                // Full: refused before the handshake costs anything.
                if (incoming_counts_locked(*st, nullptr).second >= st->cfg.transport.max_connections) {
                    TDM_DEBUG("too many connections; refusing a connection");
                    return true;  // the socket closes here
                }
            }
            auto slot = take_handshake_slot(st, source);
            if (!slot) {
                TDM_DEBUG("too many handshakes in flight; refusing a connection", {"source", source.to_string()});
                return true;
            }
            (void)async::spawn(st->ex, accept_one(st, std::move(sock), false, std::move(slot)));
            return true;
        });
}

// Answers one dial the relay announced: a new link that claims the dial by its token, then the
// TLS handshake as the accepting side, under the same cap as direct handshakes.
awaitable<void> relay_answer(std::shared_ptr<EndpointState> st, std::string url, std::vector<std::uint8_t> token) {
    auto slot = take_handshake_slot(st, std::nullopt);
    if (!slot) co_return;
    auto sock = co_await relay_link(st->ex, url);
    if (!sock) co_return;
    if (!co_await relay_wire::write(*sock, relay_wire::Type::Accept, token)) co_return;
    auto f = co_await relay_wire::read(*sock, st->cfg.transport.handshake_timeout);
    if (!f || f->type != relay_wire::Type::Connected) co_return;
    co_await accept_one(st, std::move(*sock), true, std::move(slot));
}

void set_registered(EndpointState& st, std::size_t index, bool on) {
    std::lock_guard lk(st.mu);
    st.relay_registered[index] = on;
}

// One registration at the relay: prove the key, then keep the link alive and answer dials until
// it breaks. True when the registration was made.
awaitable<bool> relay_session(std::shared_ptr<EndpointState> st, std::size_t index) {
    using namespace asio::experimental::awaitable_operators;
    const auto url = st->cfg.relay_urls[index];
    const auto limit = st->cfg.transport.handshake_timeout;
    auto sock = co_await relay_link(st->ex, url);
    if (!sock) {
        TDM_DEBUG("relay unreachable", {"relay", url}, {"error", sock.error()});
        co_return false;
    }
    if (!co_await relay_wire::write(*sock, relay_wire::Type::Register, st->id.bytes)) co_return false;
    auto challenge = co_await relay_wire::read(*sock, limit);
    if (!challenge || challenge->type != relay_wire::Type::Challenge ||
        challenge->payload.size() != relay_wire::kChallengeSize) {
        TDM_DEBUG("relay registration failed", {"relay", url},
                  {"error", challenge ? error_text(*challenge) : challenge.error()});
        co_return false;
    }
    const auto sig = detail::sign(st->cfg.secret_seed, relay_wire::proof_message(challenge->payload, st->id));
    if (!co_await relay_wire::write(*sock, relay_wire::Type::Proof, sig)) co_return false;
    auto done = co_await relay_wire::read(*sock, limit);
    if (!done || done->type != relay_wire::Type::Registered) {
        TDM_DEBUG("relay registration failed", {"relay", url}, {"error", done ? error_text(*done) : done.error()});
        co_return false;
    }
    set_registered(*st, index, true);
    TDM_DEBUG("registered with relay", {"relay", url});

    // Pings go out every keep-alive interval; a relay silent for two of them is gone.
    const auto keep_alive = st->cfg.relay.keep_alive;
    auto reader = [&]() -> awaitable<void> {
        for (;;) {
            auto f = co_await relay_wire::read(*sock, 2 * keep_alive + limit);
            if (!f) co_return;
            if (f->type == relay_wire::Type::Incoming && f->payload.size() == relay_wire::kTokenSize) {
                (void)async::spawn(st->ex, relay_answer(st, url, std::move(f->payload)));
            } else if (f->type != relay_wire::Type::Pong) {
                co_return;
            }
        }
    };
    auto pinger = [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
            t.expires_after(keep_alive);
            co_await t.async_wait(use_tuple);
            if (!co_await relay_wire::write(*sock, relay_wire::Type::Ping)) co_return;
        }
    };
    co_await (reader() || pinger());
    set_registered(*st, index, false);
    close_socket(*sock);
    TDM_DEBUG("relay registration lost", {"relay", url});
    co_return true;
}

awaitable<void> relay_home(std::shared_ptr<EndpointState> st, std::size_t index) {
    struct Unregister {
        std::shared_ptr<EndpointState> st;
        std::size_t index;
        ~Unregister() { set_registered(*st, index, false); }
    } unregister{st, index};
    auto wait = st->cfg.relay.retry_min;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        if (co_await relay_session(st, index)) wait = st->cfg.relay.retry_min;
        t.expires_after(wait);
        co_await t.async_wait(use_tuple);
        wait = std::min(wait * 2, st->cfg.relay.retry_max);
    }
}

// One way to reach the peer: a direct address, or a relay.
struct Target {
    SocketAddr addr;
    std::string relay;
    std::string to_string() const { return relay.empty() ? addr.to_string() : relay; }
};

// Direct addresses first (families alternated), relays after them.
std::vector<Target> dial_order(const DialAddress& addr, const AddressBook& book, bool use_relays) {
    std::vector<SocketAddr> all;
    auto add = [&](const SocketAddr& a) {
        if (a.port == 0 || a.is_unspecified()) return;
        if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
    };
    for (const auto& a : addr.direct) add(a);
    for (const auto& a : book.addresses(addr.id)) add(a);
    std::vector<Target> out;
    if (!all.empty()) {
        // Happy eyeballs: alternate the families, starting with the first address's.
        std::vector<SocketAddr> first, second;
        const auto lead = all.front().family;
        for (const auto& a : all) (a.family == lead ? first : second).push_back(a);
        for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
            if (i < first.size()) out.push_back({first[i], {}});
            if (i < second.size()) out.push_back({second[i], {}});
        }
    }
    if (use_relays) {
        for (const auto& url : addr.relay_urls) {
            if (std::none_of(out.begin(), out.end(), [&](const Target& t) { return t.relay == url; }))
                out.push_back({{}, url});
        }
    }
    return out;
}

struct Race {
    std::mutex mu;
    std::size_t failed = 0;
    aw::WaitList wl;
};

struct Attempt {
    Target target;
    HandshakeResult result;
};

awaitable<Attempt> race_attempt(std::shared_ptr<EndpointState> st, std::shared_ptr<Race> race, std::size_t index,
                                Target to, EndpointId id, std::string alpn) {
    using namespace asio::experimental::awaitable_operators;
    const auto start = detail::Clock::now() + index * st->cfg.transport.attempt_delay;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto ep = race->wl.epoch();
        {
            std::lock_guard lk(race->mu);
            if (race->failed >= index) break;  // every earlier attempt failed: go now
        }
        if (detail::Clock::now() >= start) break;
        timer.expires_at(start);
        co_await (timer.async_wait(use_tuple) || aw::wait({&race->wl, ep}));
    }
    TDM_DEBUG("dialling", {"peer", id.short_hex()}, {"addr", to.to_string()});
    HandshakeResult r;
    if (to.relay.empty()) {
        r = co_await within(dial_one(st, to.addr, id, alpn), st->cfg.transport.handshake_timeout);
    } else {
        r = co_await within(dial_relay(st, to.relay, id, alpn), st->cfg.transport.handshake_timeout);
    }
    co_return Attempt{to, std::move(r)};
}

}  // namespace

// ---- Connection ----

EndpointId Connection::remote_id() const { return s_->remote; }
const std::string& Connection::alpn() const { return s_->alpn; }
SocketAddr Connection::remote_address() const { return s_->remote_addr; }

awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() const {
    auto s = s_;
    auto st = co_await s->core->open(true);
    if (!st) co_return std::unexpected(st.error());
    co_return std::pair<SendStream, RecvStream>{SendStream(s, *st), RecvStream(s, *st)};
}

awaitable<std::expected<SendStream, ConnectionError>> Connection::open_uni() const {
    auto s = s_;
    auto st = co_await s->core->open(false);
    if (!st) co_return std::unexpected(st.error());
    co_return SendStream(s, *st);
}

awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::accept_bi() const {
    auto s = s_;
    auto st = co_await s->core->accept(true);
    if (!st) co_return std::unexpected(st.error());
    co_return std::pair<SendStream, RecvStream>{SendStream(s, *st), RecvStream(s, *st)};
}

awaitable<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() const {
    auto s = s_;
    auto st = co_await s->core->accept(false);
    if (!st) co_return std::unexpected(st.error());
    co_return RecvStream(s, *st);
}

void Connection::close(std::uint64_t code, std::string_view reason) const { s_->core->close(code, reason); }

awaitable<CloseReason> Connection::closed() const {
    auto s = s_;
    co_return co_await s->core->closed();
}

std::optional<CloseReason> Connection::close_reason() const { return s_->core->close_reason(); }

// ---- streams ----

SendStream::SendStream(std::shared_ptr<detail::ConnShared> c, std::shared_ptr<detail::StreamState> s)
    : c_(std::move(c)), s_(std::move(s)) {}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        release();
        c_ = std::move(o.c_);
        s_ = std::move(o.s_);
    }
    return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() noexcept {
    if (c_ && s_) c_->core->drop_send(s_);
    s_.reset();
    c_.reset();
}

std::uint32_t SendStream::id() const { return s_ ? s_->id : 0; }

awaitable<std::expected<void, WriteError>> SendStream::write_all(std::span<const std::uint8_t> data) {
    if (!s_) co_return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
    auto c = c_;
    auto s = s_;
    co_return co_await c->core->write_all(s, data);
}

std::expected<void, WriteError> SendStream::finish() {
    if (!s_) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
    return c_->core->finish(s_);
}

void SendStream::reset(std::uint64_t code) {
    if (s_) c_->core->reset(s_, code);
}

awaitable<std::optional<std::uint64_t>> SendStream::stopped() {
    if (!s_) co_return std::nullopt;
    auto c = c_;
    auto s = s_;
    co_return co_await c->core->stopped(s);
}

RecvStream::RecvStream(std::shared_ptr<detail::ConnShared> c, std::shared_ptr<detail::StreamState> s)
    : c_(std::move(c)), s_(std::move(s)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        release();
        c_ = std::move(o.c_);
        s_ = std::move(o.s_);
    }
    return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() noexcept {
    if (c_ && s_) c_->core->drop_recv(s_);
    s_.reset();
    c_.reset();
}

std::uint32_t RecvStream::id() const { return s_ ? s_->id : 0; }

awaitable<std::expected<std::optional<std::size_t>, ReadError>> RecvStream::read(std::span<std::uint8_t> into) {
    if (!s_) co_return std::unexpected(ReadError{ReadError::Kind::ClosedStream});
    auto c = c_;
    auto s = s_;
    auto r = co_await c->core->read(s, into);
    if (!r) co_return std::unexpected(r.error());
    if (r->end) co_return std::optional<std::size_t>{};
    co_return std::optional<std::size_t>{r->n};
}

awaitable<std::expected<void, ReadExactError>> RecvStream::read_exact(std::span<std::uint8_t> into) {
    if (!s_) co_return std::unexpected(ReadExactError{ReadExactError::Kind::ClosedStream});
    auto c = c_;
    auto s = s_;
    std::size_t got = 0;
    while (got < into.size()) {
        auto r = co_await c->core->read(s, into.subspan(got));
        if (!r) {
            const auto& e = r.error();
            switch (e.kind) {
                case ReadError::Kind::Reset:
                    co_return std::unexpected(ReadExactError{ReadExactError::Kind::Reset, 0, e.code});
                case ReadError::Kind::ClosedStream:
                    co_return std::unexpected(ReadExactError{ReadExactError::Kind::ClosedStream});
                case ReadError::Kind::ConnectionLost:
                    co_return std::unexpected(ReadExactError{ReadExactError::Kind::ConnectionLost, 0, 0, e.reason});
            }
        }
        if (r->end) co_return std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, got});
        got += r->n;
    }
    co_return std::expected<void, ReadExactError>{};
}

awaitable<std::expected<std::vector<std::uint8_t>, ReadToEndError>> RecvStream::read_to_end(std::size_t limit) {
    if (!s_) co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::ClosedStream});
    auto c = c_;
    auto s = s_;
    std::vector<std::uint8_t> out;
    for (;;) {
        const std::size_t room = std::min<std::size_t>(64 * 1024, limit - out.size() + 1);
        const std::size_t at = out.size();
        out.resize(at + room);
        auto r = co_await c->core->read(s, std::span(out).subspan(at));
        if (!r) {
            const auto& e = r.error();
            switch (e.kind) {
                case ReadError::Kind::Reset:
                    co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::Reset, e.code});
                case ReadError::Kind::ClosedStream:
                    co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::ClosedStream});
                case ReadError::Kind::ConnectionLost:
                    co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::ConnectionLost, 0, e.reason});
            }
        }
        out.resize(at + r->n);
        if (r->end) co_return out;
        if (out.size() > limit) co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::TooLong});
    }
}

void RecvStream::stop(std::uint64_t code) {
    if (s_) c_->core->stop(s_, code);
}

// ---- Endpoint ----

Endpoint::Endpoint(std::shared_ptr<detail::EndpointState> s) : s_(std::move(s)) {}

Endpoint::~Endpoint() { close(0, {}); }

std::expected<std::shared_ptr<Endpoint>, BindError> Endpoint::bind(async::Executor ex, EndpointConfig config) {
    auto st = std::make_shared<EndpointState>();
    st->ex = ex;
    st->cfg = std::move(config);
    st->alpns = st->cfg.alpns;
    try {
        st->id = public_key_of(st->cfg.secret_seed);
    } catch (const std::exception& e) {
        return std::unexpected(BindError{e.what()});
    }
    // The selector reads the list installed at the time of each handshake.
    st->selector = [raw = st.get()](const std::vector<std::string>& offered) -> std::optional<std::string> {
        std::lock_guard lk(raw->mu);
        for (const auto& o : offered)
            if (std::find(raw->alpns.begin(), raw->alpns.end(), o) != raw->alpns.end()) return o;
        return std::nullopt;
    };
    auto tls = detail::make_tls_context(st->cfg.secret_seed, &st->selector);
    if (!tls) return std::unexpected(BindError{"TLS set-up: " + tls.error()});
    st->tls = std::move(*tls);

    boost::system::error_code ec;
    auto ip = asio::ip::make_address(st->cfg.bind_ip, ec);
    if (ec) return std::unexpected(BindError{"invalid bind address \"" + st->cfg.bind_ip + "\""});

    auto try_bind = [&](const asio::ip::address& a, std::uint16_t port) -> std::unique_ptr<tcp::acceptor> {
        auto acc = std::make_unique<tcp::acceptor>(ex);
        const tcp::endpoint ep(a, port);
        acc->open(ep.protocol(), ec);
        if (ec) return nullptr;
        if (a.is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
        acc->set_option(tcp::acceptor::reuse_address(true), ec);
        acc->bind(ep, ec);
        if (ec) return nullptr;
        acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return nullptr;
        return acc;
    };
    std::vector<asio::ip::address> addrs{ip};
    // No IPv6 on this host: the unspecified IPv6 address falls back to IPv4.
    if (ip.is_v6() && ip.to_v6().is_unspecified()) addrs.push_back(asio::ip::address_v4::any());
    std::string failure;
    for (const auto& a : addrs) {
        if (st->cfg.preferred_port != 0) {
            st->acceptor = try_bind(a, st->cfg.preferred_port);
            if (!st->acceptor) {
                st->bound.preferred_unavailable = true;
                TDM_WARN("preferred port unavailable; binding any free port",
                         {"preferred_port", static_cast<unsigned>(st->cfg.preferred_port)}, {"error", ec.message()});
            }
        }
        if (!st->acceptor) st->acceptor = try_bind(a, 0);
        if (st->acceptor) break;
        failure = ec.message();
    }
    if (!st->acceptor) return std::unexpected(BindError{failure});
    if (st->cfg.disable_relays) st->cfg.relay_urls.clear();
    for (const auto& url : st->cfg.relay_urls)
        if (!parse_relay_url(url)) return std::unexpected(BindError{"invalid relay URL \"" + url + "\""});
    st->relay_registered.assign(st->cfg.relay_urls.size(), false);
    const auto local = st->acceptor->local_endpoint(ec);
    st->bound.port = local.port();
    if (st->bound.preferred_unavailable && st->bound.port == st->cfg.preferred_port) st->bound.preferred_unavailable = false;
    st->bound_addr = to_socket_addr(local);
    st->bound_unspecified = local.address().is_unspecified();
    st->bound_v6 = local.address().is_v6();

    auto task = async::spawn(ex, accept_loop(st));
    st->accept_task = task.abort_handle();
    for (std::size_t i = 0; i < st->cfg.relay_urls.size(); ++i)
        st->relay_tasks.push_back(async::spawn(ex, relay_home(st, i)).abort_handle());
    if (st->cfg.discovery) {
        detail::DiscoveryParams p;
        p.id = st->id;
        p.secret_seed = st->cfg.secret_seed;
        p.cfg = st->cfg.discovery_settings;
        p.published = [st] {
            auto addrs = listen_addrs(*st);
            return st->cfg.publish_filter ? st->cfg.publish_filter(std::move(addrs))
                                          : filter_published_addrs(std::move(addrs));
        };
        p.learned = [st](const EndpointId& id, const std::vector<SocketAddr>& addrs) { st->book.add(id, addrs); };
        st->discovery_task = async::spawn(ex, detail::run_discovery(std::move(p))).abort_handle();
    }
    TDM_DEBUG("endpoint bound", {"endpoint_id", st->id.to_hex()}, {"port", static_cast<unsigned>(st->bound.port)});
    return std::make_shared<Endpoint>(std::move(st));
}

EndpointId Endpoint::id() const { return s_->id; }
BoundPort Endpoint::bound_port() const { return s_->bound; }
const TransportConfig& Endpoint::transport() const { return s_->cfg.transport; }
AddressBook& Endpoint::address_book() const { return s_->book; }

DialAddress Endpoint::dial_address() const {
    DialAddress d;
    d.id = s_->id;
    d.direct = listen_addrs(*s_);
    std::lock_guard lk(s_->mu);
    for (std::size_t i = 0; i < s_->relay_registered.size(); ++i)
        if (s_->relay_registered[i]) d.relay_urls.push_back(s_->cfg.relay_urls[i]);
    return d;
}

std::optional<std::vector<PathInfo>> Endpoint::paths(const EndpointId& peer) const {
    std::vector<PathInfo> out;
    {
        std::lock_guard lk(s_->mu);
        for (const auto& l : s_->live) {
            if (l.remote != peer) continue;
            const auto core = l.core.lock();
            if (!core || core->close_reason()) continue;
            if (std::none_of(out.begin(), out.end(), [&](const PathInfo& p) { return p.remote == l.addr; }))
                out.push_back({l.addr, true});
        }
    }
    for (const auto& a : s_->book.addresses(peer)) {
        if (std::none_of(out.begin(), out.end(), [&](const PathInfo& p) { return p.remote == a; }))
            out.push_back({a, false});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void Endpoint::set_alpns(std::vector<std::string> alpns) {
    std::lock_guard lk(s_->mu);
    s_->alpns = std::move(alpns);
}

std::vector<std::string> Endpoint::alpns() const {
    std::lock_guard lk(s_->mu);
    return s_->alpns;
}

awaitable<std::expected<Connection, ConnectError>> Endpoint::connect(DialAddress addr, std::string alpn) {
    auto st = s_;
    {
        std::lock_guard lk(st->mu);
        if (st->closed) co_return std::unexpected(ConnectError{ConnectError::Kind::EndpointClosed, {}});
    }
    const auto order = dial_order(addr, st->book, !st->cfg.disable_relays);
    if (order.empty()) co_return std::unexpected(ConnectError{ConnectError::Kind::NoAddress, addr.id.to_hex()});

    auto race = std::make_shared<Race>();
    // Destroying the set (a win, a failure, or the caller cancelled) aborts what still runs.
    async::TaskSet<Attempt> attempts(st->ex);
    for (std::size_t i = 0; i < order.size(); ++i) {
        attempts.spawn(race_attempt(st, race, i, order[i], addr.id, alpn));
    }
    std::vector<std::string> failures;
    std::optional<ConnectError> pin, refused;
    bool all_timed_out = true;
    while (auto next = co_await attempts.join_next()) {
        if (!*next) {
            failures.push_back("attempt task: " + next->error().to_string());
            all_timed_out = false;
        } else if ((*next)->result) {
            {
                std::lock_guard lk(st->mu);
                if (st->closed) co_return std::unexpected(ConnectError{ConnectError::Kind::EndpointClosed, {}});
            }
            attempts.abort_all();
            co_return start_connection(st, std::move(*(*next)->result), true);
        } else {
            const auto& e = (*next)->result.error();
            failures.push_back((*next)->target.to_string() + ": " + e.text);
            if (e.kind == HandshakeError::Kind::Pin && !pin) pin = ConnectError{ConnectError::Kind::PinMismatch, e.text};
            if (e.kind == HandshakeError::Kind::Alpn && !refused)
                refused = ConnectError{ConnectError::Kind::AlpnRejected, e.text};
            if (e.kind != HandshakeError::Kind::TimedOut) all_timed_out = false;
        }
        {
            std::lock_guard lk(race->mu);
            ++race->failed;
        }
        race->wl.notify_all();
    }
    if (pin) co_return std::unexpected(*pin);
    if (refused) co_return std::unexpected(*refused);
    if (all_timed_out) co_return std::unexpected(ConnectError{ConnectError::Kind::TimedOut, {}});
    std::string detail;
    for (const auto& f : failures) detail += (detail.empty() ? "" : "; ") + f;
    co_return std::unexpected(ConnectError{ConnectError::Kind::Unreachable, detail});
}

awaitable<std::optional<Connection>> Endpoint::accept() {
    auto st = s_;
    for (;;) {
        const auto ep = st->incoming_wl.epoch();
        {
            std::lock_guard lk(st->mu);
            if (!st->incoming.empty()) {
                auto c = std::move(st->incoming.front());
                st->incoming.pop_front();
                co_return c;
            }
            if (st->closed) co_return std::nullopt;
        }
        co_await aw::wait({&st->incoming_wl, ep});
    }
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    std::vector<std::shared_ptr<MuxCore>> cores;
    std::deque<Connection> pending;
    {
        std::lock_guard lk(s_->mu);
        if (s_->closed) return;
        s_->closed = true;
        for (const auto& l : s_->live)
            if (auto c = l.core.lock()) cores.push_back(std::move(c));
        s_->live.clear();
        pending.swap(s_->incoming);
    }
    s_->accept_task.abort();
    for (const auto& t : s_->relay_tasks) t.abort();
    s_->discovery_task.abort();
    for (const auto& c : cores) c->close(code, reason);
    s_->incoming_wl.notify_all();
}

EndpointStats Endpoint::stats() const {
    std::vector<std::pair<std::shared_ptr<MuxCore>, bool>> cores;
    EndpointStats out;
    {
        std::lock_guard lk(s_->mu);
        out.handshakes = s_->handshakes;
        for (const auto& l : s_->live)
            if (auto c = l.core.lock()) cores.emplace_back(std::move(c), l.incoming);
    }
    for (const auto& [c, incoming] : cores) {
        if (c->close_reason()) continue;
        ++(incoming ? out.incoming_connections : out.outgoing_connections);
        out.unread_bytes += c->unread_bytes();
        out.queued_output_bytes += c->queued_output();
    }
    return out;
}

bool Endpoint::is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
}

}  // namespace tdlib::p2p
