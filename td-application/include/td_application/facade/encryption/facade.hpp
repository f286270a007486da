#pragma once
// The encryption state of the profile and the resume of its session from the secret store.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/setup_status.hpp"

namespace td_application::facade::encryption {

struct EncryptionFacadeError {
    enum class Kind { SetupStatus, SpaceAccess, AlreadyInitialized };
    Kind kind;
    std::string detail;  // SetupStatus, SpaceAccess: the cause's text

    std::string to_string() const;
};

struct EncryptionState {
    bool initialized = false;    // first-time setup has completed
    bool session_ready = false;  // the session holds the master key
};

class EncryptionFacade {
public:
    EncryptionFacade(std::shared_ptr<td_core::SetupStatusPort> setup_status,
                     std::shared_ptr<td_core::SpaceAccessPort> space_access);

    boost::asio::awaitable<std::expected<EncryptionState, EncryptionFacadeError>> state();
    // True when the session was resumed from the stored credentials, false when there was
    // nothing to resume.
    boost::asio::awaitable<std::expected<bool, EncryptionFacadeError>> unlock();
    // Clears the session's master key; also succeeds when it was already locked.
    boost::asio::awaitable<std::expected<void, EncryptionFacadeError>> lock();
    // Whether the stored key-encryption key can be read (false when the store refuses the read).
    boost::asio::awaitable<std::expected<bool, EncryptionFacadeError>> verify_keychain_access();

private:
    std::shared_ptr<td_core::SetupStatusPort> setup_status_;
    std::shared_ptr<td_core::SpaceAccessPort> space_access_;
};

}  // namespace td_application::facade::encryption
