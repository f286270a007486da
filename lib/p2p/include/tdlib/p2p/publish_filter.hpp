#pragma once
// Which direct addresses are withheld from what discovery publishes: IPv4 in the shared address
// space (100.64.0.0/10), link-local (169.254.0.0/16) and the benchmarking range (198.18.0.0/15).
// Those are reachable, if at all, only on a path this device cannot name for others. Fetch
// tickets and other dial addresses a caller hands out itself are not filtered.

#include <vector>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p {

bool is_withheld_from_publishing(const SocketAddr& a) noexcept;
// The list without the withheld addresses; the list itself when nothing is withheld.
std::vector<SocketAddr> filter_published_addrs(std::vector<SocketAddr> addrs);

}  // namespace tdlib::p2p
