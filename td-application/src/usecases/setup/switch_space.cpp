#include "td_application/usecases/setup/switch_space.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "td_core/associated_data.hpp"
#include "td_core/pairing/invitation.hpp"
#include "td_core/security/key_records_json.hpp"
#include "td_core/test_stop_point.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::setup::switch_space {
namespace {

constexpr const char* kTarget = "td_application::usecases::setup::switch_space";
using K = SwitchSpaceError::Kind;
using td_core::MigrationPhase;
using Void = std::expected<void, SwitchSpaceError>;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SwitchSpaceError from_state_error(const td_core::MigrationStateError& e) {
    return {e.kind == td_core::MigrationStateError::Kind::Storage ? K::Storage : K::Internal, e.detail};
}

SwitchSpaceError from_repo_error(const td_core::BlobMigrationRepositoryError& e) {
    return {e.kind == td_core::BlobMigrationRepositoryError::Kind::Storage ? K::Storage : K::Internal, e.detail};
}

SwitchSpaceError from_blob_file_error(td_core::ports::BlobFileMigrationError e) {
    using BK = td_core::ports::BlobFileMigrationError::Kind;
    switch (e.kind) {
        case BK::Cipher: return map_blob_cipher_error(std::move(e.cipher));
        case BK::KeyMigration: return map_key_migration_error(std::move(e.key_migration));
        case BK::Storage: break;
    }
    return {K::Storage, std::move(e.message)};
}

SwitchSpaceError from_handshake_error(const td_core::JoinerHandshakeError& e) {
    using JK = td_core::JoinerHandshakeError::Kind;
    switch (e.kind) {
        case JK::InvitationNotFound: return {K::InvitationNotFound, {}};
        case JK::InvitationExpired: return {K::InvitationExpired, {}};
        case JK::SponsorUnreachable: return {K::SponsorUnreachable, {}};
        case JK::InvitationServiceUnavailable: return {K::InvitationServiceUnavailable, e.detail};
        case JK::WrongPassphrase: return {K::WrongPassphrase, {}};
        case JK::KeyMaterialCorrupted: return {K::KeyMaterialCorrupted, {}};
        case JK::DeviceNameRequired: return {K::DeviceNameRequired, {}};
        case JK::UnknownInvitationCode: return {K::UnknownInvitationCode, {}};
        case JK::SponsorRejected: return {K::SponsorRejected, {}};
        case JK::SponsorTimeout:
        case JK::HandshakeTimeout: return {K::SponsorHandshakeTimeout, {}};
        case JK::ConnectionLost: return {K::ConnectionLost, {}};
        case JK::SponsorInternal: return {K::Internal, "sponsor: " + e.detail};
        // A refusal of the redeem's own, before any handshake: none comes from the handshake.
        case JK::AlreadySetUp:
        case JK::Internal: break;
    }
    return {K::Internal, e.detail};
}

bool is_title(const td_core::MigrationBackup& row) {
    return row.representation_id == td_core::ports::kTitleBackupRepresentationId;
}

// The associated data of a backup row's payload: an inline representation's, or a title's.
std::string aad_of(const std::string& event_or_entry_id, const std::string& representation_id) {
    if (representation_id == td_core::ports::kTitleBackupRepresentationId)
        return td_core::entry_title_aad(td_core::EntryId(event_or_entry_id));
    return td_core::representation_inline_aad(td_core::EventId(event_or_entry_id),
                                              td_core::RepresentationId(representation_id));
}

// A decryption failure names the item it met, so a user can tell which one stops the switch.
SwitchSpaceError naming(SwitchSpaceError e, const std::string& id, const std::string& representation_id) {
    if (e.kind != K::BackupDecryptionFailed || !e.detail.empty()) return e;
    if (representation_id == td_core::ports::kTitleBackupRepresentationId) {
        e.detail = ": the title of entry `" + id + "`";
    } else {
        e.detail = ": representation `" + representation_id + "` of event `" + id + "`";
    }
    return e;
}
SwitchSpaceError naming_blob(SwitchSpaceError e, const td_core::BlobId& blob_id) {
    if (e.kind == K::BackupDecryptionFailed && e.detail.empty()) e.detail = ": blob file `" + blob_id.str() + "`";
    return e;
}

// Titles written before titles were sealed are plain text; only sealed ones move.
bool looks_sealed(const td_core::Bytes& data) {
    return td_core::encrypted_blob_from_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
        .has_value();
}

}  // namespace

std::string space_scope_name() { return "space"; }

SwitchSpaceError map_key_migration_error(td_core::KeyMigrationError error) {
    using MK = td_core::KeyMigrationError::Kind;
    switch (error.kind) {
        case MK::InvalidCiphertext: return {K::BackupDecryptionFailed, {}};
        case MK::Internal: return {K::Internal, std::move(error.data)};
        case MK::AlreadyExists:
        case MK::NotFound: break;
    }
    return {K::Internal, error.to_string()};
}

SwitchSpaceError map_blob_cipher_error(td_core::BlobCipherError error) {
    using CK = td_core::BlobCipherError::Kind;
    switch (error.kind) {
        case CK::NotUnlocked: return {K::SessionLocked, {}};
        case CK::InvalidCiphertext: return {K::BackupDecryptionFailed, {}};
        case CK::Internal: break;
    }
    return {K::Internal, std::move(error.message)};
}

SwitchSpaceUseCase::SwitchSpaceUseCase(SwitchSpacePorts ports) : p_(std::move(ports)) {}

// ---- the one lock of execute and resume_pending ----

boost::asio::awaitable<std::optional<SwitchSpaceError>> SwitchSpaceUseCase::try_begin(std::optional<std::string> run_id) {
    std::optional<std::string> running_run;
    bool ends_by_itself = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            running_ = true;
            run_id_ = std::move(run_id);
            co_return std::nullopt;
        }
        running_run = run_id_;
        // The run under way finishes the switch, or nothing holds it: either way it ends by itself.
        // A finish that failed (this process's, or one the start never got to) waits for a restart.
        ends_by_itself = finishing_ || (!held_reason_ && !start_hold_);
    }
    // The phase the other run recorded, or Prepared while it has recorded none yet.
    auto recorded = co_await p_.migration_state->get_current();
    // A switch runs now (a start's finish, or one of the user's).
    SwitchSpaceError busy{K::MigrationInFlight, held().value_or("a switch is running; wait until it has ended")};
    busy.ends_by_itself = ends_by_itself;
    if (recorded && *recorded) {
        busy.phase = **recorded;
    } else {
        busy.phase = MigrationPhase{MigrationPhase::Prepared{running_run.value_or(std::string())}};
    }
    co_return busy;
}

void SwitchSpaceUseCase::end() {
    std::lock_guard lock(mutex_);
    running_ = false;
    run_id_.reset();
}

void SwitchSpaceUseCase::set_run_id(std::string run_id) {
    std::lock_guard lock(mutex_);
    run_id_ = std::move(run_id);
}

void SwitchSpaceUseCase::set_interrupted(InterruptedSwitch outcome) {
    std::lock_guard lock(mutex_);
    interrupted_ = outcome;
}

std::optional<InterruptedSwitch> SwitchSpaceUseCase::interrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::record(std::optional<MigrationPhase> phase) {
    auto written = co_await p_.migration_state->set_current(std::move(phase));
    if (!written) co_return std::unexpected(from_state_error(written.error()));
    co_return Void{};
}

// ---- execute ----

boost::asio::awaitable<std::expected<SwitchSpaceResult, SwitchSpaceError>> SwitchSpaceUseCase::execute(
    SwitchSpaceCommand command) {
    auto span = TD_INFO_SPAN(kTarget, "execute", {"code", td_core::pairing::invitation_code_log_tag(command.code)});
    auto in_span = span.enter();
    if (auto busy = co_await try_begin(std::nullopt)) co_return std::unexpected(std::move(*busy));
    {
        std::lock_guard lock(mutex_);
        switching_ = true;
    }
    // Released however the run ends, a caller that stops waiting included.
    struct Release {
        SwitchSpaceUseCase* self;
        ~Release() {
            {
                std::lock_guard lock(self->mutex_);
                self->switching_ = false;
            }
            self->end();
        }
    } release{this};
    co_return co_await run(std::move(command));
}

boost::asio::awaitable<std::expected<SwitchSpaceResult, SwitchSpaceError>> SwitchSpaceUseCase::run(
    SwitchSpaceCommand command) {
    // Guards.
    auto status = co_await p_.setup_status->get_status();
    if (!status) co_return std::unexpected(SwitchSpaceError{K::Storage, status.error().to_string()});
    if (!status->has_completed) co_return std::unexpected(SwitchSpaceError{K::SetupNotCompleted, {}});
    auto recorded = co_await p_.migration_state->get_current();
    if (!recorded) {
        // A start's hold that waits to read this record says what holds the device, and what ends it.
        if (auto why = held()) co_return std::unexpected(SwitchSpaceError{K::MigrationInFlight, std::move(*why)});
        co_return std::unexpected(from_state_error(recorded.error()));
    }
    if (*recorded) {
        // A finished run whose backups are all that is left of it: their removal is tried again,
        // and the new switch goes on once they are gone.
        bool settled = false;
        if (only_backups_left(**recorded, *status)) {
            auto finishing = finish_again(**recorded);
            settled = (co_await std::move(finishing)).has_value();
        }
        if (!settled) {
            SwitchSpaceError in_flight{K::MigrationInFlight, held().value_or(backups_left().value_or(std::string()))};
            in_flight.phase = **recorded;
            co_return std::unexpected(std::move(in_flight));
        }
    }
    if (!p_.joiner_handshake)
        co_return std::unexpected(SwitchSpaceError{K::Internal, "network is not started"});

    // Nothing is captured or applied from peers until the switch ends, whatever its outcome; one
    // that is already storing finishes first, so phase 1 backs up what it stored.
    auto closing = td_core::SpaceSwitchPause::close(p_.pause);
    auto paused = co_await std::move(closing);

    // Phase 1: prepare. Backups left by a run that died during its phase 1 belong to no recorded
    // run and copy data still readable: they go first, so none sealed under that run's key is
    // left for phase 3 to trip over.
    (void)co_await discard_backups("phase 1: discard of a stranded run's backup rows failed",
                                   "phase 1: discard of a stranded run's blob file copies failed");
    auto prepared = co_await p_.key_migration->prepare_migration_key();
    if (!prepared) co_return std::unexpected(map_key_migration_error(std::move(prepared.error())));
    const std::string run_id = std::move(*prepared);
    set_run_id(run_id);
    TD_DEBUG(kTarget, "migration key prepared", {"run_id", run_id});
    std::vector<std::string> skipped;
    if (auto backed_up = co_await back_up(run_id, skipped); !backed_up) {
        // Nothing has touched the key material yet: the backups are copies of readable data.
        (void)co_await discard_backups("phase1-cleanup: discard_all_records failed",
                                       "phase1-cleanup: discard of blob file copies failed");
        co_return std::unexpected(std::move(backed_up.error()));
    }
    std::optional<MigrationPhase> prepared_phase = MigrationPhase{MigrationPhase::Prepared{run_id}};
    if (auto r = co_await record(prepared_phase); !r)
        co_return std::unexpected(std::move(r.error()));
    TD_INFO(kTarget, "switch-space phase 1 (prepare) complete", {"run_id", run_id});
    td_core::test_stop_point("switch.prepared");

    // Phase 2: handshake and persist. The handshake stages the joined space's key material
    // beside the device's own; only once the sponsor's confirmation is recorded does it become
    // the device's key. A stop, or a sponsor that goes away, before that leaves the device in its
    // old space with its key and peers, and the run is abandoned.
    bool key_staged = false;
    auto on_key_staged = [&](std::string) -> boost::asio::awaitable<void> {
        key_staged = true;
        co_return;
    };
    auto handshake = p_.joiner_handshake->handshake(std::move(command.code), std::move(command.new_passphrase),
                                                    on_key_staged);
    auto outcome = co_await std::move(handshake);
    // Until the confirmation is recorded a failure leaves the device where it was.
    if (!outcome) {
        auto given_up = stay(run_id, key_staged, from_handshake_error(outcome.error()));
        co_return std::unexpected(co_await std::move(given_up));
    }
    const std::string target_space_id = outcome->space_id;

    const auto now = tdlib::time::UtcDateTime::from_unix_millis(p_.clock->now_ms());
    if (!now) {
        auto given_up = stay(run_id, key_staged, SwitchSpaceError{K::Internal, "clock returned invalid timestamp"});
        co_return std::unexpected(co_await std::move(given_up));
    }
    const td_core::DeviceId sponsor(outcome->sponsor_device_id);
    if (auto stored = co_await p_.sponsor_records->store(*outcome, *now); !stored) {
        auto given_up = stay(run_id, key_staged, SwitchSpaceError{K::Internal, std::move(stored.error())});
        co_return std::unexpected(co_await std::move(given_up));
    }
    td_core::test_stop_point("switch.sponsor_recorded");
    // The sponsor's confirmation, recorded: from here on a start finishes the switch.
    std::optional<MigrationPhase> done_phase = MigrationPhase{MigrationPhase::HandshakeDone{run_id, target_space_id}};
    if (auto r = co_await record(done_phase); !r) {
        auto given_up = stay(run_id, key_staged, std::move(r.error()));
        co_return std::unexpected(co_await std::move(given_up));
    }
    // From here on the switch is finished, never given up: a write that fails is tried again
    // from the recorded phase, and while it cannot be done nothing is captured or applied, for
    // it would be sealed under the old key, which the next start drops.
    std::optional<Finishing> finishing(std::in_place, this);
    co_await p_.sponsor_records->keep();
    td_core::test_stop_point("switch.handshake_done");

    auto counted = co_await p_.backups->count_migration_backup();
    const std::uint64_t migrated = counted ? *counted : 0;
    if (auto finished = co_await finish_confirmed(run_id, target_space_id); !finished)
        co_return std::unexpected(hold_until_restart(std::move(paused), run_id, target_space_id, finished.error()));
    finishing.reset();
    co_return SwitchSpaceResult{
        .sponsor_device_id = sponsor,
        .sponsor_identity_fingerprint = outcome->sponsor_identity_fingerprint.as_str(),
        .space_id = td_core::SpaceId(target_space_id),
        .self_device_id = td_core::DeviceId(outcome->local_device_id),
        .self_identity_fingerprint = outcome->local_identity_fingerprint.as_str(),
        .migrated_records = migrated,
        .skipped_blob_files = std::move(skipped),
    };
}

// ---- after the sponsor's confirmation ----

SwitchSpaceUseCase::Finishing::Finishing(SwitchSpaceUseCase* self) : self_(self) {
    std::lock_guard lock(self_->mutex_);
    self_->finishing_ = true;
}

SwitchSpaceUseCase::Finishing::~Finishing() {
    std::lock_guard lock(self_->mutex_);
    self_->finishing_ = false;
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::finish_confirmed(const std::string& run_id,
                                                                  const std::string& target_space_id) {
    Void outcome;
    for (int attempt = 1; attempt <= kFinishAttempts; ++attempt) {
        outcome = co_await finish_once(run_id, target_space_id);
        if (outcome) co_return outcome;
        TD_WARN(kTarget, "finishing the confirmed switch failed", {"run_id", run_id}, {"attempt", attempt},
                {"error", outcome.error().to_string()});
    }
    co_return outcome;
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::finish_once(const std::string& run_id,
                                                             const std::string& target_space_id) {
    if (p_.space_access) {
        // Nothing staged any more: an earlier attempt committed it.
        auto committed = co_await p_.space_access->commit_joined_key();
        if (!committed && committed.error().kind != td_core::SpaceAccessError::Kind::NotInitialized)
            co_return std::unexpected(SwitchSpaceError{K::Internal, "commit of the joined key: " + committed.error().to_string()});
    }
    TD_INFO(kTarget, "switch-space phase 2 (handshake & persist) complete", {"run_id", run_id},
            {"target_space_id", target_space_id});
    // Whatever an earlier attempt's failed write left recorded.
    auto recorded = co_await p_.migration_state->get_current();
    if (!recorded) co_return std::unexpected(from_state_error(recorded.error()));
    if (!*recorded) co_return Void{};
    co_return co_await complete(**recorded);
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::complete(const MigrationPhase& phase) {
    if (const auto* done = std::get_if<MigrationPhase::HandshakeDone>(&phase.value)) {
        if (auto swapped = co_await swap(done->run_id); !swapped) co_return swapped;
        std::optional<MigrationPhase> swapped_phase = MigrationPhase{MigrationPhase::Swapped{done->run_id, done->target_space_id}};
        if (auto r = co_await record(swapped_phase); !r) co_return r;
        td_core::test_stop_point("switch.swapped");
        TD_INFO(kTarget, "switch-space phase 3 (swap) complete", {"run_id", done->run_id},
                {"target_space_id", done->target_space_id});
        co_return co_await discard(done->run_id, done->target_space_id);
    }
    const auto& swapped = std::get<MigrationPhase::Swapped>(phase.value);
    co_return co_await discard(swapped.run_id, swapped.target_space_id);
}

SwitchSpaceError SwitchSpaceUseCase::hold_until_restart(td_core::SpaceSwitchPause::Hold hold, const std::string& run_id,
                                                        const std::string& target_space_id, const SwitchSpaceError& failed) {
    TD_ERROR(kTarget, "the confirmed switch could not be finished; nothing is captured until the next start finishes it",
             {"run_id", run_id}, {"target_space_id", target_space_id}, {"error", failed.to_string()});
    std::string reason = "the switch was confirmed but could not be finished (" + failed.to_string() +
                         "); capture is paused until the daemon is restarted, which finishes it";
    std::lock_guard lock(mutex_);
    held_.emplace_back(std::move(hold));
    held_reason_ = reason;
    return SwitchSpaceError{K::Internal, std::move(reason)};
}

std::optional<std::string> SwitchSpaceUseCase::held() const {
    std::lock_guard lock(mutex_);
    if (held_reason_) return held_reason_;
    if (finishing_) return "a confirmed space switch is being finished; capture is paused until it has finished";
    if (start_hold_ && start_hold_unread_)
        return "whether a confirmed space switch is recorded could not be read; capture is paused until the start "
               "has read it (restart the daemon if it does not)";
    if (start_hold_)
        return "a confirmed space switch is recorded and not finished yet; capture is paused until the start finishes it "
               "(restart the daemon if it does not)";
    return std::nullopt;
}

std::optional<std::string> SwitchSpaceUseCase::admits_none() const {
    if (auto reason = held()) return reason;
    std::lock_guard lock(mutex_);
    if (switching_) return "a space switch is under way; wait until it has ended";
    return std::nullopt;
}

std::optional<std::string> SwitchSpaceUseCase::backups_left() const {
    std::lock_guard lock(mutex_);
    return backups_left_;
}

boost::asio::awaitable<std::expected<SwitchSpaceUseCase::Settled, SwitchSpaceError>> SwitchSpaceUseCase::settle() {
    if (auto busy = co_await try_begin(std::nullopt)) co_return std::unexpected(std::move(*busy));
    Settled settled(this);
    if (auto r = co_await settle_recorded(); !r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<Settled, SwitchSpaceError>(std::move(settled));
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::settle_recorded() {
    // Each refusal names what stands in the way: the caller shows it as it is.
    const auto because = [](std::string what, const SwitchSpaceError& e) {
        return SwitchSpaceError{e.kind == K::Internal ? K::Internal : K::Storage, what + " (" + e.to_string() + ")"};
    };
    auto recorded = co_await p_.migration_state->get_current();
    if (!recorded) co_return std::unexpected(because("the space switch record cannot be read", from_state_error(recorded.error())));
    if (!*recorded) {
        // Copies of data the current key opens, left by a run that died in its phase 1.
        if (!p_.backups) co_return Void{};
        auto discarding = discard_backups("discard of a stranded run's backup rows failed",
                                          "discard of a stranded run's blob file copies failed");
        auto gone = co_await std::move(discarding);
        if (!gone)
            co_return std::unexpected(because(
                "the backups a space switch stopped before its confirmation left cannot be removed; reset again once they can",
                gone.error()));
        co_return Void{};
    }
    if (std::holds_alternative<MigrationPhase::Prepared>((*recorded)->value)) {
        // Not confirmed: only a start may give it up, once it has dropped the staged key material.
        SwitchSpaceError in_flight{K::MigrationInFlight, {}};
        in_flight.phase = **recorded;
        co_return std::unexpected(std::move(in_flight));
    }
    auto status = co_await p_.setup_status->get_status();
    if (!status)
        co_return std::unexpected(because("the setup status cannot be read", SwitchSpaceError{K::Storage, status.error().to_string()}));
    // Anything more than the backups' removal is finished by a start, where nothing else runs yet:
    // the confirmed run is in flight until then (with why it is held, if it is).
    if (!only_backups_left(**recorded, *status)) {
        SwitchSpaceError unfinished{K::MigrationInFlight, held().value_or("")};
        unfinished.phase = **recorded;
        co_return std::unexpected(std::move(unfinished));
    }
    auto finishing = finish_again(**recorded);
    auto finished = co_await std::move(finishing);
    if (!finished)
        co_return std::unexpected(because("the space switch is finished but its backups or its record cannot be removed yet; "
                                          "restart the daemon to finish it, then reset",
                                          finished.error()));
    co_return finished;
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::finish_again(const MigrationPhase& phase) {
    // Only the backups' removal and the records are left: the key and the data are the joined
    // space's already, so captures need not wait, and a failure holds nothing more.
    const std::string& target_space_id = std::get<MigrationPhase::Swapped>(phase.value).target_space_id;
    if (auto finished = co_await finish_confirmed(phase.run_id(), target_space_id); !finished) co_return finished;
    bool was_held = false;
    {
        std::lock_guard lock(mutex_);
        was_held = !held_.empty();
        held_.clear();
        held_reason_.reset();
    }
    if (was_held) {
        TD_INFO(kTarget, "the held switch is finished; capture goes on", {"run_id", phase.run_id()});
        set_interrupted(InterruptedSwitch::Finished);
    }
    if (auto left = backups_left())
        co_return std::unexpected(SwitchSpaceError{K::Storage, "the backups of the finished switch are still there: " + *left});
    co_return Void{};
}

bool SwitchSpaceUseCase::only_backups_left(const MigrationPhase& phase, const td_core::SetupStatus& status) {
    // The status names the joined space once everything but the backups' removal is done.
    const auto* swapped = std::get_if<MigrationPhase::Swapped>(&phase.value);
    return swapped && status.has_completed && status.space_id == swapped->target_space_id;
}

// ---- the phases' bodies, shared with the resume ----

boost::asio::awaitable<Void> SwitchSpaceUseCase::back_up_one(const std::string& run_id, const std::string& id,
                                                              const std::string& representation_id,
                                                              const td_core::Bytes& stored) {
    const std::string scope = space_scope_name();
    const std::string aad = aad_of(id, representation_id);
    auto plain = co_await p_.inline_cipher->decrypt(scope, stored, bytes_of(aad));
    if (!plain) co_return std::unexpected(naming(map_blob_cipher_error(std::move(plain.error())), id, representation_id));
    auto sealed = co_await p_.key_migration->encrypt_with_migration_key(run_id, *plain, bytes_of(aad));
    if (!sealed) co_return std::unexpected(naming(map_key_migration_error(std::move(sealed.error())), id, representation_id));
    const td_core::MigrationBackup backup{id, representation_id, std::move(*sealed)};
    if (auto r = co_await p_.backups->upsert_migration_backup(backup); !r)
        co_return std::unexpected(from_repo_error(r.error()));
    co_return Void{};
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::back_up(const std::string& run_id, std::vector<std::string>& skipped) {
    auto listed = co_await p_.backups->list_main_inline_representations();
    if (!listed) co_return std::unexpected(from_repo_error(listed.error()));
    TD_DEBUG(kTarget, "found inline representations to back up", {"count", static_cast<std::uint64_t>(listed->size())});
    for (const auto& row : *listed) {
        auto data = co_await p_.backups->read_main_inline_data(row.event_id, row.representation_id);
        if (!data) co_return std::unexpected(from_repo_error(data.error()));
        if (!*data) continue;
        if (auto r = co_await back_up_one(run_id, row.event_id, row.representation_id, **data); !r) {
            TD_WARN(kTarget, "phase 1: an item could not be backed up", {"event_id", row.event_id},
                    {"representation_id", row.representation_id}, {"error", r.error().to_string()});
            co_return r;
        }
    }

    auto titled = co_await p_.backups->list_entries_with_title();
    if (!titled) co_return std::unexpected(from_repo_error(titled.error()));
    const std::string title_id(td_core::ports::kTitleBackupRepresentationId);
    for (const auto& entry_id : *titled) {
        auto title = co_await p_.backups->read_entry_title(entry_id);
        if (!title) co_return std::unexpected(from_repo_error(title.error()));
        if (!*title || !looks_sealed(**title)) continue;
        if (auto r = co_await back_up_one(run_id, entry_id, title_id, **title); !r) {
            TD_WARN(kTarget, "phase 1: an entry's title could not be backed up", {"entry_id", entry_id},
                    {"error", r.error().to_string()});
            co_return r;
        }
    }

    if (!p_.blob_files) co_return Void{};
    auto files = co_await p_.blob_files->list_blob_files();
    if (!files) co_return std::unexpected(from_blob_file_error(std::move(files.error())));
    for (const auto& blob_id : *files) {
        auto copied = co_await p_.blob_files->back_up(run_id, blob_id);
        if (!copied) {
            auto error = naming_blob(from_blob_file_error(std::move(copied.error())), blob_id);
            // A blob file the current key does not open is unreadable already: the switch leaves
            // it as it is and goes on, naming it, rather than refusing every later switch.
            if (error.kind == K::BackupDecryptionFailed) {
                TD_WARN(kTarget, "phase 1: a blob file the current key does not open is left as it is",
                        {"blob_id", blob_id.str()}, {"error", error.to_string()});
                skipped.push_back(blob_id.str());
                continue;
            }
            TD_WARN(kTarget, "phase 1: a blob file could not be backed up", {"blob_id", blob_id.str()},
                    {"error", error.to_string()});
            co_return std::unexpected(std::move(error));
        }
        if (*copied) td_core::test_stop_point("switch.blob_backed_up");
    }
    co_return Void{};
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::swap(const std::string& run_id) {
    const std::string scope = space_scope_name();
    auto rows = co_await p_.backups->list_migration_backup();
    if (!rows) co_return std::unexpected(from_repo_error(rows.error()));
    TD_DEBUG(kTarget, "phase 3: rewriting main table", {"count", static_cast<std::uint64_t>(rows->size())});
    for (const auto& row : *rows) {
        const std::string aad = aad_of(row.event_id, row.representation_id);
        auto plain = co_await p_.key_migration->decrypt_with_migration_key(run_id, row.migration_ciphertext, bytes_of(aad));
        if (!plain)
            co_return std::unexpected(naming(map_key_migration_error(std::move(plain.error())), row.event_id, row.representation_id));
        auto sealed = co_await p_.inline_cipher->encrypt(scope, *plain, bytes_of(aad));
        if (!sealed) co_return std::unexpected(map_blob_cipher_error(std::move(sealed.error())));
        std::expected<void, td_core::BlobMigrationRepositoryError> written;
        if (is_title(row)) {
            written = co_await p_.backups->update_entry_title(row.event_id, *sealed);
        } else {
            written = co_await p_.backups->update_main_inline_data(row.event_id, row.representation_id, *sealed);
        }
        if (!written) co_return std::unexpected(from_repo_error(written.error()));
    }

    if (!p_.blob_files) co_return Void{};
    auto copies = co_await p_.blob_files->list_backups();
    if (!copies) co_return std::unexpected(from_blob_file_error(std::move(copies.error())));
    for (const auto& blob_id : *copies) {
        auto swapped = co_await p_.blob_files->swap_from_backup(run_id, blob_id);
        if (!swapped) co_return std::unexpected(naming_blob(from_blob_file_error(std::move(swapped.error())), blob_id));
        if (*swapped) td_core::test_stop_point("switch.blob_swapped");
    }
    co_return Void{};
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::discard(const std::string& run_id, const std::string& target_space_id) {
    const td_core::SetupStatus status{.has_completed = true, .space_id = target_space_id};
    if (auto set = co_await p_.setup_status->set_status(status); !set)
        co_return std::unexpected(SwitchSpaceError{K::Storage, set.error().to_string()});
    td_core::test_stop_point("switch.status_set");
    auto discarding = discard_backups("phase 4: discard_all_records failed (will retry on next launch)",
                                      "phase 4: discard of blob file copies failed (will retry on next launch)");
    auto discarded = co_await std::move(discarding);
    td_core::test_stop_point("switch.backups_discarded");
    if (auto gone = co_await p_.key_migration->discard_migration_key(run_id); !gone)
        TD_WARN(kTarget, "phase 4: discard_migration_key failed (will be retried; harmless idle)",
                {"error", gone.error().to_string()});
    if (!discarded) {
        // The switch is finished. Its phase stays recorded as swapped so that the removal is tried
        // again (by a reset, a later switch, the next start) and the backups are never taken for
        // those of a run that died before it was prepared.
        TD_WARN(kTarget, "the switch is finished but its backups are still there; their removal is tried again",
                {"run_id", run_id}, {"error", discarded.error().to_string()});
        std::lock_guard lock(mutex_);
        backups_left_ = discarded.error().to_string();
        co_return Void{};
    }
    {
        std::lock_guard lock(mutex_);
        backups_left_.reset();
    }
    co_return co_await record(std::nullopt);
}

boost::asio::awaitable<std::expected<bool, SwitchSpaceError>> SwitchSpaceUseCase::discard_backups(const char* rows_failed,
                                                                                                    const char* files_failed) {
    auto counting = p_.backups->count_migration_backup();
    const auto rows = co_await std::move(counting);
    bool found = rows && *rows > 0;
    std::optional<SwitchSpaceError> failed;
    // Each removal is tried again before it is left to a later try.
    auto gone = co_await p_.backups->discard_migration_backup();
    for (int attempt = 2; !gone && attempt <= kFinishAttempts; ++attempt) gone = co_await p_.backups->discard_migration_backup();
    if (!gone) {
        TD_WARN(kTarget, rows_failed, {"error", gone.error().to_string()});
        failed = SwitchSpaceError{K::Storage, "backup rows: " + gone.error().to_string()};
    }
    if (p_.blob_files) {
        auto copies = co_await p_.blob_files->discard_backups();
        for (int attempt = 2; !copies && attempt <= kFinishAttempts; ++attempt) copies = co_await p_.blob_files->discard_backups();
        if (!copies) {
            TD_WARN(kTarget, files_failed, {"error", copies.error().to_string()});
            if (!failed) failed = from_blob_file_error(std::move(copies.error()));
        } else {
            found = found || *copies > 0;
        }
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return found;
}

boost::asio::awaitable<std::expected<bool, SwitchSpaceError>> SwitchSpaceUseCase::backups_still_needed() {
    // Only a copy the current key fails to open shows that the backups are needed; a read that
    // fails shows nothing either way.
    const std::string scope = space_scope_name();
    auto rows = co_await p_.backups->list_migration_backup();
    if (!rows) co_return std::unexpected(from_repo_error(rows.error()));
    for (const auto& row : *rows) {
        std::expected<std::optional<td_core::Bytes>, td_core::BlobMigrationRepositoryError> data;
        if (is_title(row)) {
            data = co_await p_.backups->read_entry_title(row.event_id);
        } else {
            data = co_await p_.backups->read_main_inline_data(row.event_id, row.representation_id);
        }
        if (!data) co_return std::unexpected(from_repo_error(data.error()));
        if (!*data) continue;  // gone since: nothing of it to lose
        const std::string aad = aad_of(row.event_id, row.representation_id);
        auto plain = co_await p_.inline_cipher->decrypt(scope, **data, bytes_of(aad));
        if (!plain && plain.error().kind == td_core::BlobCipherError::Kind::InvalidCiphertext) co_return true;
        if (!plain) co_return std::unexpected(SwitchSpaceError{K::Internal, plain.error().to_string()});
    }
    if (!p_.blob_files) co_return false;
    auto copies = co_await p_.blob_files->list_backups();
    if (!copies) co_return std::unexpected(from_blob_file_error(std::move(copies.error())));
    for (const auto& blob_id : *copies) {
        auto opens = co_await p_.blob_files->opens_under_current_key(blob_id);
        if (!opens) co_return std::unexpected(naming_blob(from_blob_file_error(std::move(opens.error())), blob_id));
        if (!*opens) co_return true;
    }
    co_return false;
}

boost::asio::awaitable<SwitchSpaceError> SwitchSpaceUseCase::stay(std::string run_id, bool key_staged,
                                                                   SwitchSpaceError error) {
    bool dropped = true;
    if (p_.space_access) {
        for (int attempt = 1; attempt <= kFinishAttempts; ++attempt) {
            auto discarded = co_await p_.space_access->discard_joined_key();
            dropped = discarded.has_value();
            if (dropped) break;
            TD_WARN(kTarget, "phase 2: dropping the staged key material failed", {"attempt", attempt},
                    {"error", discarded.error().to_string()});
        }
    }
    // The key was never committed: whatever else happens, the device stays in its old space.
    if (p_.sponsor_records) co_await p_.sponsor_records->take_back();
    if (!dropped) {
        // The run stays recorded as prepared: the next start, finding no confirmation, drops the
        // staged key material and then abandons the run.
        TD_WARN(kTarget, "the switch was not confirmed; its staged key material goes at the next start", {"run_id", run_id},
                {"error", error.to_string()});
        co_return error;
    }
    const auto abandoned = co_await abandon(run_id);
    if (key_staged) {
        TD_WARN(kTarget, "the switch was not confirmed; staying in the current space", {"run_id", run_id},
                {"error", error.to_string()});
        if (abandoned && *abandoned) set_interrupted(InterruptedSwitch::Abandoned);
    }
    co_return error;
}

boost::asio::awaitable<std::expected<bool, SwitchSpaceError>> SwitchSpaceUseCase::abandon(const std::string& run_id) {
    auto needed = co_await backups_still_needed();
    for (int attempt = 2; !needed && attempt <= kFinishAttempts; ++attempt) {
        TD_WARN(kTarget, "whether the backups are still needed could not be read; trying again", {"run_id", run_id},
                {"attempt", attempt}, {"error", needed.error().to_string()});
        needed = co_await backups_still_needed();
    }
    if (!needed) {
        TD_WARN(kTarget, "backups kept: whether the current key still opens the data they hold a copy of cannot be read",
                {"run_id", run_id}, {"error", needed.error().to_string()});
        co_return std::unexpected(SwitchSpaceError{
            K::Storage, "the unconfirmed space switch was not given up: its backups cannot be checked (" +
                            needed.error().to_string() + "); the next start tries again"});
    }
    if (*needed) {
        TD_WARN(kTarget, "backups kept: the current key no longer opens the data they hold a copy of",
                {"run_id", run_id});
        co_return false;
    }
    (void)co_await discard_backups("phase2-cleanup: discard_all_records failed",
                                   "phase2-cleanup: discard of blob file copies failed");
    if (auto gone = co_await p_.key_migration->discard_migration_key(run_id); !gone)
        TD_WARN(kTarget, "phase2-cleanup: discard_migration_key failed", {"error", gone.error().to_string()});
    if (auto r = co_await record(std::nullopt); !r)
        TD_WARN(kTarget, "phase2-cleanup: migration_state.set_current(None) failed", {"error", r.error().to_string()});
    co_return true;
}

// ---- resume_pending ----

boost::asio::awaitable<Void> SwitchSpaceUseCase::resume_pending() {
    if (auto busy = co_await try_begin(std::nullopt)) co_return std::unexpected(std::move(*busy));
    struct Release {
        SwitchSpaceUseCase* self;
        ~Release() { self->end(); }
    } release{this};
    auto resumed = co_await resume_recorded();
    {
        // Finished, or held by the hold the failure left: the start's hold has done its part.
        std::lock_guard lock(mutex_);
        if (resumed || !held_.empty()) start_hold_.reset();
    }
    if (resumed) co_await drop_stray_migration_keys();
    co_return resumed;
}

boost::asio::awaitable<void> SwitchSpaceUseCase::hold_if_recorded() {
    auto recorded = co_await p_.migration_state->get_current();
    if (!recorded) {
        // It may name a confirmed switch: held until the resume reads it and finishes it (or
        // finds nothing to finish).
        TD_WARN(kTarget, "whether a confirmed space switch is recorded cannot be read; captures are held until it is",
                {"error", recorded.error().to_string()});
        std::lock_guard lock(mutex_);
        if (!start_hold_) start_hold_.emplace(p_.pause);
        start_hold_unread_ = true;
        co_return;
    }
    if (!*recorded || std::holds_alternative<MigrationPhase::Prepared>((*recorded)->value)) co_return;
    auto status = co_await p_.setup_status->get_status();
    if (status && only_backups_left(**recorded, *status)) co_return;
    TD_INFO(kTarget, "a confirmed space switch is recorded; captures are held until it is finished");
    std::lock_guard lock(mutex_);
    if (!start_hold_) start_hold_.emplace(p_.pause);
}

boost::asio::awaitable<void> SwitchSpaceUseCase::drop_stray_migration_keys() {
    // Only with no run recorded: a run stopped in its phase 1, before it recorded anything, left
    // its key behind, and no later start could name it.
    auto recorded = co_await p_.migration_state->get_current();
    if (!recorded || *recorded) co_return;
    auto dropped = co_await p_.key_migration->discard_all_migration_keys();
    if (!dropped) {
        TD_WARN(kTarget, "start: dropping the keys of stopped runs failed (will retry on next launch)",
                {"error", dropped.error().to_string()});
    } else if (*dropped > 0) {
        TD_INFO(kTarget, "start: dropped the keys of stopped runs", {"count", static_cast<std::uint64_t>(*dropped)});
    }
}

boost::asio::awaitable<Void> SwitchSpaceUseCase::resume_recorded() {
    auto recorded = co_await p_.migration_state->get_current();
    if (!recorded) co_return std::unexpected(from_state_error(recorded.error()));
    if (!*recorded) {
        // Backups of a run stopped in its phase 1 (nothing recorded, the key never changed) copy
        // data that is still readable: they go, and the user is told the switch was abandoned.
        if (p_.backups) {
            auto discarding = discard_backups("start: discard of a stranded run's backup rows failed",
                                              "start: discard of a stranded run's blob file copies failed");
            if (auto found = co_await std::move(discarding); found && *found) {
                TD_WARN(kTarget, "found the backups of a switch stopped before it was prepared; abandoned");
                set_interrupted(InterruptedSwitch::Abandoned);
            }
        }
        co_return Void{};
    }
    const MigrationPhase phase = std::move(**recorded);
    set_run_id(phase.run_id());
    // A confirmed run is being finished from here on (it says so), its captures held from the
    // start's hold on.
    std::optional<Finishing> finishing;
    if (!std::holds_alternative<MigrationPhase::Prepared>(phase.value)) finishing.emplace(this);
    auto closing = td_core::SpaceSwitchPause::close(p_.pause);
    auto paused = co_await std::move(closing);

    if (const auto* prepared = std::get_if<MigrationPhase::Prepared>(&phase.value)) {
        TD_WARN(kTarget, "found stranded Prepared migration; aborting and cleaning up", {"run_id", prepared->run_id});
        auto abandoned = co_await abandon(prepared->run_id);
        // Still recorded: taken for neither outcome.
        if (!abandoned) co_return std::unexpected(std::move(abandoned.error()));
        if (*abandoned) {
            set_interrupted(InterruptedSwitch::Abandoned);
            co_return Void{};
        }
        // The key material was replaced before the run could record it: the backups hold the only
        // readable copy, so the swap is finished under the key the device now holds. The space
        // is not known here; the setup status keeps the one it names.
        TD_WARN(kTarget, "the key material was replaced before the handshake was recorded; finishing the swap",
                {"run_id", prepared->run_id});
        if (auto swapped = co_await swap(prepared->run_id); !swapped) co_return swapped;
        set_interrupted(InterruptedSwitch::Finished);
        (void)co_await discard_backups("phase 4: discard_all_records failed (will retry on next launch)",
                                       "phase 4: discard of blob file copies failed (will retry on next launch)");
        if (auto gone = co_await p_.key_migration->discard_migration_key(prepared->run_id); !gone)
            TD_WARN(kTarget, "phase 4: discard_migration_key failed (will be retried; harmless idle)",
                    {"error", gone.error().to_string()});
        co_return co_await record(std::nullopt);
    }
    // Confirmed: finished by the live run's own steps, its staged key committed first, so that
    // nothing is re-sealed under the key the device is leaving.
    const auto* done = std::get_if<MigrationPhase::HandshakeDone>(&phase.value);
    const std::string target_space_id =
        done ? done->target_space_id : std::get<MigrationPhase::Swapped>(phase.value).target_space_id;
    TD_INFO(kTarget, "resuming a confirmed migration", {"run_id", phase.run_id()});
    if (auto finished = co_await finish_confirmed(phase.run_id(), target_space_id); !finished)
        co_return std::unexpected(hold_until_restart(std::move(paused), phase.run_id(), target_space_id, finished.error()));
    set_interrupted(InterruptedSwitch::Finished);
    co_return Void{};
}

}  // namespace td_application::usecases::setup::switch_space
