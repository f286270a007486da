// A connection's I/O: the reader applies the peer's frames to the multiplexer, the writer sends
// what it queues, and the timers keep the idle, keep-alive, drain and close deadlines.

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "accept_each.hpp"
#include "endpoint_state.hpp"
#include "tdlib/async/release_memory.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace detail {

namespace asio = boost::asio;
namespace aw = tdlib::async::detail;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

struct ConnIo {
    std::shared_ptr<TlsChannel> stream;
    std::shared_ptr<MuxCore> core;
    TransportConfig cfg;
    Clock::time_point last_rx = Clock::now();
    Clock::time_point last_tx = Clock::now();
    std::optional<asio::steady_timer> timer;
    Clock::time_point timer_due = Clock::time_point::max();  // when io_timers wakes next
    // The peer's progress through what was sent: acknowledged bytes last seen, and since when
    // bytes have waited for it without any being acknowledged.
    std::uint64_t acked_seen = 0;
    std::optional<Clock::time_point> stalled_since;
    bool done = false;
    // Its place at the connection door (incoming only), given back as the connection ends.
    net::Place place;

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
std::optional<Clock::time_point> drain_check(ConnIo& io, Clock::time_point now) {
    const auto progress = send_progress(io.stream->socket());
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
    Chunk chunk;  // a data payload is read into this, then handed to the stream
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
        io->last_rx = Clock::now();
        if (ch.has_output()) io->core->output_ready().notify_all();
    }
}

awaitable<void> io_writer(std::shared_ptr<ConnIo> io) {
    std::vector<std::uint8_t> buf;
    for (;;) {
        const auto ep = io->core->output_ready().epoch();
        if (io->done) co_return;
        // Read before the output is taken: a close queues its frame and sets the reason in one
        // step, so a reason seen here has its frame among what is taken next, and the half-close
        // below never goes out ahead of it.
        const auto reason = io->core->close_reason();
        // Records the read side produced (none in a plain TLS 1.3 session) go out here too.
        if (io->core->take_output(buf) || io->stream->has_output()) {
            auto ec = io->stream->encrypt(buf);
            if (!ec) {
                // The timers watch the peer take these bytes.
                if (Clock::now() + drain_check_interval(io->cfg) < io->timer_due && io->timer) io->timer->cancel();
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
            io->last_tx = Clock::now();
            continue;
        }
        if (reason) {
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
    std::optional<Clock::time_point> linger;
    for (;;) {
        if (io->done) co_return;
        const auto ep = io->core->close_list().epoch();
        const auto now = Clock::now();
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
        auto expiry = io->timer->async_wait(await_tuple);
        auto closing = aw::wait({&io->core->close_list(), ep});
        co_await (std::move(expiry) || std::move(closing));
    }
}

awaitable<void> run_io(std::shared_ptr<ConnIo> io) {
    using namespace asio::experimental::awaitable_operators;
    io->timer.emplace(co_await asio::this_coro::executor);
    try {
        auto reading = io_reader(io);
        auto writing = io_writer(io);
        auto timing = io_timers(io);
        auto both = std::move(reading) && std::move(writing);
        co_await (std::move(both) && std::move(timing));

    } catch (const std::exception& e) {
        io->core->on_transport_closed({CloseReason::Kind::ConnectionLost, 0, e.what()});
    }
    io->core->on_transport_closed({CloseReason::Kind::ConnectionLost, 0, "connection ended"});
    io->terminate();
    io->place.release();
    async::release_freed_memory_soon();
}

}  // namespace

std::shared_ptr<MuxCore> make_core(const EndpointState& st, const Established& e, bool dialer) {
    return std::make_shared<MuxCore>(MuxCore::Params{dialer, st.cfg.transport, e.hello});
}

Connection start_connection(const std::shared_ptr<EndpointState>& st, Established e, bool dialer,
                            std::shared_ptr<MuxCore> core, net::Place place) {
    auto io = std::make_shared<ConnIo>();
    io->place = std::move(place);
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

    auto shared = std::make_shared<ConnShared>();
    shared->core = core;
    shared->remote = e.remote;
    shared->alpn = e.alpn;
    shared->remote_addr = e.remote_addr;
    shared->relayed = e.relayed;
    shared->relayed_from = e.relayed_from;
    if (dialer) {
        std::lock_guard lk(st->mu);
        prune_live_locked(*st);
        LiveConn l;
        l.core = core;
        l.remote = e.remote;
        l.addr = e.remote_addr;
        st->live.push_back(std::move(l));
    }
    return Connection(std::move(shared));
}

}  // namespace detail

}  // namespace tdlib::p2p

