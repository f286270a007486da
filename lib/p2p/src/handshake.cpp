// Handshakes: TLS 1.3 with the peer's key pinned or learned, then the opening exchange of
// transport limits and listen addresses. Incoming handshakes hold places at the handshake door
// (see admission.cpp); each has one deadline for the whole step, however its bytes come.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "endpoint_state.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/net/admission_deadline.hpp"

namespace tdlib::p2p::detail {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace asio = boost::asio;
namespace aw = tdlib::async::detail;
using asio::awaitable;
using tcp = asio::ip::tcp;

asio::awaitable<HandshakeResult> tls_and_hello(std::shared_ptr<EndpointState> st, std::shared_ptr<TlsChannel> stream,
                                               bool client, std::optional<EndpointId> expected, std::string alpn,
                                               std::shared_ptr<HandshakeEntry> entry) {
    PeerCheck check;
    check.expected = expected;
    // A whole ClientHello is the step a silent or trickling stranger never takes.
    if (entry) check.on_client_hello = [&entry] { entry->place.advance(); };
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
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "TLS handshake failed: " + ec.message(), true});
    }
    if (!check.proved)
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "peer presented no certificate"});
    // A place a knock got is a member's: the handshake must prove the key that knocked, and that
    // key must still be a member's.
    if (entry && entry->knocked && (*entry->knocked != *check.proved || !remote_is_member(*st, *check.proved)))
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "the handshake proved another key than the knock"});
    // The handshake's end proves the key (its certificate alone does not: anyone may send a
    // member's). A member is proven here, before the opening exchange, so no newcomer can take
    // its place during it; where it came from is now a member's address.
    if (entry && remote_is_member(*st, *check.proved)) {
        entry->place.prove();
        if (entry->from) member_came_from(*st, *check.proved, *entry->from);
    } else if (entry && !entry->place.demote()) {
        // Not a member: a place taken at a member's address is a stranger's from here on, and
        // goes where strangers have no room; the members' reserve stays theirs.
        co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "no place for a stranger from this address"});
    }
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
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(op) || std::move(expiry));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(HandshakeError{HandshakeError::Kind::TimedOut, "handshake timed out"});
}

bool whole_client_hello_waiting(int fd) {
    if (fd < 0) return false;
    std::array<std::uint8_t, 2048> b{};
    const auto n = ::recv(fd, b.data(), b.size(), MSG_PEEK | MSG_DONTWAIT);
    // A handshake record whose first message is a ClientHello, all of the record there.
    if (n < 6 || b[0] != 0x16 || b[5] != 0x01) return false;
    const std::size_t record = (std::size_t{b[3]} << 8) | b[4];
    return static_cast<std::size_t>(n) >= 5 + record;
}

namespace {

// A member is proven once its TLS handshake ends, before its opening exchange: the whole step
// stays within the deadline.
void watch_handshake(const std::shared_ptr<EndpointState>& st, const std::shared_ptr<HandshakeEntry>& entry);

// Ends once the handshake must be dropped: its place's time is up, or a newcomer took it.
awaitable<HandshakeError> handshake_watch(std::shared_ptr<HandshakeEntry> entry) {
    for (;;) {
        const auto ep = entry->dropped_wl.epoch();
        if (entry->dropped) {
            if (entry->timed_out) co_return HandshakeError{HandshakeError::Kind::TimedOut, "handshake timed out"};
            co_return HandshakeError{HandshakeError::Kind::Other, "dropped for a newcomer"};
        }
        co_await aw::wait({&entry->dropped_wl, ep});
    }
}

// What ends a handshake from outside: a newcomer taking its place, or its deadline.
net::Admission::OnEvict dropping(const std::shared_ptr<HandshakeEntry>& entry, bool timed_out) {
    return [weak = std::weak_ptr(entry), timed_out] {
        if (auto e = weak.lock()) {
            e->timed_out = timed_out;
            e->dropped = true;
            e->dropped_wl.notify_all();
        }
    };
}

void watch_handshake(const std::shared_ptr<EndpointState>& st, const std::shared_ptr<HandshakeEntry>& entry) {
    net::watch_deadline(st->ex, entry->place, dropping(entry, true), net::AfterProof::step_goes_on);
}

}  // namespace

std::optional<KnockBytes> read_knock(EndpointState& st, tcp::socket& sock) {
    if (!st.cfg.transport.member_knocks) return std::nullopt;
    KnockBytes k{};
    const auto fd = sock.native_handle();
    // Only a whole knock is read: a TLS record, or anything else, is left for the handshake.
    if (::recv(fd, k.data(), k.size(), MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(k.size()) || k[0] != kKnockByte)
        return std::nullopt;
    if (::recv(fd, k.data(), k.size(), MSG_DONTWAIT) != static_cast<ssize_t>(k.size())) return std::nullopt;
    return k;
}

bool charge_knock(EndpointState& st, const KnockBytes& knock, const asio::ip::address& from) {
    auto is_member = [&st](const EndpointId& id) { return remote_is_member(st, id); };
    if (!st.knocks->named(knock, wall_clock_ms(), is_member)) {
        TDM_DEBUG("a knock that stands for no member; the dial goes on as a stranger's");
        return false;
    }
    // Paid for before it is made, by the budget and, in its lower half, by the source's own
    // allowance; whoever the knock names pays nothing.
    const auto now = net::SourceRates::Clock::now();
    std::lock_guard lk(st.knock_mu);
    const double left = st.knock_budget.tokens(kAllKnockSources, now);
    if (left >= 1.0 && (left >= st.cfg.transport.knock_checks_at_once / 2 + 1.0 ||
                        st.knock_rates.take(st.handshake_door->source_of(from), now))) {
        st.knock_budget.charge(kAllKnockSources, now, 1.0);
        return true;
    }
    TDM_DEBUG("a knock past the checks' budget, dropped unchecked; the dial goes on as a stranger's");
    return false;
}

std::optional<EndpointId> check_knock(EndpointState& st, const KnockBytes& knock, const asio::ip::address& from) {
    auto is_member = [&st](const EndpointId& id) { return remote_is_member(st, id); };
    auto id = st.knocks->check(knock, st.id, wall_clock_ms(), is_member);
    if (!id) {
        TDM_DEBUG("a knock that does not stand; the dial goes on as a stranger's");
        return id;
    }
    const auto now = net::SourceRates::Clock::now();
    std::lock_guard lk(st.knock_mu);
    st.knock_budget.charge(kAllKnockSources, now, -1.0);
    st.knock_rates.give_back(st.handshake_door->source_of(from), now);
    return id;
}

std::shared_ptr<HandshakeEntry> take_handshake_slot(const std::shared_ptr<EndpointState>& st,
                                                   std::optional<asio::ip::address> from, int fd,
                                                   std::optional<EndpointId> knocked) {
    auto entry = std::make_shared<HandshakeEntry>();
    entry->fd = fd;
    entry->from = from;
    entry->knocked = knocked;
    const auto standing = knocked ? net::Standing::proven : net::Standing::stranger;
    auto on_evict = dropping(entry, false);
    // A ClientHello already waiting on the socket is the first step taken, read or not.
    auto first_step = [weak = std::weak_ptr(entry)] {
        auto e = weak.lock();
        return e && whole_client_hello_waiting(e->fd);
    };
    // Over a full share, it may wait for its turn to run its handshake as far as naming its key.
    auto on_turn = [weak = std::weak_ptr(entry)] {
        if (auto e = weak.lock()) {
            e->turn = true;
            e->dropped_wl.notify_all();
        }
    };
    auto place = from ? st->handshake_door->admit(*from, std::move(on_evict), standing, std::move(first_step),
                                                  std::move(on_turn))
                      : st->handshake_door->admit_unsourced(std::move(on_evict), standing);
    if (!place) {
        note_turned_away(*st, net::to_string(place.error()));
        return nullptr;
    }
    entry->place = std::move(*place);
    if (!entry->place.waiting()) watch_handshake(st, entry);
    return entry;
}

awaitable<bool> turn_came(std::shared_ptr<EndpointState> st, tcp::socket& sock, std::shared_ptr<HandshakeEntry> entry) {
    using namespace asio::experimental::awaitable_operators;
    const auto give_up = std::chrono::steady_clock::now() + st->cfg.transport.incoming_handshake_deadline;
    asio::steady_timer tick(sock.get_executor());
    for (;;) {
        const auto ep = entry->dropped_wl.epoch();
        if (entry->turn) {
            watch_handshake(st, entry);
            co_return true;
        }
        {
            std::lock_guard lk(st->mu);
            if (st->closed) co_return false;
        }
        // A peer that hung up meanwhile gives its turn to the next at once.
        pollfd p{sock.native_handle(), POLLRDHUP, 0};
        if (std::chrono::steady_clock::now() >= give_up || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))))
            co_return false;
        tick.expires_after(std::chrono::milliseconds(50));
        auto ticked = tick.async_wait(await_tuple);
        auto dropped = aw::wait({&entry->dropped_wl, ep});
        (void)co_await (std::move(ticked) || std::move(dropped));
    }
}

awaitable<bool> handshake_started(tcp::socket& sock, std::shared_ptr<HandshakeEntry> entry) {
    using namespace asio::experimental::awaitable_operators;
    const auto ep = entry->dropped_wl.epoch();
    if (entry->dropped) co_return false;
    // The listener hands a connection over once its first bytes are in, so they are nearly always
    // here already: going through the reactor for them would put a round of wake-ups between the
    // ClientHello's arrival and its handshake, which no longer overlaps anything on the dialler's side.
    pollfd in{sock.native_handle(), POLLIN, 0};
    if (::poll(&in, 1, 0) > 0 && !(in.revents & POLLNVAL)) co_return true;
    auto readable = sock.async_wait(tcp::socket::wait_read, await_tuple);
    auto dropped = aw::wait({&entry->dropped_wl, ep});
    auto r = co_await (std::move(readable) || std::move(dropped));
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

awaitable<HandshakeResult> accept_handshake(std::shared_ptr<EndpointState> st, std::shared_ptr<TlsChannel> stream,
                                            std::shared_ptr<HandshakeEntry> entry) {
    using namespace asio::experimental::awaitable_operators;
    auto hello = tls_and_hello(st, stream, false, std::nullopt, {}, entry);
    auto watch = handshake_watch(entry);
    auto r = co_await (std::move(hello) || std::move(watch));

    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(std::get<1>(std::move(r)));
}

}  // namespace tdlib::p2p::detail
