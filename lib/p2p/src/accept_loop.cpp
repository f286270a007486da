// The listener: each incoming socket takes a handshake slot, has its handshake watched, and is
// then admitted under the connection caps (or turned away with a close frame saying why) and
// queued for Endpoint::accept.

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

bool remote_is_member(const EndpointState& st, const EndpointId& id) {
    if (!st.cfg.is_member) return false;
    try {
        return st.cfg.is_member(id);
    } catch (const std::exception& e) {
        TDM_WARN("membership check failed; taking the remote for a stranger", {"error", e.what()});
        return false;
    }
}

}  // namespace

awaitable<void> accept_one(std::shared_ptr<EndpointState> st, tcp::socket sock, bool relayed,
                           std::unique_ptr<HandshakeSlot> slot) {
    tune_socket(sock);
    const auto& t = st->cfg.transport;
    // A link this side opened to answer a relayed dial is not a stranger's socket to the
    // listener (and the relay caps dials per endpoint); it keeps the whole handshake time.
    if (!relayed && !co_await handshake_started(sock, std::min(t.client_hello_timeout, t.handshake_timeout), slot->entry())) {
        TDM_DEBUG("incoming connection sent no handshake; dropping it");
        close_socket(sock);
        co_return;
    }
    auto stream = std::make_shared<TlsChannel>(std::move(sock), st->tls->native_handle());
    auto r = co_await accept_handshake(st, stream, slot->entry(), !relayed);
    if (!r) {
        TDM_DEBUG("incoming handshake failed", {"error", r.error().text});
        co_return;
    }
    r->relayed = relayed;
    std::optional<SourceKey> source;
    if (!relayed) source = r->remote_addr.source();
    const bool member = remote_is_member(*st, r->remote);
    auto core = make_core(*st, *r, false);
    std::expected<Admitted, std::string> admitted;
    {
        std::lock_guard lk(st->mu);
        admitted = admit_locked(*st, core, *r, source, member);
    }
    if (!admitted) {
        note_turned_away(*st, admitted.error());
        co_await refuse_established(std::move(r->stream), admitted.error());
        co_return;
    }
    for (const auto& gone : admitted->evicted) {
        gone->close(0, "evicted for a newcomer");
        note_turned_away(*st, "evicted for a newcomer");
    }
    slot.reset();
    auto conn = start_connection(st, std::move(*r), false, core);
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
        co_return;
    }
    st->incoming_wl.notify_all();
}

awaitable<void> accept_loop(std::shared_ptr<EndpointState> st) {
    co_await accept_each(
        *st->acceptor,
        [&] {
            std::lock_guard lk(st->mu);
            return st->closed;
        },
        [&](tcp::socket sock) {
            boost::system::error_code ec;
            const auto from = sock.remote_endpoint(ec);
            if (ec) return true;
            const auto source = tdlib::net::source_address(from.address());
            {
                std::lock_guard lk(st->mu);
                if (st->closed) return false;
            }
            // Full of handshakes that are making progress: refused before the handshake costs
            // anything (the socket closes here).
            auto slot = take_handshake_slot(st, source);
            if (!slot) {
                note_turned_away(*st, "too many handshakes in flight");
                return true;
            }
            (void)async::spawn(st->ex, accept_one(st, std::move(sock), false, std::move(slot)));
            return true;
        });
}

}  // namespace detail

}  // namespace tdlib::p2p
