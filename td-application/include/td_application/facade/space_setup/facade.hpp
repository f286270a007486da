#pragma once
// What the local API and the start-up recovery call to set the space up.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "td_application/errors.hpp"
#include "td_application/usecases/pairing/issue_invitation.hpp"
#include "td_application/usecases/pairing/redeem_invitation.hpp"
#include "td_application/usecases/setup/initialize_space.hpp"
#include "td_application/usecases/setup/switch_space.hpp"
#include "td_application/pairing_inbound/sponsor_handshake.hpp"
#include "td_core/ports/presence.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/setup_status.hpp"

namespace td_application::facade::space_setup::facade {

// Probes every paired peer; its outcome only informs.
class ReachabilityCheck {
public:
    virtual ~ReachabilityCheck() = default;
    virtual boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
    ensure_reachable_all() = 0;
};

class SpaceSetupFacade {
public:
    SpaceSetupFacade(std::shared_ptr<td_core::SetupStatusPort> setup_status,
                     std::shared_ptr<td_core::SpaceAccessPort> space_access,
                     std::shared_ptr<usecases::setup::initialize_space::InitializeSpaceUseCase> initialize_space,
                     std::shared_ptr<usecases::setup::switch_space::SwitchSpaceUseCase> switch_space,
                     std::shared_ptr<ReachabilityCheck> reachability,
                     std::shared_ptr<usecases::pairing::issue_invitation::IssueInvitationUseCase> issue_invitation = {},
                     std::shared_ptr<usecases::pairing::redeem_invitation::RedeemPairingInvitationUseCase> redeem_invitation = {});

    boost::asio::awaitable<
        std::expected<usecases::setup::initialize_space::InitializeSpaceResult, InitializeSpaceError>>
    initialize_space(usecases::setup::initialize_space::InitializeSpaceCommand command);

    // Moves this device into the space of the sponsor the invitation names, re-encrypting the
    // local data on the way; after a success, probes the paired peers (whose outcome only informs).
    boost::asio::awaitable<
        std::expected<usecases::setup::switch_space::SwitchSpaceResult, SwitchSpaceError>>
    switch_space(usecases::setup::switch_space::SwitchSpaceCommand command);

    // True when the session was resumed from the secret store (and no recorded switch failed to
    // resume); false when there was nothing to resume.
    boost::asio::awaitable<std::expected<bool, ResumeSessionError>> try_resume_session();

    boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
    ensure_reachable_all();
    // A probe of every paired peer at a local client's request.
    boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
    refresh_presence();

    // Registers an invitation with the rendezvous service and parks it for the sponsor handshake.
    boost::asio::awaitable<std::expected<usecases::pairing::issue_invitation::IssuePairingInvitationResult,
                                         td_core::pairing::InvitationIssueError>>
    issue_pairing_invitation();

    // Joins the space of the sponsor an invitation names, after a best-effort probe of the paired
    // peers that never fails the redeem.
    boost::asio::awaitable<std::expected<usecases::pairing::redeem_invitation::RedeemPairingInvitationResult,
                                         usecases::pairing::redeem_invitation::JoinerPairingError>>
    redeem_pairing_invitation(usecases::pairing::redeem_invitation::RedeemPairingInvitationCommand command);
    // The sponsor side's completion broadcast, given by the pairing orchestrator at composition
    // (before the daemon runs).
    void set_pairing_completion(pairing_inbound::CompletionSender sender);
    // A new receiver of that broadcast; nothing while there is none.
    std::optional<tdlib::async::broadcast::Receiver<pairing_inbound::PairingCompletionNotice>> subscribe_pairing_completion() const;

private:
    // Logs the outcome of a probe of every paired peer; never fails.
    boost::asio::awaitable<void> refresh_presence_after_change();

    std::shared_ptr<td_core::SetupStatusPort> setup_status_;
    std::shared_ptr<td_core::SpaceAccessPort> space_access_;
    std::shared_ptr<usecases::setup::initialize_space::InitializeSpaceUseCase> initialize_space_;
    std::shared_ptr<usecases::setup::switch_space::SwitchSpaceUseCase> switch_space_;
    std::shared_ptr<ReachabilityCheck> reachability_;
    std::shared_ptr<usecases::pairing::issue_invitation::IssueInvitationUseCase> issue_invitation_;
    std::shared_ptr<usecases::pairing::redeem_invitation::RedeemPairingInvitationUseCase> redeem_invitation_;
    std::optional<pairing_inbound::CompletionSender> pairing_completion_;
};

}  // namespace td_application::facade::space_setup::facade
