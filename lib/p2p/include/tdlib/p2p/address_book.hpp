#pragma once
// Addresses known per endpoint id, newest first: from successful connects, from the listen
// addresses peers announce when a connection opens, and from discovery. `connect` tries them
// after the addresses it was given, so a peer whose stored address went stale stays reachable.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p {

class AddressBook {
public:
    explicit AddressBook(std::size_t max_peers = 4096, std::size_t max_addrs_per_peer = 16);

    // Remembers `addrs` for `id` as the newest it knows.
    void add(const EndpointId& id, std::span<const SocketAddr> addrs);
    // The addresses known for `id`, newest first.
    std::vector<SocketAddr> addresses(const EndpointId& id) const;
    std::size_t size() const;

private:
    struct Entry {
        std::vector<SocketAddr> addrs;  // newest first
        std::uint64_t touched = 0;
    };
    std::size_t max_peers_;
    std::size_t max_addrs_;
    mutable std::mutex mu_;
    std::uint64_t clock_ = 0;
    std::unordered_map<EndpointId, Entry, EndpointIdHash> peers_;
};

}  // namespace tdlib::p2p
