#pragma once
// The peer-facing part of the start: the node's identity, the node with its protocol handlers,
// the pairing proof service, the member roster, the inbound ingest and the blob transfer services.
// The peer node, sync, pairing, search and the local API are not part of this daemon yet: their
// ports are bound here, in start order, to placeholders that succeed and never end a task.
#include <memory>
#include <mutex>

#include "td_application/facade/roster/facade.hpp"
#include "td_bootstrap/composition.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/ports/presence.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_desktop/daemon/ports.hpp"

namespace td_bootstrap::space_setup {

// A node with no transport: binding always succeeds; it accepts nothing.
class PlaceholderPeerRouter final : public td_desktop::daemon::PeerRouter {
public:
    boost::asio::awaitable<std::expected<void, std::string>> shutdown() override;
};

class PeerRouterCell final : public td_desktop::daemon::PeerRouterSlot {
public:
    explicit PeerRouterCell(std::shared_ptr<td_desktop::daemon::PeerRouter> router) : router_(std::move(router)) {}
    std::shared_ptr<td_desktop::daemon::PeerRouter> take() override;

private:
    std::mutex mutex_;
    std::shared_ptr<td_desktop::daemon::PeerRouter> router_;
};

struct SpaceSetupAssembly {
    std::shared_ptr<td_core::ports::LocalIdentityPort> identity;
    std::shared_ptr<PeerRouterCell> router_slot;
    std::shared_ptr<td_core::ports::PresencePort> presence;
    std::shared_ptr<td_core::ProofPort> proof;
    std::shared_ptr<td_application::facade::roster::facade::MemberRosterFacade> roster;
};

// Never fails while the node is a placeholder.
SpaceSetupAssembly build_space_setup_assembly(const composition::AssembledDependencies& deps);

}  // namespace td_bootstrap::space_setup
