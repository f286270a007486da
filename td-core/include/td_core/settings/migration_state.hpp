/*
 * Interface through which a space switch records its last completed phase and finds it again
 * later, with failures returned as values.
 */
#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "td_core/errors.hpp"
#include "td_core/settings/migration_phase.hpp"

namespace td_core {

class MigrationStatePort {
public:
    virtual ~MigrationStatePort() = default;
    // None: no switch is in progress.
    virtual boost::asio::awaitable<std::expected<std::optional<MigrationPhase>, MigrationStateError>> get_current() = 0;
    // An empty optional clears the record, matching what get_current returns for no switch.
    virtual boost::asio::awaitable<std::expected<void, MigrationStateError>> set_current(
        std::optional<MigrationPhase> phase) = 0;
};

}  // namespace td_core
