#pragma once
// Moving this device into another space. For now only the start-up resume of an interrupted
// switch exists, and it can only confirm that none is recorded.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "td_application/errors.hpp"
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

class SwitchSpaceUseCase {
public:
    explicit SwitchSpaceUseCase(std::shared_ptr<td_core::MigrationStatePort> migration_state);

    // Succeeds when no switch is recorded; a recorded one is left exactly as it is and reported
    // as a failure, so that a later start can still finish it.
    boost::asio::awaitable<std::expected<void, SwitchSpaceError>> resume_pending();

private:
    std::shared_ptr<td_core::MigrationStatePort> migration_state_;
};

}  // namespace td_application::usecases::setup::switch_space
