/*
 * Declares the use case that turns a passphrase and an optional device name into a new space. A
 * caller builds it once over the ports and the settings lock, then awaits `execute`, which hands
 * over to `create_space` once the name is chosen. The result carries the identifiers of what was
 * created, and failures come back as InitializeSpaceError values in the `expected`.
 */
#pragma once
// Creates the space on the first device: device name, space id, key material, peer identity,
// the owner member and the setup status.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "td_application/errors.hpp"
#include "td_core/ids.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mutex.hpp"
#include "td_core/ports/device_id.hpp"
#include "td_core/ports/local_identity.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/settings_port.hpp"
#include "td_core/settings/setup_status.hpp"

namespace td_application::usecases::setup::initialize_space {

struct InitializeSpaceCommand {
    std::string passphrase;
    std::string passphrase_confirm;
    std::optional<std::string> device_name;
};

struct InitializeSpaceResult {
    td_core::SpaceId space_id;
    td_core::DeviceId self_device_id;
    std::string fingerprint;
    friend bool operator==(const InitializeSpaceResult&, const InitializeSpaceResult&) = default;
};

class InitializeSpaceUseCase {
public:
    // The default for the last argument is a new mutex that nobody else holds, so it excludes no
    // other writer of the settings. Where other code also loads, changes and saves that document,
    // pass the mutex they share, or one save can overwrite another's change.
    InitializeSpaceUseCase(std::shared_ptr<td_core::SpaceAccessPort> space_access,
                           std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity,
                           std::shared_ptr<td_core::ports::DeviceIdPort> device_id,
                           std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                           std::shared_ptr<td_core::SetupStatusPort> setup_status,
                           std::shared_ptr<td_core::SettingsPort> settings, std::shared_ptr<const tdlib::async::ClockPort> clock,
                           // The process's one lock over load-modify-save of the settings document.
                           std::shared_ptr<tdlib::async::Mutex> settings_write_lock = std::make_shared<tdlib::async::Mutex>());

    // Takes the command by value so that its strings live in the coroutine's own frame across
    // suspensions. `create_space` takes it by reference, so the command must stay alive until that
    // call has been awaited to its end.
    boost::asio::awaitable<std::expected<InitializeSpaceResult, InitializeSpaceError>> execute(
        InitializeSpaceCommand command);

private:
    // Steps 6 and on once the name is chosen.
    boost::asio::awaitable<std::expected<InitializeSpaceResult, InitializeSpaceError>> create_space(
        const InitializeSpaceCommand& command, std::string device_name);

    std::shared_ptr<td_core::SpaceAccessPort> space_access_;
    std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity_;
    std::shared_ptr<td_core::ports::DeviceIdPort> device_id_;
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members_;
    std::shared_ptr<td_core::SetupStatusPort> setup_status_;
    std::shared_ptr<td_core::SettingsPort> settings_;
    std::shared_ptr<const tdlib::async::ClockPort> clock_;
    std::shared_ptr<tdlib::async::Mutex> settings_write_lock_;
};

}  // namespace td_application::usecases::setup::initialize_space
