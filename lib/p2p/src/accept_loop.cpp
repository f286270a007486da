// The listener: each incoming socket takes a place at the handshake door, has its handshake
// watched, and is then admitted at the connection door (or turned away with a close frame saying
// why) and queued for Endpoint::accept.

#include "accept_each.hpp"
#include "endpoint_state.hpp"
#include "tdlib/log/log.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace detail {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

// Tells a peer over a cap why it is turned away, then drops the link.
awaitable<void> refuse_established(std::shared_ptr<TlsChannel> stream, std::string_view reason) {
    std::vector<std::uint8_t> out;
    frame::append_close(out, 0, reason);
    if (!stream->encrypt(out)) (void)co_await stream->flush();
    stream->close();
}

}  // namespace

bool remote_is_member(const EndpointState& st, const EndpointId& id) {
    if (!st.cfg.is_member) return false;
    try {
        return st.cfg.is_member(id);
    } catch (const std::exception& e) {
        TDM_WARN("membership check failed; taking the remote for a stranger", {"error", e.what()});
        return false;
    }
}

awaitable<bool> accept_one(std::shared_ptr<EndpointState> st, tcp::socket sock, bool relayed,
                           std::optional<SocketAddr> relayed_from, std::shared_ptr<HandshakeEntry> slot) {
    // The place goes back when this ends, however it ends: the handshake's watcher may hold the
    // entry a while longer.
    struct GiveBack {
        std::shared_ptr<HandshakeEntry> entry;
        ~GiveBack() { entry->place.release(); }
    } give_back{slot};
    tune_socket(sock);
    if (slot->place.waiting() && !co_await turn_came(st, sock, slot)) {
        TDM_DEBUG("incoming connection gave up waiting for a place over its address's share");
        slot->fd = -1;
        close_socket(sock);
        co_return false;
    }
    if (!relayed && !co_await handshake_started(sock, slot)) {
        TDM_DEBUG("incoming connection sent no handshake; dropping it");
        slot->fd = -1;
        close_socket(sock);
        co_return false;
    }
    auto stream = std::make_shared<TlsChannel>(std::move(sock), st->tls->native_handle());
    // No peek at the socket once this side may have closed it (before the place goes back).
    struct ForgetSocket {
        HandshakeEntry& entry;
        ~ForgetSocket() { entry.fd = -1; }
    } forget_socket{*slot};
    auto r = co_await accept_handshake(st, stream, slot);
    if (!r) {
        TDM_DEBUG("incoming handshake failed", {"error", r.error().text});
        co_return false;
    }
    r->relayed = relayed;
    r->relayed_from = relayed_from;
    // A member's handshake place was proven at the handshake's end (not charged to its address's rate).
    const bool member = slot->place.proven();
    auto core = make_core(*st, *r, false);
    auto admitted = admit_connection(st, core, *r, member);
    if (!admitted) {
        note_turned_away(*st, admitted.error());
        co_await refuse_established(std::move(r->stream), admitted.error());
        co_return false;
    }
    slot->place.release();
    auto conn = start_connection(st, std::move(*r), false, core, std::move(*admitted));
    bool queued = false;
    {
        std::lock_guard lk(st->mu);
        if (!st->closed) {
            st->incoming.push_back(conn);
            queued = true;
        }
    }
    if (!queued) {
        conn.close(0, {});
        co_return false;
    }
    st->incoming_wl.notify_all();
    co_return member;
}

namespace {

// A socket whose knock was charged to its source: its signature is checked here, on its own task,
// then it goes on as any other (with a member's place when the knock stands).
awaitable<void> accept_knocked(std::shared_ptr<EndpointState> st, tcp::socket sock, asio::ip::address from,
                               KnockBytes knock) {
    auto knocked = check_knock(*st, knock, from);
    auto slot = take_handshake_slot(st, from, sock.native_handle(), knocked);
    if (!slot) co_return;
    const std::optional<SocketAddr> not_relayed;
    auto one = accept_one(st, std::move(sock), false, not_relayed, std::move(slot));
    (void)co_await std::move(one);
}

}  // namespace

awaitable<void> accept_loop(std::shared_ptr<EndpointState> st) {
    std::function<bool()> closed = [&] {
        std::lock_guard lk(st->mu);
        return st->closed;
    };
    std::function<bool(tcp::socket)> take = [&](tcp::socket sock) {
            boost::system::error_code ec;
            const auto from = sock.remote_endpoint(ec);
            if (ec) return true;
            {
                std::lock_guard lk(st->mu);
                if (st->closed) return false;
            }
            // A member's knock, whole before its ClientHello, gets it a member's place. Its
            // signature is checked on the socket's own task, once its source paid for the
            // check: accepting never waits for one. Any other knock goes on as a stranger's here.
            if (auto knock = read_knock(*st, sock); knock && charge_knock(*st, *knock, from.address())) {
                (void)async::spawn(st->ex, accept_knocked(st, std::move(sock), from.address(), *knock));
                return true;
            }
            // Refused before the handshake costs anything (the socket closes here).
            auto slot = take_handshake_slot(st, from.address(), sock.native_handle());
            if (!slot) return true;
            (void)async::spawn(st->ex, accept_one(st, std::move(sock), false, std::nullopt, std::move(slot)));
            return true;
        };
    co_await accept_each(*st->acceptor, std::move(closed), std::move(take));
}

}  // namespace detail

}  // namespace tdlib::p2p
