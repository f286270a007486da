// Handshakes: TLS 1.3 with the peer's key pinned or learned, then the opening exchange of
// transport limits and listen addresses. Incoming handshakes hold slots, capped in all and per
// source; each has a deadline for its start, for its progress and for its end.

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "endpoint_state.hpp"

namespace tdlib::p2p::detail {

namespace asio = boost::asio;
namespace aw = tdlib::async::detail;
using asio::awaitable;
using tcp = asio::ip::tcp;

asio::awaitable<HandshakeResult> tls_and_hello(std::shared_ptr<EndpointState> st, std::shared_ptr<TlsChannel> stream,
                                               bool client, std::optional<EndpointId> expected, std::string alpn) {
    PeerCheck check;
    check.expected = expected;
    SSL* ssl = stream->native_handle();
    attach_peer_check(ssl, &check);
    if (client && !offer_alpn(ssl, alpn)) {
        attach_peer_check(ssl, nullptr);
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "invalid protocol name"});
    }
    const auto ec = co_await stream->handshake(client);
    attach_peer_check(ssl, nullptr);
    using F = PeerCheck::Failure;
    if (check.failure == F::Mismatch) {
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Pin,
                                                 "dialled " + expected->to_hex() + ", peer proved " +
                                                     check.proved->to_hex()});
    }
    if (check.failure == F::NotEd25519)
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "peer certificate key is not Ed25519"});
    if (ec) {
        if (client && is_alpn_refusal(ec)) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Alpn, alpn});
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "TLS handshake failed: " + ec.message()});
    }
    if (!check.proved)
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "peer presented no certificate"});
    Established e;
    e.alpn = selected_alpn(ssl);
    if (client && e.alpn != alpn) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Alpn, alpn});
    e.remote = *check.proved;
    boost::system::error_code ignored;
    e.remote_addr = to_socket_addr(stream->socket().remote_endpoint(ignored));

    // Opening exchange: transport limits and the addresses each side listens on.
    frame::Hello mine;
    const auto& t = st->cfg.transport;
    mine.idle_timeout_ms = static_cast<std::uint64_t>(t.idle_timeout.count());
    mine.stream_window = initial_stream_window(t);
    mine.conn_window = t.receive_window;
    mine.max_bi = static_cast<std::uint32_t>(initial_stream_limit(t, true));
    mine.max_uni = static_cast<std::uint32_t>(initial_stream_limit(t, false));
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

awaitable<HandshakeResult> within(awaitable<HandshakeResult> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(HandshakeError{HandshakeError::Kind::TimedOut, "handshake timed out"});
}

namespace {

std::int64_t clock_ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point from_clock_ticks(std::int64_t v) { return Clock::time_point(Clock::duration(v)); }

void forget_handshake_locked(EndpointState& st, const std::shared_ptr<HandshakeEntry>& h) {
    if (h->dropped.exchange(true)) return;
    std::erase(st.handshakes, h);
    if (!h->source) return;
    if (auto it = st.handshakes_by_source.find(*h->source); it != st.handshakes_by_source.end() && --it->second == 0)
        st.handshakes_by_source.erase(it);
}

// Ends once the handshake must be dropped: its time is up, its bytes stopped coming, or a
// newcomer took its slot.
awaitable<HandshakeError> handshake_watch(std::shared_ptr<EndpointState> st, std::shared_ptr<HandshakeEntry> entry,
                                          bool watch_progress) {
    using namespace asio::experimental::awaitable_operators;
    const auto& t = st->cfg.transport;
    const auto end = Clock::now() + t.handshake_timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto ep = entry->dropped_wl.epoch();
        if (entry->dropped) co_return HandshakeError{HandshakeError::Kind::Other, "dropped for a newcomer"};
        const auto now = Clock::now();
        if (now >= end) co_return HandshakeError{HandshakeError::Kind::TimedOut, "handshake timed out"};
        auto due = end;
        if (watch_progress) {
            const auto stall = from_clock_ticks(entry->last_progress->load(std::memory_order_relaxed)) +
                               t.handshake_stall_timeout;
            if (now >= stall) co_return HandshakeError{HandshakeError::Kind::TimedOut, "handshake stalled"};
            due = std::min(due, stall);
        }
        timer.expires_at(due);
        co_await (timer.async_wait(await_tuple) || aw::wait({&entry->dropped_wl, ep}));
    }
}

}  // namespace

HandshakeSlot::HandshakeSlot(std::shared_ptr<EndpointState> st, std::shared_ptr<HandshakeEntry> entry)
    : st_(std::move(st)), entry_(std::move(entry)) {}

HandshakeSlot::~HandshakeSlot() {
    std::lock_guard lk(st_->mu);
    forget_handshake_locked(*st_, entry_);
}

std::unique_ptr<HandshakeSlot> take_handshake_slot(const std::shared_ptr<EndpointState>& st,
                                                   std::optional<SourceKey> source) {
    std::vector<std::shared_ptr<HandshakeEntry>> dropped;
    std::unique_ptr<HandshakeSlot> slot;
    {
        std::lock_guard lk(st->mu);
        const auto& t = st->cfg.transport;
        if (st->closed) return nullptr;
        const auto now = Clock::now();
        // The handshake in scope that has waited longest for bytes, once it has waited long enough.
        auto stalled = [&](bool same_source) -> std::shared_ptr<HandshakeEntry> {
            std::shared_ptr<HandshakeEntry> oldest;
            for (const auto& h : st->handshakes) {
                if (same_source && h->source != source) continue;
                if (!oldest || h->last_progress->load() < oldest->last_progress->load()) oldest = h;
            }
            if (oldest && now - from_clock_ticks(oldest->last_progress->load()) >= t.handshake_stalled_after)
                return oldest;
            return nullptr;
        };
        if (source) {
            const auto it = st->handshakes_by_source.find(*source);
            if (it != st->handshakes_by_source.end() && it->second >= t.max_handshakes_per_source) {
                auto victim = stalled(true);
                if (!victim) return nullptr;
                forget_handshake_locked(*st, victim);
                dropped.push_back(std::move(victim));
            }
        }
        if (st->handshakes.size() >= t.max_handshakes_in_flight) {
            auto victim = stalled(false);
            if (!victim) return nullptr;
            forget_handshake_locked(*st, victim);
            dropped.push_back(std::move(victim));
        }
        auto entry = std::make_shared<HandshakeEntry>();
        entry->source = source;
        entry->last_progress->store(clock_ticks(now));
        st->handshakes.push_back(entry);
        if (source) ++st->handshakes_by_source[*source];
        slot = std::make_unique<HandshakeSlot>(st, std::move(entry));
    }
    for (const auto& d : dropped) d->dropped_wl.notify_all();
    return slot;
}

awaitable<bool> handshake_started(tcp::socket& sock, std::chrono::milliseconds limit,
                                  std::shared_ptr<HandshakeEntry> entry) {
    using namespace asio::experimental::awaitable_operators;
    const auto ep = entry->dropped_wl.epoch();
    if (entry->dropped) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (sock.async_wait(tcp::socket::wait_read, await_tuple) || timer.async_wait(await_tuple) ||
                       aw::wait({&entry->dropped_wl, ep}));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return false;
    entry->last_progress->store(clock_ticks(Clock::now()), std::memory_order_relaxed);
    co_return true;
}

awaitable<HandshakeResult> accept_handshake(std::shared_ptr<EndpointState> st, std::shared_ptr<TlsChannel> stream,
                                            std::shared_ptr<HandshakeEntry> entry, bool watch_progress) {
    using namespace asio::experimental::awaitable_operators;
    stream->note_progress(entry->last_progress);
    auto r = co_await (tls_and_hello(st, stream, false, std::nullopt, {}) || handshake_watch(st, entry, watch_progress));
    stream->note_progress(nullptr);
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(std::get<1>(std::move(r)));
}

}  // namespace tdlib::p2p::detail
