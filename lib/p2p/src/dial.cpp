// Dialling: the peer's direct addresses (those given and those the address book knows, the
// families alternated) and its relays, raced with a short delay between starts; the first
// handshake that completes wins and the others are abandoned.

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "endpoint_state.hpp"
#include "tdlib/async/task_set.hpp"
#include "tdlib/log/log.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace detail {

namespace asio = boost::asio;
namespace aw = tdlib::async::detail;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

awaitable<HandshakeResult> dial_one(std::shared_ptr<EndpointState> st, SocketAddr to, EndpointId id,
                                    std::string alpn, bool knock) {
    tcp::socket sock(st->ex);
    const auto target = to_endpoint(to);
    if (!st->cfg.dial_from.empty()) {
        boost::system::error_code bec;
        const auto from = asio::ip::make_address(st->cfg.dial_from, bec);
        if (!bec && from.is_v4() == target.address().is_v4()) {
            sock.open(target.protocol(), bec);
            if (!bec) sock.bind({from, 0}, bec);
            if (bec) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, "cannot dial from " + st->cfg.dial_from + ": " + bec.message()});
        }
    }
    auto [ec] = co_await sock.async_connect(target, await_tuple);
    if (ec) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, ec.message()});
    tune_socket(sock);
    if (knock) {
        const auto k = make_knock(st->cfg.secret_seed, st->id, id, wall_clock_ms());
        auto [wec, n] = co_await asio::async_write(sock, asio::buffer(k), await_tuple);
        if (wec) co_return std::unexpected(HandshakeError{HandshakeError::Kind::Other, wec.message()});
    }
    auto stream = std::make_shared<TlsChannel>(std::move(sock), st->tls->native_handle());
    co_return co_await tls_and_hello(st, std::move(stream), true, id, std::move(alpn));
}

// Where a dial to `id` at `to` goes without a knock (see knock.hpp).
std::string knock_key(const EndpointId& id, const SocketAddr& to) { return id.to_hex() + "@" + to.to_string(); }

// A direct dial: a member is knocked at first; where its listener reads no knock (its TLS
// handshake fails after one), the dial is made again at once without, and, if that gets through,
// that address is dialled without a knock for a while.
awaitable<HandshakeResult> dial_direct(std::shared_ptr<EndpointState> st, SocketAddr to, EndpointId id, std::string alpn) {
    bool knock = st->cfg.transport.member_knocks && remote_is_member(*st, id);
    const auto key = knock_key(id, to);
    if (knock) {
        std::lock_guard lk(st->mu);
        const auto now = Clock::now();
        std::erase_if(st->knock_unread, [now](const auto& e) { return e.second <= now; });
        knock = !st->knock_unread.contains(key);
    }
    auto r = co_await dial_one(st, to, id, alpn, knock);
    if (r || !knock || !r.error().in_tls) co_return r;
    auto plain = co_await dial_one(st, to, id, std::move(alpn), false);
    if (plain) {
        TDM_DEBUG("a peer read no knock; dialling its address without one for a while", {"peer", id.short_hex()},
                  {"addr", to.to_string()});
        std::lock_guard lk(st->mu);
        // Bounded by the peers one dials and their addresses; a full table starts again.
        if (st->knock_unread.size() >= 1024) st->knock_unread.clear();
        st->knock_unread[key] = Clock::now() + kPlainAfterRefusal;
    }
    co_return plain;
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
    const auto start = Clock::now() + index * st->cfg.transport.attempt_delay;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto ep = race->wl.epoch();
        {
            std::lock_guard lk(race->mu);
            if (race->failed >= index) break;  // every earlier attempt failed: go now
        }
        if (Clock::now() >= start) break;
        timer.expires_at(start);
        auto start_at = timer.async_wait(await_tuple);
        auto settled = aw::wait({&race->wl, ep});
        co_await (std::move(start_at) || std::move(settled));
    }
    TDM_DEBUG("dialling", {"peer", id.short_hex()}, {"addr", to.to_string()});
    HandshakeResult r;
    if (to.relay.empty()) {
        auto direct = dial_direct(st, to.addr, id, alpn);
        r = co_await within(std::move(direct), st->cfg.transport.handshake_timeout);
    } else {
        auto relayed = dial_relay(st, to.relay, id, alpn);
        r = co_await within(std::move(relayed), st->cfg.transport.handshake_timeout);

    }
    co_return Attempt{to, std::move(r)};
}

}  // namespace

}  // namespace detail

using boost::asio::awaitable;
using namespace detail;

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
            auto core = make_core(*st, *(*next)->result, true);
            co_return start_connection(st, std::move(*(*next)->result), true, std::move(core));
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

}  // namespace tdlib::p2p
