/*
 * Announces this peer by IPv4 multicast and learns the addresses of others, over one UDP socket
 * shared by two coroutines. The receiver decodes a datagram, drops its own and stale ones, strips
 * addresses of no use elsewhere and passes the rest to `learned`. The announcer rescans the
 * interfaces each round, joins the group on new ones and sends one freshly signed message out of
 * each joined one. run_discovery sets up the socket, clock and filter they use, and its frame must
 * outlive both.
 */
#include "discovery_service.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tdlib/log/log.hpp"
#include "tdlib/p2p/discovery.hpp"

namespace tdlib::p2p::detail {

TD_LOG_MODULE("tdlib::p2p::discovery");

namespace asio = boost::asio;
using udp = asio::ip::udp;
using asio::ip::address_v4;

namespace {

// Errors come back as values in the tuple instead of exceptions, so one failed send or receive
// does not end a loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// IPv4 addresses of the interfaces that are up, multicast-capable and not loopback: the networks
// this device has joined.
std::set<address_v4> multicast_interfaces() {
    std::set<address_v4> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        // getifaddrs may list an interface with no address, hence the null check before the family
        // is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        address_v4::bytes_type b;
        // Both sides are in network byte order, so the bytes are copied unswapped.
        std::memcpy(b.data(), &sin->sin_addr, 4);
        out.insert(address_v4(b));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

asio::awaitable<void> run_discovery(DiscoveryParams p) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const auto group = asio::ip::make_address_v4(p.cfg.group, ec);
    if (ec || !group.is_multicast()) {
        TDM_WARN("discovery off: the group is not an IPv4 multicast address", {"group", p.cfg.group});
        co_return;
    }
    udp::socket sock(ex);
    sock.open(udp::v4(), ec);
    // Set before the bind, as it has no effect on one already made. Each step runs only if the
    // ones before succeeded, so ec still holds the first error when it is logged.
    if (!ec) sock.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) sock.bind(udp::endpoint(address_v4::any(), p.cfg.port), ec);
    if (!ec) sock.set_option(asio::ip::multicast::hops(1), ec);  // never beyond the link
    if (ec) {
        TDM_WARN("discovery off: cannot open its socket", {"port", static_cast<unsigned>(p.cfg.port)},
                 {"error", ec.message()});
        co_return;
    }
    // One clock both stamps outgoing announcements and judges incoming ones; a configured clock
    // replaces the system's for both.
    const auto now_ms = [&]() -> std::uint64_t {
        if (p.cfg.wall_clock_ms) return p.cfg.wall_clock_ms();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    AnnouncementFilter filter(p.cfg.replay_window);

    auto receiver = [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf{};
        udp::endpoint from;
        for (;;) {
            auto [rec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, use_tuple);
            if (rec) {
                // Cancellation ends the loop; other receive errors concern a single datagram and
                // are passed over.
                if (rec == asio::error::operation_aborted) co_return;
                continue;
            }
            auto a = decode_announcement(std::span(buf.data(), n));
            if (!a) {
                TDM_DEBUG("announcement dropped", {"from", from.address().to_string()}, {"error", a.error()});
                continue;
            }
            // Multicast is looped back to the sending host by default, so our own announcements
            // arrive here too.
            if (a->id == p.id) continue;
            if (!filter.admit(*a, now_ms())) {
                TDM_DEBUG("stale or replayed announcement dropped", {"peer", a->id.short_hex()});
                continue;
            }
            // Only addresses another host can dial.
            std::erase_if(a->addrs, [](const SocketAddr& s) { return s.port == 0 || s.is_unspecified() || s.is_loopback(); });
            if (!a->addrs.empty()) p.learned(a->id, a->addrs);
        }
    };
    auto announcer = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ex);
        std::set<address_v4> joined;
        const udp::endpoint to(group, p.cfg.port);
        for (;;) {
            const auto ifaces = multicast_interfaces();
            // Forgetting an address that went away lets the group be joined again should it
            // return.
            std::erase_if(joined, [&](const address_v4& a) { return !ifaces.contains(a); });
            for (const auto& i : ifaces) {
                if (joined.contains(i)) continue;
                boost::system::error_code jec;
                sock.set_option(asio::ip::multicast::join_group(group, i), jec);
                // address_in_use means the membership already exists, so it counts as joined.
                // After another error the interface stays out of the set and is tried again next
                // round.
                if (!jec || jec == asio::error::address_in_use) joined.insert(i);
            }
            // Signed once a round, so all interfaces carry the same time: a peer that hears it on
            // two networks admits the first copy and refuses the second.
            const auto bytes = encode_announcement({p.id, now_ms(), p.published()}, p.secret_seed);
            for (const auto& i : joined) {
                boost::system::error_code oec;
                // The outgoing interface is a setting of the shared socket, so it is changed
                // before each send, and each send is awaited before the next change.
                sock.set_option(asio::ip::multicast::outbound_interface(i), oec);
                if (oec) continue;
                (void)co_await sock.async_send_to(asio::buffer(bytes), to, use_tuple);
            }
            timer.expires_after(p.cfg.interval);
            co_await timer.async_wait(use_tuple);
        }
    };
    // The coroutines use the captures of the two lambdas, which live in the closures in this
    // frame, not in the coroutines' own frames. Awaiting both here keeps those closures alive
    // until they are done.
    auto receiving = receiver();
    auto announcing = announcer();
    co_await (std::move(receiving) || std::move(announcing));

}

}  // namespace tdlib::p2p::detail
