#pragma once
// Moving this device into another space: back up the sealed data under a one-time key, join the
// other space, rewrite the data under its key, then drop the backups. Each phase is recorded so
// that a start after an interruption can finish or abandon the run.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "td_application/errors.hpp"
#include "td_application/pairing_outbound/joiner_handshake.hpp"
#include "td_application/pairing_outbound/sponsor_records.hpp"
#include "td_core/ids.hpp"
#include "td_core/ports/blob_file_migration.hpp"
#include "td_core/ports/migration_backup.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "td_core/security/key_migration_port.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/migration_state.hpp"
#include "td_core/settings/setup_status.hpp"
#include "td_core/space_switch_pause.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::usecases::setup::switch_space {

// The key scope of the space's own inline data, passed to every inline-data cipher call.
std::string space_scope_name();

// Failures of the two cipher ports as the switch reports them. An internal text is carried over
// without the port's own prefix; the run-id kinds keep their whole text.
SwitchSpaceError map_key_migration_error(td_core::KeyMigrationError error);
SwitchSpaceError map_blob_cipher_error(td_core::BlobCipherError error);

struct SwitchSpaceCommand {
    std::string code;            // the invitation code of the other space
    std::string new_passphrase;  // that space's passphrase
};

struct SwitchSpaceResult {
    td_core::DeviceId sponsor_device_id;
    std::string sponsor_identity_fingerprint;
    td_core::SpaceId space_id;
    td_core::DeviceId self_device_id;
    std::string self_identity_fingerprint;
    std::uint64_t migrated_records = 0;  // backup rows (inline payloads and titles) rewritten
    // Blob files the current key did not open: left as they were, each named in a warning.
    std::vector<std::string> skipped_blob_files;
    friend bool operator==(const SwitchSpaceResult&, const SwitchSpaceResult&) = default;
};

struct SwitchSpacePorts {
    std::shared_ptr<td_core::SetupStatusPort> setup_status;
    std::shared_ptr<td_core::MigrationStatePort> migration_state;
    std::shared_ptr<td_core::KeyMigrationPort> key_migration;
    std::shared_ptr<td_core::ports::MigrationBackupRepositoryPort> backups;
    std::shared_ptr<td_core::BlobCipherPort> inline_cipher;
    std::shared_ptr<pairing_outbound::JoinerHandshakePort> joiner_handshake;  // none: no peer node
    std::shared_ptr<pairing_outbound::SponsorRecords> sponsor_records;
    std::shared_ptr<const tdlib::async::ClockPort> clock;
    std::shared_ptr<td_core::ports::BlobFileMigrationPort> blob_files;  // none: no blob files to move
    std::shared_ptr<td_core::SpaceSwitchPause> pause;                  // none: nothing to hold back
    // Commits or drops the joined space's staged key material; none: the handshake's key writes
    // are final (fakes of tests).
    std::shared_ptr<td_core::SpaceAccessPort> space_access;
};

// What became of a switch that a stop or a vanished sponsor left unfinished: finished when the
// sponsor's confirmation had been recorded, abandoned (the device back in its old space, with
// its key and peers) when not.
enum class InterruptedSwitch { Finished, Abandoned };

class SwitchSpaceUseCase {
public:
    explicit SwitchSpaceUseCase(SwitchSpacePorts ports);

    boost::asio::awaitable<std::expected<SwitchSpaceResult, SwitchSpaceError>> execute(SwitchSpaceCommand command);

    // Finishes or abandons the switch the phase file records (nothing when none is). Shares one
    // lock with `execute`: a call while either runs fails at once with MigrationInFlight.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> resume_pending();
    // At start, before anything resumes the session: a confirmed switch recorded and not finished
    // holds captures and entries from paired devices from now on, so that nothing is stored under
    // the key the device is leaving, whatever keeps `resume_pending` from finishing it. Its
    // finish, or the hold it leaves, takes over.
    boost::asio::awaitable<void> hold_if_recorded();

    // The last switch that did not end as its caller asked, since the process started.
    std::optional<InterruptedSwitch> interrupted() const;
    // Why captures and entries from paired devices are held: a confirmed switch being finished, or
    // one this process could not finish (held until a later try or the next start finishes it).
    // None while nothing is held.
    std::optional<std::string> held() const;
    // Why no device may be admitted into this device's space now: it is leaving it. What `held`
    // says, or that a switch is under way while one runs before its confirmation. None otherwise.
    std::optional<std::string> admits_none() const;
    // Why the backups of a finished switch are still there (their removal failed on every try; the
    // run stays recorded as swapped until they are gone). None when there are none.
    std::optional<std::string> backups_left() const;

    // The switch lock, taken for a caller that changes the setup: no switch starts while it is held.
    class Settled {
    public:
        explicit Settled(SwitchSpaceUseCase* self) : self_(self) {}
        Settled(Settled&& other) noexcept : self_(std::exchange(other.self_, nullptr)) {}
        Settled& operator=(Settled&&) = delete;
        Settled(const Settled&) = delete;
        ~Settled() {
            if (self_) self_->end();
        }

    private:
        SwitchSpaceUseCase* self_;
    };
    // Takes the switch lock once nothing a switch left needs it any more: the backups of a finished
    // run (still recorded as swapped) and those of a run that recorded nothing are removed, tried
    // again here. Fails, with the reason, while a switch runs, while any other run is recorded (a
    // start finishes or abandons it), or when the backups cannot be removed now.
    boost::asio::awaitable<std::expected<Settled, SwitchSpaceError>> settle();

private:
    // Marks a confirmed switch as being finished, with the captures held, while it lives.
    class Finishing {
    public:
        explicit Finishing(SwitchSpaceUseCase* self);
        ~Finishing();
        Finishing(const Finishing&) = delete;
        Finishing& operator=(const Finishing&) = delete;

    private:
        SwitchSpaceUseCase* self_;
    };

    // Takes the lock, or gives the error a second caller gets.
    boost::asio::awaitable<std::optional<SwitchSpaceError>> try_begin(std::optional<std::string> run_id);
    void end();
    void set_run_id(std::string run_id);
    void set_interrupted(InterruptedSwitch outcome);

    boost::asio::awaitable<std::expected<SwitchSpaceResult, SwitchSpaceError>> run(SwitchSpaceCommand command);
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> resume_recorded();
    // Whether `phase` is of a run that is finished but for the removal of its backups.
    static bool only_backups_left(const td_core::MigrationPhase& phase, const td_core::SetupStatus& status);
    // settle's work, with the lock held.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> settle_recorded();
    // The run recorded as `phase`, finished but for its backups' removal (only_backups_left), finished
    // by `finish_confirmed`; a hold this process kept for it is let go once it has. Fails also when
    // the backups are still there.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> finish_again(const td_core::MigrationPhase& phase);
    boost::asio::awaitable<void> drop_stray_migration_keys();

    // Blob files it could not open under the current key go into `skipped`.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> back_up(const std::string& run_id,
                                                                          std::vector<std::string>& skipped);
    // One stored payload (inline data or a title) re-sealed under the run's key into the backups.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> back_up_one(const std::string& run_id,
                                                                              const std::string& id,
                                                                              const std::string& representation_id,
                                                                              const td_core::Bytes& stored);
    // After the sponsor's confirmation: the staged key committed, then phases 3 and 4 from what is
    // recorded, tried again from there when a write fails.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> finish_confirmed(const std::string& run_id,
                                                                                   const std::string& target_space_id);
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> finish_once(const std::string& run_id,
                                                                              const std::string& target_space_id);
    // Phases 3 and 4 of a run recorded past its handshake.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> complete(const td_core::MigrationPhase& phase);
    // Keeps captures and inbound entries held back for the rest of the process, and gives the
    // error that says so.
    SwitchSpaceError hold_until_restart(td_core::SpaceSwitchPause::Hold hold, const std::string& run_id,
                                        const std::string& target_space_id, const SwitchSpaceError& failed);
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> swap(const std::string& run_id);
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> discard(const std::string& run_id,
                                                                          const std::string& target_space_id);
    // Gives up a run that did not get past its handshake. The backups go only while the current
    // key still opens everything they hold a copy of: otherwise they are the only readable copy.
    // True when it gave the run up; false when it kept everything because the backups are needed;
    // the error when that could not be read on any try (everything kept, the run still recorded).
    boost::asio::awaitable<std::expected<bool, SwitchSpaceError>> abandon(const std::string& run_id);
    // A run that fails before the sponsor's confirmation is recorded: its staged key material
    // and the run go, the device stays where it was; gives `error` back.
    boost::asio::awaitable<SwitchSpaceError> stay(std::string run_id, bool key_staged, SwitchSpaceError error);
    // Whether a backup holds a copy the current key does not open; the error when one cannot be read.
    boost::asio::awaitable<std::expected<bool, SwitchSpaceError>> backups_still_needed();
    // Whether there was anything to discard; the error when rows or copies are left after every try.
    boost::asio::awaitable<std::expected<bool, SwitchSpaceError>> discard_backups(const char* rows_failed,
                                                                                  const char* files_failed);
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> record(std::optional<td_core::MigrationPhase> phase);

    SwitchSpacePorts p_;
    mutable std::mutex mutex_;
    bool running_ = false;
    bool switching_ = false;  // `execute` runs
    std::optional<std::string> run_id_;  // of the run under way, once it has one
    std::optional<InterruptedSwitch> interrupted_;
    // The pause of a confirmed switch this process could not finish.
    std::vector<td_core::SpaceSwitchPause::Hold> held_;
    std::optional<std::string> held_reason_;
    std::optional<td_core::SpaceSwitchPause::Hold> start_hold_;  // from `hold_if_recorded`
    bool start_hold_unread_ = false;  // taken because the record could not be read
    bool finishing_ = false;  // a confirmed switch is being finished
    // Why the backups of the last finished run are still there (its phase stays recorded as swapped
    // until they are gone); none once they went.
    std::optional<std::string> backups_left_;
    static constexpr int kFinishAttempts = 3;
};

}  // namespace td_application::usecases::setup::switch_space
