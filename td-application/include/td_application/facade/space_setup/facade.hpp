#pragma once
// What the local API and the start-up recovery call to set the space up.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "td_application/errors.hpp"
#include "td_application/usecases/pairing/issue_invitation.hpp"
#include "td_application/usecases/pairing/redeem_invitation.hpp"
#include "td_application/usecases/setup/initialize_space.hpp"
#include "td_application/usecases/setup/switch_space.hpp"
#include "td_application/pairing_inbound/sponsor_handshake.hpp"
#include "td_application/pairing_invitation/holder.hpp"
#include "td_application/pairing_outbound/sponsor_records.hpp"
#include "td_core/ports/migration_backup.hpp"
#include "td_core/ports/presence.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/migration_state.hpp"
#include "td_core/settings/settings_port.hpp"
#include "td_core/settings/setup_status.hpp"

namespace td_application::facade::space_setup::facade {

// Probes every paired peer; its outcome only informs.
class ReachabilityCheck {
public:
    virtual ~ReachabilityCheck() = default;
    virtual boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
    ensure_reachable_all() = 0;
};

// What the setup state, reset and migration progress read and change. A missing holder is
// replaced by an empty one of the facade's own (then nothing can be issued into it).
struct SetupStores {
    std::shared_ptr<td_core::SettingsPort> settings;
    std::shared_ptr<pairing_invitation::PairingInvitationHolder> holder;
    std::shared_ptr<td_core::MigrationStatePort> migration_state;
    std::shared_ptr<td_core::ports::MigrationBackupRepositoryPort> migration_backup;
    // The rows of a join's sponsor, kept or taken back when the start settles an unfinished join.
    std::shared_ptr<pairing_outbound::SponsorRecords> sponsor_records;
};

// A failure that carries only the display text of the port that stopped it.
struct SpaceSetupError {
    std::string message;
    bool refused = false;  // the request conflicts with the device's state, which failed nothing
    const std::string& to_string() const { return message; }
    friend bool operator==(const SpaceSetupError&, const SpaceSetupError&) = default;
};

struct SetupStateView {
    bool has_completed = false;
    std::optional<pairing_invitation::CurrentInvitation> current_invitation;
    std::optional<std::string> device_name;
    // A switch left unfinished by a stop or a vanished sponsor, and what became of it.
    std::optional<usecases::setup::switch_space::InterruptedSwitch> interrupted_switch;
    // Why captures and entries from paired devices are held until a restart finishes a switch.
    std::optional<std::string> held_switch;
    friend bool operator==(const SetupStateView&, const SetupStateView&) = default;
};

enum class MigrationPhaseKind { Prepared, HandshakeDone, Swapped };

struct MigrationProgress {
    std::optional<MigrationPhaseKind> phase;  // none: no switch recorded
    std::uint64_t backup_record_count = 0;
    friend bool operator==(const MigrationProgress&, const MigrationProgress&) = default;
};

class SpaceSetupFacade {
public:
    SpaceSetupFacade(std::shared_ptr<td_core::SetupStatusPort> setup_status,
                     std::shared_ptr<td_core::SpaceAccessPort> space_access,
                     std::shared_ptr<usecases::setup::initialize_space::InitializeSpaceUseCase> initialize_space,
                     std::shared_ptr<usecases::setup::switch_space::SwitchSpaceUseCase> switch_space,
                     std::shared_ptr<ReachabilityCheck> reachability,
                     std::shared_ptr<usecases::pairing::issue_invitation::IssueInvitationUseCase> issue_invitation = {},
                     std::shared_ptr<usecases::pairing::redeem_invitation::RedeemPairingInvitationUseCase> redeem_invitation = {},
                     SetupStores stores = {});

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
    // First at start: holds captures while a confirmed switch is recorded and not finished.
    boost::asio::awaitable<void> hold_recorded_switch();

    // At start, before the session is resumed: a join whose key material is still staged (a
    // first redeem or a switch stopped mid-way) is finished when the sponsor's confirmation was
    // recorded, otherwise undone; a first redeem whose confirmation was recorded is marked set up.
    boost::asio::awaitable<std::expected<void, SpaceSetupError>> settle_unfinished_join();

    boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
    ensure_reachable_all();
    // A probe of every paired peer at a local client's request.
    boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
    refresh_presence();

    // Registers an invitation with the rendezvous service and parks it for the sponsor handshake.
    // Refused, with why, while a space switch runs, holds the device or is recorded unfinished.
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

    // Whether setup is complete, the invitation to show and the settings' device name. The holder
    // is locked only while the invitation is picked, so the three are not read atomically.
    boost::asio::awaitable<std::expected<SetupStateView, SpaceSetupError>> query_setup_state();
    // Forgets every issued invitation (the rendezvous service is not told); whether there was any.
    boost::asio::awaitable<bool> cancel_invitation();
    // Marks the device as not set up and forgets the issued invitations. Keys, space, members,
    // history, settings and a recorded switch phase stay as they are.
    boost::asio::awaitable<std::expected<void, SpaceSetupError>> reset();
    // The recorded switch phase and the number of backed-up records, whatever the phase.
    boost::asio::awaitable<std::expected<MigrationProgress, SpaceSetupError>> query_migration_progress();

    // Probes every paired peer after a change of membership and logs the outcome; never fails.
    boost::asio::awaitable<void> refresh_presence_best_effort();
    // A new receiver of that broadcast; nothing while there is none.
    std::optional<tdlib::async::broadcast::Receiver<pairing_inbound::PairingCompletionNotice>> subscribe_pairing_completion() const;

private:
    // Why this device is leaving its space, so that it neither invites nor joins: a space switch
    // runs, holds the device or is recorded unfinished. None otherwise.
    std::optional<std::string> leaving_space() const;

    std::shared_ptr<td_core::SetupStatusPort> setup_status_;
    std::shared_ptr<td_core::SpaceAccessPort> space_access_;
    std::shared_ptr<usecases::setup::initialize_space::InitializeSpaceUseCase> initialize_space_;
    std::shared_ptr<usecases::setup::switch_space::SwitchSpaceUseCase> switch_space_;
    std::shared_ptr<ReachabilityCheck> reachability_;
    std::shared_ptr<usecases::pairing::issue_invitation::IssueInvitationUseCase> issue_invitation_;
    std::shared_ptr<usecases::pairing::redeem_invitation::RedeemPairingInvitationUseCase> redeem_invitation_;
    std::optional<pairing_inbound::CompletionSender> pairing_completion_;
    SetupStores stores_;
};

}  // namespace td_application::facade::space_setup::facade
