#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "td_core/settings/settings_port.hpp"
#include "tdlib/error/error.hpp"
#include "td_infra/file_store_state.hpp"

namespace td_infra::settings::repository {

struct SettingsMigrationError {
    enum class Kind { NoMigrationFound, DidNotIncrement, LoopExceeded };
    Kind kind = Kind::NoMigrationFound;
    std::uint32_t value = 0;  // the version without a step, the version a step started from, the bound

    std::string to_string() const;
};

// Schema steps by the version they start from. None exists yet: the current version is 1.
using MigrationRegistry = std::map<std::uint32_t, std::function<td_core::Settings(td_core::Settings)>>;

// More rounds than this means a step that never reaches the current version.
inline constexpr std::uint32_t max_migration_rounds = 64;

struct ParsedSettings {
    td_core::Settings settings;        // after the schema steps
    std::uint32_t schema_version_read;  // before them
};

// The text of "settings.json" as a settings document, brought to the current schema version.
std::expected<ParsedSettings, tdlib::error::Error> parse_settings(std::string_view text);
std::expected<ParsedSettings, tdlib::error::Error> parse_settings(std::string_view text,
                                                                  const MigrationRegistry& registry);

// Keeps the settings in one JSON file. Every load reads the file anew; saves are serialised and
// replace the file durably (temporary "<name>.json.tmp", fsync, rename, directory fsync).
class FileSettingsRepository : public td_core::SettingsPort {
public:
    explicit FileSettingsRepository(std::filesystem::path path)
        : shared_(std::make_shared<Shared>(std::move(path))) {}

    boost::asio::awaitable<std::expected<td_core::Settings, tdlib::error::Error>> load() override;
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> save(const td_core::Settings& settings) override;

    // The blocking work behind the port.
    std::expected<td_core::Settings, tdlib::error::Error> load_now();
    std::expected<void, tdlib::error::Error> save_now(const td_core::Settings& settings);

    const std::filesystem::path& path() const { return shared_->path; }

private:
    using Shared = FileStoreState;
    explicit FileSettingsRepository(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace td_infra::settings::repository
