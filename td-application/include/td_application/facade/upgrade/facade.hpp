#pragma once
// Upgrade detection and acknowledgement, for the run loop at start and the local API.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_application/usecases/upgrade/acknowledge.hpp"
#include "td_application/usecases/upgrade/detect.hpp"

namespace td_application::facade::upgrade {

using usecases::upgrade::UpgradeFacadeError;
using usecases::upgrade::UpgradeStatus;

class UpgradeFacade {
public:
    UpgradeFacade(std::shared_ptr<td_core::UpgradeCursorStore> cursor, std::shared_ptr<td_core::SetupStatusPort> setup_status)
        : cursor_(std::move(cursor)), setup_status_(std::move(setup_status)) {}

    // Reads the cursor (and the setup status when there is none); writes nothing.
    boost::asio::awaitable<std::expected<UpgradeStatus, UpgradeFacadeError>> detect(std::string build_version);
    // Stores the build text as the cursor.
    boost::asio::awaitable<std::expected<void, AcknowledgeUpgradeError>> acknowledge(std::string build_version);

private:
    std::shared_ptr<td_core::UpgradeCursorStore> cursor_;
    std::shared_ptr<td_core::SetupStatusPort> setup_status_;
};

}  // namespace td_application::facade::upgrade
