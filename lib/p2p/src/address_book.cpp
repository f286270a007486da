/*
 * Keeps a bounded, mutex-guarded map of peers to their addresses, latest first; when it is full, a
 * new peer displaces the one least recently added to.
 */
#include "tdlib/p2p/address_book.hpp"

#include <algorithm>

namespace tdlib::p2p {

// At least one of each, so the eviction in add always finds a peer to erase.
AddressBook::AddressBook(std::size_t max_peers, std::size_t max_addrs_per_peer)
    : max_peers_(std::max<std::size_t>(1, max_peers)), max_addrs_(std::max<std::size_t>(1, max_addrs_per_peer)) {}

void AddressBook::add(const EndpointId& id, std::span<const SocketAddr> addrs) {
    if (addrs.empty()) return;
    std::lock_guard lk(mu_);
    if (!peers_.contains(id) && peers_.size() >= max_peers_) {
        // Forget the peer heard of least recently.
        auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                       [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
        peers_.erase(oldest);
    }
    auto& e = peers_[id];
    e.touched = ++clock_;
    // Going backwards while inserting at the front keeps the caller's order: adding A, B to C, A
    // gives A, B, C.
    for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
        if (it->port == 0 || it->is_unspecified()) continue;
        std::erase(e.addrs, *it);
        e.addrs.insert(e.addrs.begin(), *it);
    }
    if (e.addrs.size() > max_addrs_) e.addrs.resize(max_addrs_);
    // A new peer with no usable address must not keep a slot.
    if (e.addrs.empty()) peers_.erase(id);
}

std::vector<SocketAddr> AddressBook::addresses(const EndpointId& id) const {
    std::lock_guard lk(mu_);
    const auto it = peers_.find(id);
    return it == peers_.end() ? std::vector<SocketAddr>{} : it->second.addrs;
}

std::size_t AddressBook::size() const {
    std::lock_guard lk(mu_);
    return peers_.size();
}

}  // namespace tdlib::p2p
