#pragma once
// Records the running build as acknowledged: the version cursor holds its text.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_application/errors.hpp"
#include "td_core/settings/upgrade_cursor.hpp"

namespace td_application::usecases::upgrade::acknowledge {

class AcknowledgeUpgradeUseCase {
public:
    explicit AcknowledgeUpgradeUseCase(std::shared_ptr<td_core::UpgradeCursorStore> cursor) : cursor_(std::move(cursor)) {}

    // Stores the text as given (not re-rendered), also when the cursor holds it already.
    boost::asio::awaitable<std::expected<void, AcknowledgeUpgradeError>> execute(std::string build_version);

private:
    std::shared_ptr<td_core::UpgradeCursorStore> cursor_;
};

}  // namespace td_application::usecases::upgrade::acknowledge
