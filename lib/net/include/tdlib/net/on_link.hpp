#pragma once
// Which sources are on a network this machine is directly attached to: the routing table holds a
// route to their prefix with no gateway, on any interface, loopback included. Read from the kernel,
// cached, and read again at most once per refresh interval; the loader is injectable for tests.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tdlib/net/source_address.hpp"

namespace tdlib::net {

class OnLinkTable {
public:
    // A prefix reached with no gateway.
    struct Route {
        boost::asio::ip::address net;
        unsigned bits = 0;
    };
    // Every on-link route, or none when the table cannot be read (the last good one is kept).
    using Loader = std::function<std::optional<std::vector<Route>>()>;

    explicit OnLinkTable(Loader load = kernel_routes, std::chrono::milliseconds refresh = std::chrono::seconds(5));

    // Loopback addresses are always on-link; a default route (prefix length 0) never makes anything so.
    bool on_link(const boost::asio::ip::address& a);
    // The key limits count `a` by (see SourceAddress).
    SourceAddress source_of(const boost::asio::ip::address& a) { return source_address(a, on_link(a)); }
    // The attached network `a` is on (the most specific route to it with no gateway), for limits
    // that count a whole local network as one; none off-link. Loopback is its /8 or ::1 itself.
    std::optional<SourceAddress> network_of(const boost::asio::ip::address& a);
    // The key all the addresses one host may take on its attached network share, for counts a
    // host must not dodge by moving between them: an on-link IPv6 address's /64 (a host may take
    // any address there), an on-link IPv4 address's network; none off-link.
    std::optional<SourceAddress> shared_of(const boost::asio::ip::address& a);

    // The kernel's routes of both families, in every table, over rtnetlink.
    static std::optional<std::vector<Route>> kernel_routes();
    // One table for the process.
    static std::shared_ptr<OnLinkTable> system();

private:
    void refresh_locked();

    Loader load_;
    std::chrono::milliseconds refresh_;
    std::mutex mu_;
    std::vector<Route> routes_;
    std::optional<std::chrono::steady_clock::time_point> loaded_;
};

}  // namespace tdlib::net
