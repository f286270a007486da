/*
 * Takes a device into a space and out of it again: creating one, switching to another, inviting,
 * joining, resetting, and picking up after a stop. The work itself lies with use cases and ports;
 * this layer sets the order of the steps, refuses what a space switch rules out, and turns errors
 * into its own. After a restart, the setup status and the recorded migration phase together tell
 * whether a join or a switch had been confirmed. Several collaborators are optional, and a missing
 * one often means that its step is skipped.
 */
#include "td_application/facade/space_setup/facade.hpp"

#include <utility>
#include <variant>

#include "td_core/ids.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::facade::space_setup::facade {
namespace {

constexpr const char* kTarget = "td_application::facade::space_setup::facade";
// The two texts differ in what ends the switch: a restart for one that has stopped, waiting for
// one that finishes by itself. `reset` chooses between them by the error's `ends_by_itself`.
constexpr const char* kConfirmedUnfinished =
    "a confirmed space switch is not finished yet; restart the daemon to finish it, then reset";
constexpr const char* kConfirmedBeingFinished =
    "a confirmed space switch is being finished; wait until it has finished, then reset";

using RK = ResumeSessionError::Kind;
using SK = td_core::SpaceAccessError::Kind;

// Missing initialisation and a wrong passphrase both become a keyring miss. That kind and
// corrupted key material go out without a text; the kinds that fall to the default lose their
// kind, so they keep their text.
ResumeSessionError from_space_access(const td_core::SpaceAccessError& e) {
    switch (e.kind) {
        case SK::NotInitialized:
        case SK::WrongPassphrase: return {RK::KeyringMiss, {}};
        case SK::KeyMaterialCorrupted: return {RK::CorruptedKeyMaterial, {}};
        default: return {RK::Internal, e.to_string()};
    }
}

// Drops the phase's data and keeps only which step it is. The visitor has one overload per phase
// and no catch-all, so a new phase in the variant stops the build here until it is mapped.
MigrationPhaseKind phase_kind(const td_core::MigrationPhase& phase) {
    struct Kind {
        MigrationPhaseKind operator()(const td_core::MigrationPhase::Prepared&) const { return MigrationPhaseKind::Prepared; }
        MigrationPhaseKind operator()(const td_core::MigrationPhase::HandshakeDone&) const {
            return MigrationPhaseKind::HandshakeDone;
        }
        MigrationPhaseKind operator()(const td_core::MigrationPhase::Swapped&) const { return MigrationPhaseKind::Swapped; }
    };
    return std::visit(Kind{}, phase.value);
}

}  // namespace

SpaceSetupFacade::SpaceSetupFacade(
    std::shared_ptr<td_core::SetupStatusPort> setup_status, std::shared_ptr<td_core::SpaceAccessPort> space_access,
    std::shared_ptr<usecases::setup::initialize_space::InitializeSpaceUseCase> initialize_space,
    std::shared_ptr<usecases::setup::switch_space::SwitchSpaceUseCase> switch_space,
    std::shared_ptr<ReachabilityCheck> reachability,
    std::shared_ptr<usecases::pairing::issue_invitation::IssueInvitationUseCase> issue_invitation,
    std::shared_ptr<usecases::pairing::redeem_invitation::RedeemPairingInvitationUseCase> redeem_invitation,
    SetupStores stores)
    : setup_status_(std::move(setup_status)),
      space_access_(std::move(space_access)),
      initialize_space_(std::move(initialize_space)),
      switch_space_(std::move(switch_space)),
      reachability_(std::move(reachability)),
      issue_invitation_(std::move(issue_invitation)),
      redeem_invitation_(std::move(redeem_invitation)),
      stores_(std::move(stores)) {
    // The caller may leave the holder out. One is made here because `query_setup_state`,
    // `cancel_invitation` and `reset` use it without a null check; the other stores stay optional
    // and are tested where they are used.
    if (!stores_.holder) stores_.holder = std::make_shared<pairing_invitation::PairingInvitationHolder>();
}

boost::asio::awaitable<std::expected<usecases::setup::initialize_space::InitializeSpaceResult, InitializeSpaceError>>
SpaceSetupFacade::initialize_space(usecases::setup::initialize_space::InitializeSpaceCommand command) {
    auto span = TD_INFO_SPAN(kTarget, "initialize_space");
    auto in_span = span.enter();
    auto result = co_await initialize_space_->execute(std::move(command));
    // Runs only once the space exists, and its outcome is just logged, so unreachable peers cannot
    // turn a successful setup into an error. `switch_space` does the same.
    if (result) co_await refresh_presence_best_effort();
    co_return result;
}

boost::asio::awaitable<std::expected<usecases::setup::switch_space::SwitchSpaceResult, SwitchSpaceError>>
SpaceSetupFacade::switch_space(usecases::setup::switch_space::SwitchSpaceCommand command) {
    auto span = TD_INFO_SPAN(kTarget, "switch_space");
    auto in_span = span.enter();
    auto result = co_await switch_space_->execute(std::move(command));
    if (result) co_await refresh_presence_best_effort();
    co_return result;
}

// Needs the switch use case to be present, as `switch_space` and the last step of
// `try_resume_session` do.
boost::asio::awaitable<void> SpaceSetupFacade::hold_recorded_switch() { co_await switch_space_->hold_if_recorded(); }

// True means that the session is open and a pending switch, if there was one, has been resumed.
// False is no error: either setup is not complete, which is asked first so that space access is
// left alone, or space access itself answered false.
boost::asio::awaitable<std::expected<bool, ResumeSessionError>> SpaceSetupFacade::try_resume_session() {
    auto span = TD_INFO_SPAN(kTarget, "try_resume_session");
    auto in_span = span.enter();
    auto status = co_await setup_status_->get_status();
    if (!status) co_return std::unexpected(ResumeSessionError{RK::Internal, status.error().to_string()});
    if (!status->has_completed) co_return false;

    // Space access keys the session by profile, not by this id.
    td_core::SpaceId any_space(td_core::new_random_id());
    auto resumed = co_await space_access_->try_resume_session(std::move(any_space));
    if (!resumed) co_return std::unexpected(from_space_access(resumed.error()));
    if (!*resumed) co_return false;

    // Runs only with the session open. A failure here fails the whole call although the session
    // has been resumed by then, so this error does not mean that the session is still closed.
    if (auto r = co_await switch_space_->resume_pending(); !r) {
        auto text = r.error().to_string();
        TD_WARN(kTarget, "switch-space resume_pending failed during try_resume_session", {"error", text});
        co_return std::unexpected(ResumeSessionError{RK::Internal, "migration resume failed: " + text});
    }
    co_return true;
}

// Cleans up after a join or a switch that stopped midway: it works out from the records whether
// the sponsor had confirmed, settles the staged key to match, keeps or takes back the sponsor's
// record, and corrects the setup status. The status has to come last, for its space id and its
// incomplete flag are the evidence of a first join's confirmation. If settling the key fails, that
// evidence is still there for the next run.
boost::asio::awaitable<std::expected<void, SpaceSetupError>> SpaceSetupFacade::settle_unfinished_join() {
    using Void = std::expected<void, SpaceSetupError>;
    auto span = TD_INFO_SPAN(kTarget, "settle_unfinished_join");
    auto in_span = span.enter();
    auto status = co_await setup_status_->get_status();
    if (!status) co_return std::unexpected(SpaceSetupError{status.error().to_string()});
    std::optional<td_core::MigrationPhase> phase;
    if (stores_.migration_state) {
        auto recorded = co_await stores_.migration_state->get_current();
        if (!recorded) co_return std::unexpected(SpaceSetupError{recorded.error().to_string()});
        phase = std::move(*recorded);
    }
    // The sponsor's confirmation: a switch records it as its handshake phase; a first redeem
    // names the space in the setup status, not yet complete, before it takes the space's key. A
    // completed setup confirms no join: staged material found beside it was left by one that
    // failed, and promoting it would put another space's key over the device's own.
    const bool confirmed = phase ? !std::holds_alternative<td_core::MigrationPhase::Prepared>(phase->value)
                                 : status->space_id.has_value() && !status->has_completed;
    // A confirmed switch's staged key is committed by the resume, as the live run commits it, and
    // tried again there: not here, where a failure could only be logged.
    const bool switch_confirmed = phase && confirmed;
    // False stands for nothing settled and remains so for a confirmed switch, which skips the
    // call. A phase of `Prepared` runs it with false, while `HandshakeDone` and `Swapped` skip it.
    // With no phase, a space id and an incomplete status run it with true, and a completed status
    // runs it with false.
    std::expected<bool, td_core::SpaceAccessError> settled = false;
    if (!switch_confirmed) settled = co_await space_access_->settle_joined_key(confirmed);
    if (!settled) co_return std::unexpected(SpaceSetupError{settled.error().to_string()});
    // Unconfirmed, the device is in its old space (a switch) or in none (a first join): the
    // sponsor it may have recorded is no peer of it.
    if (stores_.sponsor_records) {
        // A confirmed switch comes through here too, although its key was left to the resume: its
        // sponsor is kept all the same.
        if (confirmed) {
            co_await stores_.sponsor_records->keep();
        } else {
            co_await stores_.sponsor_records->take_back_unless_joined(*status);
        }
    }
    // From here on only a first join is meant. A recorded phase belongs to a switch, which the
    // resume finishes, and a completed status needs no correction.
    if (phase || status->has_completed) co_return Void{};
    if (status->space_id) {
        // The key slot decides here, not `settled`: an earlier run may have settled the key and
        // stopped before it wrote the status, and this one still completes it. With a key the
        // status becomes complete and keeps its space id; without one the id is cleared as well,
        // so a later run no longer reads a confirmation from it.
        auto holds = co_await space_access_->holds_key_slot();
        if (!holds) co_return std::unexpected(SpaceSetupError{holds.error().to_string()});
        td_core::SetupStatus next{.has_completed = *holds, .space_id = *holds ? status->space_id : std::nullopt};
        if (auto set = co_await setup_status_->set_status(next); !set)
            co_return std::unexpected(SpaceSetupError{set.error().to_string()});
        TD_WARN(kTarget, *holds ? "a first join stopped after the sponsor's confirmation; finished"
                                : "a first join recorded a confirmation but holds no key; the device is not set up",
                {"space_id", *status->space_id});
    } else if (*settled) {
        // With neither a phase nor a space id recorded, what was settled had no confirmation. The
        // status already says that the device is not set up, so nothing is written.
        TD_WARN(kTarget, "a first join stopped before the sponsor's confirmation; the device is not set up");
    }
    co_return Void{};
}

// Without a reachability check the empty report counts as success, so the callers need no special
// case for a device that runs no check.
boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
SpaceSetupFacade::ensure_reachable_all() {
    if (!reachability_) co_return td_core::ports::ReachabilityReport{};
    co_return co_await reachability_->ensure_reachable_all();
}

// Hands the error back to its caller, unlike `refresh_presence_best_effort`, which logs it and
// goes on.
boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
SpaceSetupFacade::refresh_presence() {
    auto span = TD_INFO_SPAN(kTarget, "refresh_presence");
    auto in_span = span.enter();
    auto op = ensure_reachable_all();
    co_return co_await std::move(op);
}

// The order of the two refusals decides the answer: a device held by a switch is told so even when
// its network is not started.
boost::asio::awaitable<std::expected<usecases::pairing::issue_invitation::IssuePairingInvitationResult,
                                     td_core::pairing::InvitationIssueError>>
SpaceSetupFacade::issue_pairing_invitation() {
    using td_core::pairing::InvitationIssueError;
    auto span = TD_INFO_SPAN(kTarget, "issue_pairing_invitation");
    auto in_span = span.enter();
    // A device leaving its space invites no one into it: the joiner would be left there alone.
    if (auto leaving = leaving_space())
        co_return std::unexpected(InvitationIssueError{InvitationIssueError::Kind::Refused, std::move(*leaving)});
    // Built only where the peer node runs; without it there is no address to invite a joiner to.
    if (!issue_invitation_)
        co_return std::unexpected(
            td_core::pairing::InvitationIssueError{td_core::pairing::InvitationIssueError::Kind::NetworkNotStarted, {}});
    co_return co_await issue_invitation_->execute();
}

boost::asio::awaitable<std::expected<usecases::pairing::redeem_invitation::RedeemPairingInvitationResult,
                                     usecases::pairing::redeem_invitation::JoinerPairingError>>
SpaceSetupFacade::redeem_pairing_invitation(usecases::pairing::redeem_invitation::RedeemPairingInvitationCommand command) {
    using usecases::pairing::redeem_invitation::JoinerPairingError;
    auto span = TD_INFO_SPAN(kTarget, "redeem_pairing_invitation");
    auto in_span = span.enter();
    // Must come first, because `refuse_if_set_up` below is already a call on this use case.
    if (!redeem_invitation_)
        co_return std::unexpected(JoinerPairingError{JoinerPairingError::Kind::Internal, "network is not started"});
    // A device that is set up already is refused before anything reaches the network; one that a
    // space switch holds is told what holds it and what ends it, for no other switch or join may
    // run before then.
    if (auto held = leaving_space())
        co_return std::unexpected(JoinerPairingError{JoinerPairingError::Kind::AlreadySetUp,
                                                     "this device cannot join a space now: " + *held});
    // A value here is the refusal itself, and an empty optional lets the join go on.
    auto refused = co_await redeem_invitation_->refuse_if_set_up();
    if (refused) co_return std::unexpected(std::move(*refused));
    // Only reached by a device that may join. The join follows whatever the refresh finds, as its
    // outcome is only logged.
    co_await refresh_presence_best_effort();
    co_return co_await redeem_invitation_->execute(std::move(command));
}

// Empty means that no switch stands in the way of inviting or joining; a text says what does, and
// both callers pass it on in their refusal. Without the use case nothing here can run a switch, so
// the answer is empty as well.
std::optional<std::string> SpaceSetupFacade::leaving_space() const {
    return switch_space_ ? switch_space_->admits_none() : std::nullopt;
}

// An error ends in a warning and is not passed on, which lets the caller's own operation continue.
// A report that lists errors still counts as completed, and only their number is logged.
boost::asio::awaitable<void> SpaceSetupFacade::refresh_presence_best_effort() {
    auto report = co_await ensure_reachable_all();
    if (report) {
        TD_INFO(kTarget, "F1 ensure_reachable_all completed", {"total", report->total}, {"online", report->online},
                {"offline", report->offline}, {"errors", static_cast<std::uint64_t>(report->errors.size())});
    } else {
        TD_WARN(kTarget, "ensure_reachable_all failed; presence will recover lazily on next adapter probe",
                {"error", report.error().to_string()});
    }
}

// The sources are read one after the other with no lock around them, so the view is no single
// snapshot: a switch or a reset running meanwhile may show in one field and not yet in another. A
// failed load of the status or the settings fails the whole query, while a missing switch use case
// or settings store leaves its fields at their defaults.
boost::asio::awaitable<std::expected<SetupStateView, SpaceSetupError>> SpaceSetupFacade::query_setup_state() {
    auto span = TD_INFO_SPAN(kTarget, "query_setup_state");
    auto in_span = span.enter();
    auto status = co_await setup_status_->get_status();
    if (!status) co_return std::unexpected(SpaceSetupError{status.error().to_string()});
    SetupStateView view{.has_completed = status->has_completed};
    if (switch_space_) {
        view.interrupted_switch = switch_space_->interrupted();
        view.held_switch = switch_space_->held();
    }
    view.current_invitation = co_await stores_.holder->current();
    if (stores_.settings) {
        auto settings = co_await stores_.settings->load();
        if (!settings) co_return std::unexpected(SpaceSetupError{settings.error().to_string()});
        view.device_name = std::move(settings->general.device_name);
    }
    co_return view;
}

// Clears whatever the holder has and tells whether there was anything. With 3 invitations held the
// caller gets true and the log the 3; with none it gets false and nothing is logged.
boost::asio::awaitable<bool> SpaceSetupFacade::cancel_invitation() {
    auto span = TD_INFO_SPAN(kTarget, "cancel_invitation");
    auto in_span = span.enter();
    const std::uint64_t count = co_await stores_.holder->clear();
    if (count == 0) co_return false;
    TD_INFO(kTarget, "cancelled in-flight pairing invitations", {"count", count});
    co_return true;
}

boost::asio::awaitable<std::expected<void, SpaceSetupError>> SpaceSetupFacade::reset() {
    auto span = TD_INFO_SPAN(kTarget, "reset");
    auto in_span = span.enter();
    // Nothing a switch left may outlive the reset, for a device that is not set up never finishes
    // or abandons one: the reset is refused while a switch runs or is recorded, save a finished one
    // whose backups' removal is all that is left (tried again here). The lock is kept until the
    // status is written, so no switch starts meanwhile.
    std::optional<usecases::setup::switch_space::SwitchSpaceUseCase::Settled> settled;
    if (switch_space_) {
        auto settling = switch_space_->settle();
        auto outcome = co_await std::move(settling);
        if (!outcome) {
            const auto& e = outcome.error();
            std::string reason;
            const bool in_flight = e.kind == SwitchSpaceError::Kind::MigrationInFlight;
            // The text depends on how far the switch got and on what ends it. `Prepared` means
            // waiting; for a later phase `ends_by_itself` chooses between waiting and a restart;
            // with no phase to go by, the advice is to wait. For example, `HandshakeDone` with
            // `ends_by_itself` false and the detail "disk full" gives the restart text followed by
            // " (disk full)".
            if (in_flight && e.phase && std::holds_alternative<td_core::MigrationPhase::Prepared>(e.phase->value)) {
                reason = "a space switch is under way; wait until it has ended (a stopped one ends at the next start), then reset";
            } else if (in_flight && e.phase && e.ends_by_itself) {
                reason = kConfirmedBeingFinished;
            } else if (in_flight && e.phase) {
                reason = kConfirmedUnfinished;
                if (!e.detail.empty()) reason += " (" + e.detail + ")";
            } else if (in_flight) {
                reason = "a space switch is under way; wait until it has ended, then reset";
            } else {
                // What stands in the way once nothing is left to finish: the backups' removal, a
                // record that cannot be read.
                reason = e.to_string();
            }
            TD_WARN(kTarget, "reset refused: a space switch is not over", {"error", e.to_string()});
            // The second value is set here and in the branch below, the two places where a switch
            // stands in the way of the reset. Failures to read or write a store leave it out.
            co_return std::unexpected(SpaceSetupError{std::move(reason), true});
        }
        // Moved to the outer variable because `outcome` ends with this block, while the lock has
        // to last past `set_status` below.
        settled.emplace(std::move(*outcome));
    } else if (stores_.migration_state) {
        // Without the use case (nothing runs a switch) only what is recorded counts.
        auto recorded = co_await stores_.migration_state->get_current();
        if (!recorded) co_return std::unexpected(SpaceSetupError{recorded.error().to_string()});
        // A switch that is only `Prepared` does not block the reset: its sponsor has not confirmed
        // it, so the device has not left its old space. From `HandshakeDone` on it does.
        if (*recorded && !std::holds_alternative<td_core::MigrationPhase::Prepared>((*recorded)->value)) {
            TD_WARN(kTarget, "reset refused: a confirmed switch is not finished", {"run_id", (*recorded)->run_id()});
            co_return std::unexpected(SpaceSetupError{kConfirmedUnfinished, true});
        }
    }
    const td_core::SetupStatus not_set_up{.has_completed = false, .space_id = std::nullopt};
    // Written before the invitations are cleared: if the write fails, they are still held and the
    // reset can be tried again as a whole.
    auto written = co_await setup_status_->set_status(not_set_up);
    if (!written) co_return std::unexpected(SpaceSetupError{written.error().to_string()});
    const std::uint64_t cancelled = co_await stores_.holder->clear();
    TD_INFO(kTarget, "reset cleared setup status and pending invitations", {"cancelled_invitations", cancelled});
    co_return std::expected<void, SpaceSetupError>{};
}

// A missing store leaves its field at the default instead of failing the query. The backups are
// counted whether or not a phase is recorded.
boost::asio::awaitable<std::expected<MigrationProgress, SpaceSetupError>> SpaceSetupFacade::query_migration_progress() {
    auto span = TD_INFO_SPAN(kTarget, "query_migration_progress");
    auto in_span = span.enter();
    MigrationProgress progress;
    if (stores_.migration_state) {
        auto phase = co_await stores_.migration_state->get_current();
        if (!phase) co_return std::unexpected(SpaceSetupError{phase.error().to_string()});
        if (*phase) progress.phase = phase_kind(**phase);
    }
    if (stores_.migration_backup) {
        auto count = co_await stores_.migration_backup->count_migration_backup();
        if (!count) co_return std::unexpected(SpaceSetupError{count.error().to_string()});
        progress.backup_record_count = *count;
    }
    co_return progress;
}

// Until this is called, `subscribe_pairing_completion` has nothing to offer. A second call
// replaces the sender, and receivers handed out earlier stay with the one they came from. The
// field has no lock, so this must not run at the same time as a subscription.
void SpaceSetupFacade::set_pairing_completion(pairing_inbound::CompletionSender sender) {
    pairing_completion_.emplace(std::move(sender));
}

// Empty means that no sender has been set, not that no pairing has completed.
std::optional<tdlib::async::broadcast::Receiver<pairing_inbound::PairingCompletionNotice>> SpaceSetupFacade::subscribe_pairing_completion() const {
    if (!pairing_completion_) return std::nullopt;
    return pairing_completion_->subscribe();
}

}  // namespace td_application::facade::space_setup::facade
