// Addresses and sockets of the endpoint: conversions, socket options and the addresses it
// listens on.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "endpoint_state.hpp"

namespace tdlib::p2p::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

SocketAddr to_socket_addr(const tcp::endpoint& ep) {
    const auto a = ep.address();
    // A dual-stack socket reports IPv4 peers in mapped form. is_v4() is false for those, so
    // without this step they would come out as IPv6 and not match the same host's plain IPv4
    // address.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return SocketAddr::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes(), ep.port());
    }
    if (a.is_v4()) return SocketAddr::v4(a.to_v4().to_bytes(), ep.port());
    return SocketAddr::v6(a.to_v6().to_bytes(), ep.port());
}

// Not a full inverse of to_socket_addr: an address that was unmapped there comes back as plain
// IPv4, not in mapped form.
tcp::endpoint to_endpoint(const SocketAddr& s) {
    if (s.family == SocketAddr::Family::V4) {
        return {asio::ip::address_v4(std::array<unsigned char, 4>{s.ip[0], s.ip[1], s.ip[2], s.ip[3]}), s.port};
    }
    asio::ip::address_v6::bytes_type b;
    std::copy(s.ip.begin(), s.ip.end(), b.begin());
    return {asio::ip::address_v6(b), s.port};
}

void tune_socket(tcp::socket& sock) {
    // The error is taken and ignored, so a socket that refuses the option stays usable and nothing
    // throws.
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    // Best effort: BBR where the kernel offers it.
    static constexpr char kBbr[] = "bbr";
    (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
}

namespace {

// Addresses of this host's interfaces, for an endpoint bound to the unspecified address.
std::vector<SocketAddr> interface_addrs(bool want_v4, bool want_v6, std::uint16_t port) {
    // Loopback is kept apart and returned only when no other address was found. If the system call
    // fails, the result is empty.
    std::vector<SocketAddr> out, loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        // getifaddrs can list an interface without an address, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        SocketAddr a;
        if (i->ifa_addr->sa_family == AF_INET && want_v4) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::array<std::uint8_t, 4> b;
            // Already in network byte order, as SocketAddr::v4 gets it from to_bytes above, so no
            // swap is needed.
            std::memcpy(b.data(), &sin->sin_addr, 4);
            a = SocketAddr::v4(b, port);
        } else if (i->ifa_addr->sa_family == AF_INET6 && want_v6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::array<std::uint8_t, 16> b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            // Matches fe80::/10: the mask keeps the top two bits, so a second byte from 0x80 to
            // 0xbf counts.
            if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // link-local needs a scope
            a = SocketAddr::v6(b, port);
        } else {
            continue;
        }
        auto& into = a.is_loopback() ? loopback : out;
        // The same address can sit on several interfaces and is listed once.
        if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
    }
    freeifaddrs(list);
    return out.empty() ? loopback : out;
}

}  // namespace

std::vector<SocketAddr> listen_addrs(const EndpointState& st) {
    std::vector<SocketAddr> addrs;
    if (st.bound_unspecified) {
        // IPv4 is always wanted here, IPv6 only when bound_v6 is set. The interfaces are read anew
        // on each call, so the answer can change while the endpoint runs.
        addrs = interface_addrs(true, st.bound_v6, st.bound.port);
    } else {
        addrs.push_back(st.bound_addr);
    }
    return addrs;
}

}  // namespace tdlib::p2p::detail
