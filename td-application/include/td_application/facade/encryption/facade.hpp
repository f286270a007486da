#pragma once
// The encryption state of the profile and the resume of its session from the secret store.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "td_application/usecases/setup/switch_space.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/setup_status.hpp"

namespace td_application::facade::encryption {

struct EncryptionFacadeError {
    enum class Kind { SetupStatus, SpaceAccess, AlreadyInitialized, SwitchHeld };
    Kind kind;
    std::string detail;  // SetupStatus, SpaceAccess: the cause's text; SwitchHeld: why the switch is held

    std::string to_string() const;
};

struct EncryptionState {
    bool initialized = false;    // first-time setup has completed
    bool session_ready = false;  // the session holds the master key
};

class EncryptionFacade {
public:
    // `switch_space`: none where no switch runs.
    EncryptionFacade(std::shared_ptr<td_core::SetupStatusPort> setup_status,
                     std::shared_ptr<td_core::SpaceAccessPort> space_access,
                     std::shared_ptr<usecases::setup::switch_space::SwitchSpaceUseCase> switch_space = nullptr);

    boost::asio::awaitable<std::expected<EncryptionState, EncryptionFacadeError>> state();
    // True when the session was resumed from the stored credentials, false when there was
    // nothing to resume. While a confirmed switch is held an unlocked session keeps its key.
    boost::asio::awaitable<std::expected<bool, EncryptionFacadeError>> unlock();
    // Clears the session's master key; also succeeds when it was already locked. Refused while a
    // confirmed switch is held: until it is finished the session's key may be the only one that
    // opens the history, for the stored key material may already be the joined space's.
    boost::asio::awaitable<std::expected<void, EncryptionFacadeError>> lock();
    // Whether the stored key-encryption key can be read (false when the store refuses the read).
    boost::asio::awaitable<std::expected<bool, EncryptionFacadeError>> verify_keychain_access();

private:
    std::shared_ptr<td_core::SetupStatusPort> setup_status_;
    std::shared_ptr<td_core::SpaceAccessPort> space_access_;
    std::shared_ptr<usecases::setup::switch_space::SwitchSpaceUseCase> switch_space_;
};

}  // namespace td_application::facade::encryption
