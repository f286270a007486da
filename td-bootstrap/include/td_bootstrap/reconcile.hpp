#pragma once
// Removal of peer rows whose device is no longer a space member, left behind by earlier
// membership changes. Runs at start, before the peer node can change peer rows.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/peers.hpp"

namespace td_bootstrap::reconcile {

// Each ends with an error only when a listing fails; a failed removal is logged and skipped
// (the row is found again at the next start).
boost::asio::awaitable<std::expected<void, std::string>> reconcile_peer_addr_orphans(
    td_core::ports::MemberRepositoryPort& members, td_core::ports::PeerAddressRepository& peer_addresses);
boost::asio::awaitable<std::expected<void, std::string>> reconcile_trusted_peer_orphans(
    td_core::ports::MemberRepositoryPort& members, td_core::ports::TrustedPeerRepositoryPort& trusted_peers);

// Both, in order; a failed reconcile logs a warning and the start continues.
boost::asio::awaitable<void> reconcile_orphans(td_core::ports::MemberRepositoryPort& members,
                                               td_core::ports::PeerAddressRepository& peer_addresses,
                                               td_core::ports::TrustedPeerRepositoryPort& trusted_peers);

}  // namespace td_bootstrap::reconcile
