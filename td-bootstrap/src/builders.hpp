#pragma once
// Start-up steps of the dependency initialisation whose failure is logged and does not stop the
// start.
#include <boost/asio/awaitable.hpp>

#include "td_core/ports/peers.hpp"

namespace td_bootstrap::builders {

// Both orphan reconciles (peer addresses, then trusted peers); a failed one logs a warning and the
// start continues.
boost::asio::awaitable<void> reconcile_orphans(td_core::ports::MemberRepositoryPort& members,
                                               td_core::ports::PeerAddressRepository& peer_addresses,
                                               td_core::ports::TrustedPeerRepositoryPort& trusted_peers);

}  // namespace td_bootstrap::builders
