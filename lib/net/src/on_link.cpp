/*
 * Answers which addresses are reached directly, without a gateway, and which network an address
 * belongs to. Queries unwrap IPv4-mapped addresses, then compare them with routes_, a cached list
 * that a loader callback fills. There is no background refresh: a query that finds the list older
 * than refresh_ reloads it while holding mu_, so other queries wait for that load. kernel_routes
 * builds such a list from a netlink dump of the routing tables.
 */
#include "tdlib/net/on_link.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tdlib::net {

namespace {

using boost::asio::ip::address;

address unmapped(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool contains(const OnLinkTable::Route& r, const address& a) {
    // A zero-length prefix would match every address of its family, so it never counts as on-link.
    if (r.net.is_v4() != a.is_v4() || r.bits == 0) return false;
    std::array<unsigned char, 16> n{}, x{};
    std::size_t len = 0;
    if (a.is_v4()) {
        const auto nb = r.net.to_v4().to_bytes(), xb = a.to_v4().to_bytes();
        std::copy(nb.begin(), nb.end(), n.begin());
        std::copy(xb.begin(), xb.end(), x.begin());
        len = 4;
    } else {
        const auto nb = r.net.to_v6().to_bytes(), xb = a.to_v6().to_bytes();
        std::copy(nb.begin(), nb.end(), n.begin());
        std::copy(xb.begin(), xb.end(), x.begin());
        len = 16;
    }
    const unsigned bits = std::min<unsigned>(r.bits, static_cast<unsigned>(len * 8));
    for (unsigned i = 0; i < len; ++i) {
        const unsigned from = i * 8;
        if (from >= bits) break;
        // Whole bytes compare under 0xff, the last partial one under its high bits. For a /20,
        // byte 2 has from = 16 and 4 bits left: 0xff00 >> 4 is 0xff0, cut to 0xf0.
        const auto mask = bits - from >= 8 ? 0xffu : (0xff00u >> (bits - from)) & 0xffu;
        if ((n[i] & mask) != (x[i] & mask)) return false;
    }
    return true;
}

// Closes the socket on each return path of kernel_routes.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

OnLinkTable::OnLinkTable(Loader load, std::chrono::milliseconds refresh) : load_(std::move(load)), refresh_(refresh) {}

void OnLinkTable::refresh_locked() {
    const auto now = std::chrono::steady_clock::now();
    if (!loaded_ || now - *loaded_ >= refresh_) {
        // Stamped before the load, so a failing loader is tried once per refresh_ rather than on
        // every query. After a failure the previous routes stay in use.
        loaded_ = now;
        if (auto r = load_ ? load_() : std::nullopt) routes_ = std::move(*r);
    }
}

bool OnLinkTable::on_link(const address& raw) {
    const auto a = unmapped(raw);
    if (a.is_loopback()) return true;
    std::lock_guard lk(mu_);
    refresh_locked();
    for (const auto& r : routes_)
        if (contains(r, a)) return true;
    return false;
}

std::optional<SourceAddress> OnLinkTable::network_of(const address& raw) {
    const auto a = unmapped(raw);
    std::optional<unsigned> bits;
    {
        std::lock_guard lk(mu_);
        refresh_locked();
        for (const auto& r : routes_)
            if (contains(r, a) && (!bits || r.bits > *bits)) bits = r.bits;
    }
    if (!bits && a.is_loopback()) bits = a.is_v4() ? 8u : 128u;
    if (!bits) return std::nullopt;
    const auto whole = source_address(a, true);
    return whole.wider(*bits).value_or(whole);
}

std::optional<SourceAddress> OnLinkTable::shared_of(const address& raw) {
    const auto a = unmapped(raw);
    if (a.is_v4()) return network_of(a);
    const auto source = source_of(a);
    // Only an IPv6 address that is a source of its own is widened, to its /64. One whose source is
    // already wider gives nullopt.
    return source.bits == 128 ? source.wider(64) : std::nullopt;
}

// Returns nullopt on failure, which is distinct from an empty list: refresh_locked keeps its old
// routes for the former and replaces them for the latter.
std::optional<std::vector<OnLinkTable::Route>> OnLinkTable::kernel_routes() {
    Fd s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (s.fd < 0) return std::nullopt;
    // Bounds each receive to one second, so a missing answer ends in nullopt instead of blocking
    // the caller.
    timeval tv{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct {
        nlmsghdr nh;
        rtmsg rt;
    } req{};
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.rt.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return std::nullopt;

    std::vector<Route> out;
    alignas(nlmsghdr) std::array<char, 32768> buf;
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const auto n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // An error or timeout discards the routes gathered so far, so a partial table is never
        // returned as complete.
        if (n <= 0) return std::nullopt;
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != 1) continue;
            // A dump may span several datagrams; this end marker is the only successful way out of
            // the loop.
            if (h->nlmsg_type == NLMSG_DONE) return out;
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
            const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
            if (rt->rtm_type != RTN_UNICAST && rt->rtm_type != RTN_LOCAL) continue;
            // Destination length 0 is the default route, which says nothing about what is on-link.
            if (rt->rtm_dst_len == 0 || (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6)) continue;
            const std::size_t alen = rt->rtm_family == AF_INET ? 4 : 16;
            const void* dst = nullptr;
            bool via_gateway = false;
            auto attr_len = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(rt); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
                // The length check keeps the fixed-size copies below within the attribute.
                if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == alen) dst = RTA_DATA(a);
                // A multipath route counts as going through a gateway without its next hops being
                // examined.
                if (a->rta_type == RTA_GATEWAY || a->rta_type == RTA_VIA || a->rta_type == RTA_MULTIPATH) via_gateway = true;
            }
            if (via_gateway || !dst) continue;
            Route r;
            r.bits = rt->rtm_dst_len;
            if (alen == 4) {
                boost::asio::ip::address_v4::bytes_type b{};
                std::memcpy(b.data(), dst, 4);
                r.net = boost::asio::ip::address_v4(b);
            } else {
                boost::asio::ip::address_v6::bytes_type b{};
                std::memcpy(b.data(), dst, 16);
                r.net = boost::asio::ip::address_v6(b);
            }
            out.push_back(r);
        }
    }
}

std::shared_ptr<OnLinkTable> OnLinkTable::system() {
    // Created on first use and shared by all callers, so they also share one route cache.
    static const auto table = std::make_shared<OnLinkTable>();
    return table;
}

}  // namespace tdlib::net
