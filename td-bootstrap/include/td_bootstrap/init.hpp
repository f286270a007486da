#pragma once
// The daemon's start-up: the dependency initialisation, and the entry the program runs.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/peers.hpp"
#include "td_desktop/daemon/bootstrap.hpp"
#include "td_desktop/daemon/run_mode.hpp"
#include "tdlib/error/error.hpp"

namespace td_bootstrap::init {

// The dependency initialisation: the profile's files (device identity, old blob purge, spool
// directory) and the ports of the daemon core.
boost::asio::awaitable<std::expected<td_desktop::daemon::DaemonDependencies, tdlib::error::Error>> init_dependencies();

// Removal of peer rows whose device is no longer a space member, left behind by earlier
// membership changes; run at start, before the peer node can change peer rows. Each ends with an
// error only when a listing fails; a failed removal is logged and skipped (the row is found again
// at the next start).
boost::asio::awaitable<std::expected<void, std::string>> reconcile_peer_addr_orphans(
    td_core::ports::MemberRepositoryPort& members, td_core::ports::PeerAddressRepository& peer_addresses);
boost::asio::awaitable<std::expected<void, std::string>> reconcile_trusted_peer_orphans(
    td_core::ports::MemberRepositoryPort& members, td_core::ports::TrustedPeerRepositoryPort& trusted_peers);

// The hooks of this composition root.
td_desktop::daemon::DaemonHooks daemon_hooks();

// Runs the daemon in `mode` with this composition root.
std::expected<void, tdlib::error::Error> run_daemon(td_desktop::daemon::DaemonRunMode mode);

}  // namespace td_bootstrap::init
