#pragma once
// Moving this device into another space: back up the inline data under a one-time key, join the
// other space, rewrite the data under its key, then drop the backups. Each phase is recorded so
// that a start after an interruption can finish or abandon the run.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "td_application/errors.hpp"
#include "td_core/ids.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "td_core/security/key_migration_port.hpp"
#include "td_core/settings/migration_state.hpp"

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
    std::uint64_t migrated_records = 0;
    friend bool operator==(const SwitchSpaceResult&, const SwitchSpaceResult&) = default;
};

class SwitchSpaceUseCase {
public:
    explicit SwitchSpaceUseCase(std::shared_ptr<td_core::MigrationStatePort> migration_state);

    boost::asio::awaitable<std::expected<SwitchSpaceResult, SwitchSpaceError>> execute(SwitchSpaceCommand command);

    // Succeeds when no switch is recorded; a recorded one is left exactly as it is and reported
    // as a failure, so that a later start can still finish it.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> resume_pending();

private:
    std::shared_ptr<td_core::MigrationStatePort> migration_state_;
};

}  // namespace td_application::usecases::setup::switch_space
