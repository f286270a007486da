#pragma once
// The running side of local-network discovery: announces on every multicast-capable IPv4
// interface (joining the group on each, as interfaces come and go) and feeds what it admits to
// `learned`.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p::detail {

struct DiscoveryParams {
    EndpointId id;
    std::array<std::uint8_t, 32> secret_seed{};
    DiscoveryConfig cfg;
    // The addresses to announce, already filtered for publishing.
    std::function<std::vector<SocketAddr>()> published;
    std::function<void(const EndpointId&, const std::vector<SocketAddr>&)> learned;
};

// Runs until cancelled; returns at once when the group cannot be used.
boost::asio::awaitable<void> run_discovery(DiscoveryParams p);

}  // namespace tdlib::p2p::detail
