#pragma once
// Probes every paired peer at once with a fresh dial and counts who answered.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "td_application/errors.hpp"
#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/ports/presence.hpp"

namespace td_application::usecases::presence::ensure_reachable_all {

class EnsureReachableAllUseCase {
public:
    EnsureReachableAllUseCase(std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                              std::shared_ptr<td_core::ports::PresencePort> presence,
                              std::shared_ptr<td_core::clipboard::DeviceIdentityPort> device_identity);

    // Every stored peer but this device, probed in parallel; fails only when the peers cannot be listed.
    boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
    ensure_reachable_all();

private:
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses_;
    std::shared_ptr<td_core::ports::PresencePort> presence_;
    std::shared_ptr<td_core::clipboard::DeviceIdentityPort> device_identity_;
};

}  // namespace td_application::usecases::presence::ensure_reachable_all
