// Relays: the registration that lets peers reach this endpoint through a relay (a signed proof
// of the key, then keep-alives and dial announcements), answering the dials it announces, and
// dialling a peer through one.

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "accept_each.hpp"
#include "endpoint_state.hpp"
#include "relay_wire.hpp"
#include "sign.hpp"
#include "tdlib/async/detail/wait.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/p2p/relay.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace detail {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

// A TCP link to the relay at `url`, trying each address its host resolves to.
awaitable<std::expected<tcp::socket, std::string>> relay_link(const async::Executor& ex, const std::string& url) {
    const auto at = parse_relay_url(url);
    if (!at) co_return std::unexpected("invalid relay URL");
    tcp::resolver resolver(ex);
    const std::string port = std::to_string(at->port);
    auto [rec, results] = co_await resolver.async_resolve(at->host, port, await_tuple);
    if (rec) co_return std::unexpected("resolving the relay: " + rec.message());
    std::string failure = "relay has no address";
    for (const auto& entry : results) {
        tcp::socket sock(ex);
        auto [ec] = co_await sock.async_connect(entry.endpoint(), await_tuple);
        if (!ec) {
            tune_socket(sock);
            co_return std::move(sock);
        }
        failure = "relay: " + ec.message();
    }
    co_return std::unexpected(failure);
}

namespace {

namespace aw = tdlib::async::detail;

// What this side sends on a registration's control link besides its pings: vouches for the dials
// it answered that proved a member's key, where the relay takes them. Bounded: the oldest go.
struct ControlLink {
    bool takes_vouches = false;
    bool takes_members = false;
    std::mutex mu;
    std::deque<std::vector<std::uint8_t>> vouches;
    aw::WaitList wl;
    static constexpr std::size_t kMostQueued = 16;

    void vouch(std::vector<std::uint8_t> token) {
        if (!takes_vouches) return;
        {
            std::lock_guard lk(mu);
            if (vouches.size() >= kMostQueued) vouches.pop_front();
            vouches.push_back(std::move(token));
        }
        wl.notify_all();
    }
    std::optional<std::vector<std::uint8_t>> next() {
        std::lock_guard lk(mu);
        if (vouches.empty()) return std::nullopt;
        auto t = std::move(vouches.front());
        vouches.pop_front();
        return t;
    }
};

std::string relay_error_text(const relay_wire::Frame& f) {
    if (f.type == relay_wire::Type::Error) return "relay refused: " + std::string(f.payload.begin(), f.payload.end());
    return "relay sent an unexpected frame";
}

// Answers one dial the relay announced: a new link that claims the dial by its token, then the
// TLS handshake as the accepting side, at the same door as direct handshakes but in no source's
// share: the relay bounds dials per dialer.
// A member's dial is vouched for, so the relay keeps its dialler's next dials apart from strangers'.
awaitable<void> relay_answer(std::shared_ptr<EndpointState> st, std::string url, std::vector<std::uint8_t> token,
                             std::shared_ptr<ControlLink> control) {
    auto slot = take_handshake_slot(st, std::nullopt);
    if (!slot) co_return;
    auto sock = co_await relay_link(st->ex, url);
    if (!sock) co_return;
    if (!co_await relay_wire::write(*sock, relay_wire::Type::Accept, token)) co_return;
    auto f = co_await relay_wire::read(*sock, st->cfg.transport.handshake_timeout);
    if (!f || f->type != relay_wire::Type::Connected) co_return;
    // Where the relay saw the dialler come from, when it says (an older relay does not).
    std::optional<SocketAddr> from;
    if (const auto a = relay_wire::read_dialler_address(f->payload)) from = to_socket_addr(tcp::endpoint(*a, 0));
    const bool member = co_await accept_one(st, std::move(*sock), true, from, std::move(slot));
    if (member) control->vouch(std::move(token));
}

// The members' keys to tell a relay: the first so many, without this endpoint's own or repeats.
std::vector<EndpointId> keys_to_tell(EndpointState& st) {
    std::vector<EndpointId> keys;
    std::lock_guard lk(st.mu);
    for (const auto& k : st.member_keys) {
        if (keys.size() >= kMostMemberKeysTold) break;
        if (k != st.id && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    return keys;
}

void set_registered(EndpointState& st, std::size_t index, bool on) {
    std::lock_guard lk(st.mu);
    st.relay_registered[index] = on;
}

void set_proven_dials(EndpointState& st, const std::string& url, bool on) {
    std::lock_guard lk(st.mu);
    st.relay_proven_dials[url] = on;
}

// Whether a registration at `url` said it takes proven dials; nothing when none said either way.
std::optional<bool> proven_dials(EndpointState& st, const std::string& url) {
    std::lock_guard lk(st.mu);
    const auto it = st.relay_proven_dials.find(url);
    if (it == st.relay_proven_dials.end()) return std::nullopt;
    return it->second;
}

bool plain_only(EndpointState& st, const std::string& url) {
    std::lock_guard lk(st.mu);
    return st.relay_plain_only.contains(url);
}

void set_plain_only(EndpointState& st, const std::string& url) {
    std::lock_guard lk(st.mu);
    st.relay_plain_only.insert(url);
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
                  {"error", challenge ? relay_error_text(*challenge) : challenge.error()});
        co_return false;
    }
    const auto sig = st->signing_key->sign(relay_wire::proof_message(challenge->payload, st->id));
    if (!co_await relay_wire::write(*sock, relay_wire::Type::Proof, sig)) co_return false;
    auto done = co_await relay_wire::read(*sock, limit);
    if (!done || done->type != relay_wire::Type::Registered) {
        TDM_DEBUG("relay registration failed", {"relay", url}, {"error", done ? relay_error_text(*done) : done.error()});
        co_return false;
    }
    set_registered(*st, index, true);
    TDM_DEBUG("registered with relay", {"relay", url});
    auto control = std::make_shared<ControlLink>();
    const std::uint8_t takes = done->payload.empty() ? 0 : done->payload[0];
    control->takes_vouches = (takes & relay_wire::kTakesVouches) != 0;
    control->takes_members = (takes & relay_wire::kTakesMembers) != 0;
    set_proven_dials(*st, url, (takes & relay_wire::kTakesProvenDials) != 0);

    // Pings go out every keep-alive interval; a relay silent for two of them is gone.
    const auto keep_alive = st->cfg.relay.keep_alive;
    auto reader = [&]() -> awaitable<void> {
        for (;;) {
            auto f = co_await relay_wire::read(*sock, 2 * keep_alive + limit);
            if (!f) co_return;
            if (f->type == relay_wire::Type::Incoming && f->payload.size() == relay_wire::kTokenSize) {
                (void)async::spawn(st->ex, relay_answer(st, url, std::move(f->payload), control));
            } else if (f->type != relay_wire::Type::Pong) {
                co_return;
            }
        }
    };
    // The link's one writer: the members' keys first and again as they change (where the relay
    // takes them), vouches as they come, a ping every keep-alive interval.
    auto writer = [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        auto ping_at = std::chrono::steady_clock::now() + keep_alive;
        std::optional<std::uint64_t> told;  // the keys' epoch last told
        for (;;) {
            const auto ep = control->wl.epoch();
            const auto keys_ep = st->member_keys_wl.epoch();
            if (control->takes_members && told != keys_ep) {
                const auto keys = keys_to_tell(*st);
                // Nothing to tell a relay that was told nothing yet.
                const auto payloads = told || !keys.empty() ? relay_wire::members_payloads(keys)
                                                            : std::vector<std::vector<std::uint8_t>>{};
                for (const auto& payload : payloads)
                    if (!co_await relay_wire::write(*sock, relay_wire::Type::Members, payload)) co_return;
                told = keys_ep;
            }
            while (auto token = control->next())
                if (!co_await relay_wire::write(*sock, relay_wire::Type::Vouch, *token)) co_return;
            if (std::chrono::steady_clock::now() >= ping_at) {
                if (!co_await relay_wire::write(*sock, relay_wire::Type::Ping)) co_return;
                ping_at = std::chrono::steady_clock::now() + keep_alive;
            }
            t.expires_at(ping_at);
            auto ping_due = t.async_wait(await_tuple);
            auto woken = aw::wait({&control->wl, ep}, {&st->member_keys_wl, keys_ep});
            co_await (std::move(ping_due) || std::move(woken));
        }
    };
    auto reading = reader();
    auto writing = writer();
    co_await (std::move(reading) || std::move(writing));

    set_registered(*st, index, false);
    close_socket(*sock);
    TDM_DEBUG("relay registration lost", {"relay", url});
    co_return true;
}

}  // namespace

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
        co_await t.async_wait(await_tuple);
        wait = std::min(wait * 2, st->cfg.relay.retry_max);
    }
}

namespace {

// What the relay did with a dial's link, when it did not put it through.
struct LinkReply {
    bool spoke = false;       // it sent a frame (an answer, or a refusal)
    bool unanswered = false;  // it closed the link without a word after the proven dial's first frame
};

// A link to the relay at `url` on which it said "connected" to a dial of `id`: a plain dial, or
// one that proves this endpoint's key (the relay then keeps this dialler's places apart from
// those of others at its address).
awaitable<std::expected<tcp::socket, std::string>> dial_link(std::shared_ptr<EndpointState> st, const std::string& url,
                                                              const EndpointId& id, bool proven, LinkReply& reply) {
    const auto limit = st->cfg.transport.handshake_timeout;
    auto sock = co_await relay_link(st->ex, url);
    if (!sock) co_return std::unexpected(sock.error());
    if (proven) {
        std::vector<std::uint8_t> first(id.bytes.begin(), id.bytes.end());
        first.insert(first.end(), st->id.bytes.begin(), st->id.bytes.end());
        if (!co_await relay_wire::write(*sock, relay_wire::Type::DialAs, first)) co_return std::unexpected("relay link lost");
        auto challenge = co_await relay_wire::read(*sock, limit);
        if (!challenge) {
            reply.unanswered = challenge.error() != "relay link timed out";
            co_return std::unexpected(challenge.error());
        }
        reply.spoke = true;
        if (challenge->type != relay_wire::Type::Challenge || challenge->payload.size() != relay_wire::kChallengeSize)
            co_return std::unexpected(relay_error_text(*challenge));
        const auto sig = st->signing_key->sign(relay_wire::dial_proof_message(challenge->payload, id));
        if (!co_await relay_wire::write(*sock, relay_wire::Type::Proof, sig)) co_return std::unexpected("relay link lost");
    } else if (!co_await relay_wire::write(*sock, relay_wire::Type::Dial, id.bytes)) {
        co_return std::unexpected("relay link lost");
    }
    auto f = co_await relay_wire::read(*sock, limit);
    if (!f) co_return std::unexpected(f.error());
    reply.spoke = true;
    if (f->type != relay_wire::Type::Connected) co_return std::unexpected(relay_error_text(*f));
    co_return std::move(*sock);
}

}  // namespace

awaitable<HandshakeResult> dial_relay(std::shared_ptr<EndpointState> st, std::string url, EndpointId id,
                                      std::string alpn) {
    // A relay where a registration said it takes proven dials is held to its word: a proven dial
    // it closes unanswered was refused at its door (strangers may fill it), and plain dials there
    // would give up what keeps this dialler apart from them. Where none said either way, a proven
    // dial closed unanswered may be an older relay's answer to a frame it does not know: the dial
    // goes plain on a new link, and only if the relay speaks on that one is it taken for an older
    // relay from then on (a relay closing every link at its door shows nothing either way).
    const auto said = proven_dials(*st, url);
    const bool proven = said.value_or(!plain_only(*st, url));
    LinkReply reply;
    auto sock = co_await dial_link(st, url, id, proven, reply);
    if (!sock && reply.unanswered && !said) {
        LinkReply plain;
        sock = co_await dial_link(st, url, id, false, plain);
        if (plain.spoke) {
            TDM_DEBUG("relay does not take proven dials: dialling plainly", {"relay", url});
            set_plain_only(*st, url);
        }
    }
    if (!sock) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, sock.error()});
    // From here the link is a pipe to the peer: the handshake pins the id end to end.
    auto stream = std::make_shared<TlsChannel>(std::move(*sock), st->tls->native_handle());
    auto r = co_await tls_and_hello(st, std::move(stream), true, id, std::move(alpn));
    if (r) r->relayed = true;
    co_return r;
}

}  // namespace detail

}  // namespace tdlib::p2p
