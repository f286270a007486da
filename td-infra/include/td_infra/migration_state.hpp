#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "td_core/settings/migration_state.hpp"
#include "tdlib/json/value.hpp"
#include "td_infra/file_store_state.hpp"

namespace td_infra::migration_state {

// The file's text for a phase (pretty object) or for none ("null").
tdlib::json::Result<std::string> write_phase(const std::optional<td_core::MigrationPhase>& phase);
// Reads the file's whole text (null or one phase object).
tdlib::json::Result<std::optional<td_core::MigrationPhase>> read_phase(std::string_view text);

// Keeps ".migration_state". Writes replace the file durably (mode 0600), so a crash leaves the
// old or the new phase, never an empty or partial file.
class FileMigrationStateStore : public td_core::MigrationStatePort {
public:
    explicit FileMigrationStateStore(std::filesystem::path path)
        : shared_(std::make_shared<Shared>(std::move(path))) {}

    boost::asio::awaitable<std::expected<std::optional<td_core::MigrationPhase>, td_core::MigrationStateError>>
    get_current() override;
    boost::asio::awaitable<std::expected<void, td_core::MigrationStateError>> set_current(
        std::optional<td_core::MigrationPhase> phase) override;

    std::expected<std::optional<td_core::MigrationPhase>, td_core::MigrationStateError> get_current_now() const;
    std::expected<void, td_core::MigrationStateError> set_current_now(const std::optional<td_core::MigrationPhase>& phase);

private:
    using Shared = FileStoreState;
    explicit FileMigrationStateStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace td_infra::migration_state
