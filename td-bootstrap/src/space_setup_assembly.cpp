#include "td_bootstrap/space_setup_assembly.hpp"

#include "td_application/proof/hmac_proof_service.hpp"
#include "td_infra/network/local_identity_placeholder.hpp"
#include "td_infra/network/presence_placeholder.hpp"
#include "tdlib/log/log.hpp"

namespace td_bootstrap::space_setup {

boost::asio::awaitable<std::expected<void, std::string>> PlaceholderPeerRouter::shutdown() {
    co_return std::expected<void, std::string>{};
}

std::shared_ptr<td_desktop::daemon::PeerRouter> PeerRouterCell::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(router_, nullptr);
}

SpaceSetupAssembly build_space_setup_assembly(const composition::AssembledDependencies& deps) {
    using td_infra::network::local_identity_placeholder::FileLocalIdentity;
    SpaceSetupAssembly out;
    // Identity, then the node bound with it, then its protocol handlers (presence first among
    // those the daemon core reaches), then the router.
    out.identity = std::make_shared<FileLocalIdentity>(deps.paths.vault_dir / FileLocalIdentity::kFileName);
    out.presence = std::make_shared<td_infra::network::presence_placeholder::UnknownPresence>();
    out.router_slot = std::make_shared<PeerRouterCell>(std::make_shared<PlaceholderPeerRouter>());
    // Keys the proof service learned are dropped whenever the session's key is set or cleared
    // (lock, factory reset, a new space).
    out.proof = std::make_shared<td_application::proof::HmacProofService>(
        deps.space_access, [session = deps.session] { return session.generation(); });
    out.roster = std::make_shared<td_application::facade::roster::facade::MemberRosterFacade>(
        deps.member_repository, deps.peer_address_repository, deps.trusted_peer_repository, out.identity, out.presence);
    TD_INFO("td_bootstrap::space_setup",
            "Slice 2/3 SpaceSetupFacade + MemberRosterFacade + ClipboardSyncFacade + BlobTransferFacade assembled");
    return out;
}

}  // namespace td_bootstrap::space_setup
