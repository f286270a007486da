#pragma once
// The peer-facing part of the start: the peer node with its protocol handlers, the node identity,
// the pairing proof service, the presence tracker and the member roster.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "td_application/facade/blob_transfer/facade.hpp"
#include "td_application/facade/clipboard_sync/facade.hpp"
#include "td_application/facade/roster/facade.hpp"
#include "td_application/pairing_inbound/orchestrator.hpp"
#include "td_application/pairing_invitation/holder.hpp"
#include "td_application/usecases/pairing/issue_invitation.hpp"
#include "td_bootstrap/assembly.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/ports/presence.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_desktop/daemon/ports.hpp"
#include "td_infra/network/peer_node.hpp"

namespace td_bootstrap::space_setup {

// The running node as the run loop shuts it down; the node bounds the wait itself.
class PeerNodeRouter final : public td_desktop::daemon::PeerRouter {
public:
    explicit PeerNodeRouter(std::shared_ptr<td_infra::network::peer_node::PeerNode> node) : node_(std::move(node)) {}
    boost::asio::awaitable<std::expected<void, std::string>> shutdown() override;

private:
    std::shared_ptr<td_infra::network::peer_node::PeerNode> node_;
};

class PeerRouterCell final : public td_desktop::daemon::PeerRouterSlot {
public:
    explicit PeerRouterCell(std::shared_ptr<td_desktop::daemon::PeerRouter> router) : router_(std::move(router)) {}
    std::shared_ptr<td_desktop::daemon::PeerRouter> take() override;

private:
    std::mutex mutex_;
    std::shared_ptr<td_desktop::daemon::PeerRouter> router_;
};

// Pairing as the daemon runs it: invitations issued here wait in the holder for the sponsor's
// handshake; the orchestrator serves joiners and carries the joiner side and the redeem.
struct PairingAssembly {
    std::shared_ptr<td_application::pairing_invitation::PairingInvitationHolder> holder;
    std::shared_ptr<td_application::usecases::pairing::issue_invitation::IssueInvitationUseCase> issue_invitation;
    td_application::pairing_inbound::PairingInboundHandles handles;
};

struct SpaceSetupAssembly {
    std::shared_ptr<td_infra::network::peer_node::PeerNode> node;
    td_infra::network::peer_node::PeerNodePorts node_ports;
    std::shared_ptr<td_core::ports::LocalIdentityPort> identity;
    std::shared_ptr<PeerRouterCell> router_slot;
    std::shared_ptr<td_core::ports::PresencePort> presence;
    std::shared_ptr<td_core::ProofPort> proof;
    std::shared_ptr<td_application::facade::roster::facade::MemberRosterFacade> roster;
    std::optional<PairingAssembly> pairing;
    // Sending entries to paired devices and the decrypted entries they send; its ingest loop runs
    // from the assembly on.
    std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> clipboard_sync;
    // Publishing files and large images for the paired devices to fetch, through the node's store.
    std::shared_ptr<td_application::facade::blob_transfer::BlobTransferFacade> blob_transfer;
};

// The node's settings from the environment (bind address, relays, discovery, rendezvous service),
// with the listen port kept in the profile's data directory. An invalid relay or discovery value
// fails with a text naming the variable.
std::expected<td_infra::network::peer_node::PeerNodeConfig, std::string> peer_node_config(
    const assembly::AssembledDependencies& deps);

// The name of the file in the data directory that keeps the node's listen port.
inline constexpr const char* kListenPortFile = "peer-listen-port";

// The proof service: keys it learned are dropped whenever the session's key is set or cleared.
std::shared_ptr<td_core::ProofPort> build_proof_service(const assembly::AssembledDependencies& deps);

// The clipboard sync services over one transfer cipher, with the ingest loop started on `executor`.
std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> build_clipboard_sync(
    const assembly::AssembledDependencies& deps, const td_infra::network::peer_node::PeerNodePorts& node_ports,
    std::shared_ptr<td_core::ports::LocalIdentityPort> identity, tdlib::async::Executor executor);

// The blob publish and fetch services over the node's blob store, reporting fetches to local
// clients through the daemon's emitter slot and to the sending peers through the node.
std::shared_ptr<td_application::facade::blob_transfer::BlobTransferFacade> build_blob_transfer(
    const assembly::AssembledDependencies& deps, const td_infra::network::peer_node::PeerNodePorts& node_ports);

// Turns the progress reports receivers send back about this device's outgoing transfers into
// host events, through whichever emitter the slot holds at the time: one progress event per
// report, then a status event for a completed or failed transfer. Ends when the broadcast closes.
boost::asio::awaitable<void> run_outbound_progress_translator(td_infra::network::transfer_progress_adapter::ProgressReceiver progress,
                                                              std::shared_ptr<td_core::HostEventEmitterSlot> emitter);

// Builds the peer node first; its failure is the only way this fails.
boost::asio::awaitable<std::expected<SpaceSetupAssembly, td_infra::network::peer_node::PeerNodeError>>
build_space_setup_assembly(const assembly::AssembledDependencies& deps);

}  // namespace td_bootstrap::space_setup
