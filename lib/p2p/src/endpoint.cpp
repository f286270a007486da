// The endpoint: binding the listener, its tasks (accepting, relays, discovery), and what it
// tells about itself. The steps live in files named after them (see endpoint_state.hpp).

#include "tdlib/p2p/endpoint.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/ip/v6_only.hpp>

#include "discovery_service.hpp"
#include "endpoint_state.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/p2p/publish_filter.hpp"
#include "tdlib/p2p/relay.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using detail::EndpointState;
using detail::MuxCore;
namespace aw = tdlib::async::detail;

namespace {

// Every party speaks first here (its ClientHello), so the kernel holds a connection until its
// first bytes arrive: a party that sends nothing takes no place at the handshake door for this
// long, and a genuine one is accepted with its ClientHello already in, its first step taken, so
// strangers churning its address cannot take its place before its handshake is read. Past it, a
// silent connection is accepted like any other (as it is when the kernel's queue of waiting
// connections overflows), and the door's own rule holds it.
constexpr int kFirstBytesWaitSeconds = 1;

}  // namespace

Endpoint::Endpoint(std::shared_ptr<detail::EndpointState> s) : s_(std::move(s)) {}

// The discovery callbacks hold the state by shared pointer, so dropping the endpoint does not by
// itself stop its tasks; close does. After an explicit close this call returns without effect.
Endpoint::~Endpoint() { close(0, {}); }

// Builds the state, then the listener, and starts tasks only after the last check that can fail,
// so a bind that returns an error leaves no task running. Keep new failure paths above the first
// spawn.
std::expected<std::shared_ptr<Endpoint>, BindError> Endpoint::bind(async::Executor ex, EndpointConfig config) {
    auto st = std::make_shared<EndpointState>();
    st->ex = ex;
    st->cfg = std::move(config);
    // Comes before open_doors, which is handed the whole state and so sees the transport settings
    // already adjusted.
    detail::fit_to_descriptors(st->cfg.transport, st->cfg.reserved_descriptors);
    detail::open_doors(*st);
    st->alpns = st->cfg.alpns;
    // Exceptions from deriving the keys become a BindError, so the caller has one way to learn of
    // failure.
    try {
        st->id = public_key_of(st->cfg.secret_seed);
        st->signing_key = std::make_unique<const detail::SigningKey>(st->cfg.secret_seed);
    } catch (const std::exception& e) {
        return std::unexpected(BindError{e.what()});
    }
    // The selector reads the list installed at the time of each handshake.
    st->selector = [raw = st.get()](const std::vector<std::string>& offered) -> std::optional<std::string> {
        // The selector captures a raw pointer because it is stored in the state itself: a shared
        // pointer would be a cycle that keeps the state alive.
        std::lock_guard lk(raw->mu);
        // The other side's order decides: if it offers a, b and the installed list is b, a, the
        // answer is a. With no match the result is empty.
        for (const auto& o : offered)
            if (std::find(raw->alpns.begin(), raw->alpns.end(), o) != raw->alpns.end()) return o;
        return std::nullopt;
    };
    // Takes the address of st->selector, so the selector is assigned first and must stay where it
    // is while the context can call it.
    auto tls = detail::make_tls_context(st->cfg.secret_seed, &st->selector);
    if (!tls) return std::unexpected(BindError{"TLS set-up: " + tls.error()});
    st->tls = std::move(*tls);

    boost::system::error_code ec;
    auto ip = asio::ip::make_address(st->cfg.bind_ip, ec);
    if (ec) return std::unexpected(BindError{"invalid bind address \"" + st->cfg.bind_ip + "\""});

    // Returns null on failure and leaves the reason in the captured ec, which the loop below
    // reads. Each call opens a fresh acceptor, so nothing of a failed try carries over.
    auto try_bind = [&](const asio::ip::address& a, std::uint16_t port) -> std::unique_ptr<tcp::acceptor> {
        auto acc = std::make_unique<tcp::acceptor>(ex);
        const tcp::endpoint ep(a, port);
        acc->open(ep.protocol(), ec);
        if (ec) return nullptr;
        // Lets a listener on the unspecified IPv6 address take IPv4 connections as well. It must
        // precede the bind; an error here is overwritten by the next call and does not fail the
        // attempt.
        if (a.is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
        acc->set_option(tcp::acceptor::reuse_address(true), ec);
        acc->bind(ep, ec);
        if (ec) return nullptr;
        acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return nullptr;
        // Best effort: without it the door's rule still holds, only with less room for a slow party.
        (void)::setsockopt(acc->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &kFirstBytesWaitSeconds,
                           sizeof kFirstBytesWaitSeconds);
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
        // Port 0 asks the kernel for any free port. It is tried on the same address before moving
        // on to the next one.
        if (!st->acceptor) st->acceptor = try_bind(a, 0);
        if (st->acceptor) break;
        // Overwritten on each pass, so the error returned is that of the last address tried.
        failure = ec.message();
    }
    if (!st->acceptor) return std::unexpected(BindError{failure});
    // Emptying the list here is enough to turn relays off: the URL check, the flags and the relay
    // tasks below all run over it.
    if (st->cfg.disable_relays) st->cfg.relay_urls.clear();
    for (const auto& url : st->cfg.relay_urls)
        if (!parse_relay_url(url)) return std::unexpected(BindError{"invalid relay URL \"" + url + "\""});
    // One flag per relay URL, at the same index. relay_home is given that index and dial_address
    // pairs the two lists by it, so they must keep the same length and order.
    st->relay_registered.assign(st->cfg.relay_urls.size(), false);
    st->member_keys = st->cfg.member_keys;
    // Asks the socket for its address, since after a bind to port 0 only the kernel knows the
    // port.
    const auto local = st->acceptor->local_endpoint(ec);
    st->bound.port = local.port();
    if (st->bound.preferred_unavailable && st->bound.port == st->cfg.preferred_port) st->bound.preferred_unavailable = false;
    st->bound_addr = detail::to_socket_addr(local);
    st->bound_unspecified = local.address().is_unspecified();
    st->bound_v6 = local.address().is_v6();

    auto task = async::spawn(ex, detail::accept_loop(st));
    st->accept_task = task.abort_handle();
    for (std::size_t i = 0; i < st->cfg.relay_urls.size(); ++i)
        st->relay_tasks.push_back(async::spawn(ex, detail::relay_home(st, i)).abort_handle());
    if (st->cfg.discovery) {
        detail::DiscoveryParams p;
        p.id = st->id;
        p.secret_seed = st->cfg.secret_seed;
        p.cfg = st->cfg.discovery_settings;
        // Called anew for each announcement, so the addresses sent are those current at that time.
        // A configured filter replaces the default one; it is not applied on top of it.
        p.published = [st] {
            auto addrs = detail::listen_addrs(*st);
            return st->cfg.publish_filter ? st->cfg.publish_filter(std::move(addrs))
                                          : filter_published_addrs(std::move(addrs));
        };
        // Addresses learned here go into the same book that connect reads when it orders its
        // dials, so a peer heard on the local network can be dialled by id alone.
        p.learned = [st](const EndpointId& id, const std::vector<SocketAddr>& addrs) { st->book.add(id, addrs); };
        st->discovery_task = async::spawn(ex, detail::run_discovery(std::move(p))).abort_handle();
    }
    TDM_DEBUG("endpoint bound", {"endpoint_id", st->id.to_hex()}, {"port", static_cast<unsigned>(st->bound.port)});
    return std::make_shared<Endpoint>(std::move(st));
}

EndpointId Endpoint::id() const { return s_->id; }
BoundPort Endpoint::bound_port() const { return s_->bound; }
// This reference and the address book's point into the shared state, so they must not be kept
// longer than it lives.
const TransportConfig& Endpoint::transport() const { return s_->cfg.transport; }
AddressBook& Endpoint::address_book() const { return s_->book; }

// Lists only relays registered at this moment: with relays A and B and flags false, true, just B
// is included. The result can therefore differ from call to call.
DialAddress Endpoint::dial_address() const {
    DialAddress d;
    d.id = s_->id;
    d.direct = detail::listen_addrs(*s_);
    std::lock_guard lk(s_->mu);
    for (std::size_t i = 0; i < s_->relay_registered.size(); ++i)
        if (s_->relay_registered[i]) d.relay_urls.push_back(s_->cfg.relay_urls[i]);
    return d;
}

// Addresses of open connections come first, marked true; those from the book follow, marked false.
// An address already listed is not added again, so a connected one does not reappear as unused.
std::optional<std::vector<PathInfo>> Endpoint::paths(const EndpointId& peer) const {
    std::vector<PathInfo> out;
    {
        std::lock_guard lk(s_->mu);
        for (const auto& l : s_->live) {
            if (l.remote != peer) continue;
            const auto core = l.core.lock();
            // The list holds weak references, so an entry may outlast its connection; one that is
            // gone or has a close reason is not a path.
            if (!core || core->close_reason()) continue;
            if (std::none_of(out.begin(), out.end(), [&](const PathInfo& p) { return p.remote == l.addr; }))
                out.push_back({l.addr, true});
        }
    }
    for (const auto& a : s_->book.addresses(peer)) {
        if (std::none_of(out.begin(), out.end(), [&](const PathInfo& p) { return p.remote == a; }))
            out.push_back({a, false});
    }
    // Nothing known is reported as no value, not as an empty list.
    if (out.empty()) return std::nullopt;
    return out;
}

// The selector reads this list under the same lock, so handshakes that choose a protocol from now
// on use the new one. Connections already made are not touched here.
void Endpoint::set_alpns(std::vector<std::string> alpns) {
    std::lock_guard lk(s_->mu);
    s_->alpns = std::move(alpns);
}

void Endpoint::set_member_keys(std::vector<EndpointId> keys) {
    {
        std::lock_guard lk(s_->mu);
        s_->member_keys = std::move(keys);
    }
    // Notified after the keys are in place and the lock is released, so a woken task can take the
    // lock at once and finds the new keys.
    s_->member_keys_wl.notify_all();
}

std::vector<std::string> Endpoint::alpns() const {
    std::lock_guard lk(s_->mu);
    return s_->alpns;
}

awaitable<std::optional<Connection>> Endpoint::accept() {
    auto st = s_;
    for (;;) {
        // The epoch is read before the queue is checked. A notification that falls between the
        // check and the wait then changes it, and the wait does not sleep through the arrival.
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

// State is changed and emptied under the lock, while connections are closed after it is released.
// The first call wins: later ones return at once, so its code and reason stand.
void Endpoint::close(std::uint64_t code, std::string_view reason) {
    std::vector<std::shared_ptr<MuxCore>> cores;
    // Takes over the connections nobody accepted. Being declared outside the locked block, it is
    // destroyed on return, so their destructors do not run under the mutex.
    std::deque<Connection> pending;
    {
        std::lock_guard lk(s_->mu);
        if (s_->closed) return;
        s_->closed = true;
        s_->handshake_door->close();
        s_->connection_door->close();
        for (const auto& l : s_->live)
            if (auto c = l.core.lock()) cores.push_back(std::move(c));
        s_->live.clear();
        pending.swap(s_->incoming);
    }
    s_->accept_task.abort();
    for (const auto& t : s_->relay_tasks) t.abort();
    s_->discovery_task.abort();
    for (const auto& c : cores) c->close(code, reason);
    // Wakes waiting accept calls, which find the queue empty and closed set, and return no
    // connection.
    s_->incoming_wl.notify_all();
}

// The lock covers only the counters and the taking of strong references; the connections are asked
// for their byte counts afterwards. The totals are thus not a snapshot of one instant, and a
// connection closed in between is left out.
EndpointStats Endpoint::stats() const {
    std::vector<std::pair<std::shared_ptr<MuxCore>, bool>> cores;
    EndpointStats out;
    {
        std::lock_guard lk(s_->mu);
        out.handshakes = s_->handshake_door->counters().held;
        out.knocks_checked = s_->knocks->signatures_checked();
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
