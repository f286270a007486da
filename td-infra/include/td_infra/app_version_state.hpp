#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "td_core/settings/upgrade_cursor.hpp"
#include "tdlib/json/record.hpp"

namespace td_infra::app_version_state {

// The content of "upgrade-cursor.json".
struct UpgradeCursorFile {
    std::uint32_t schema_version = 1;
    std::string last_seen_version;
};

inline auto json_record(tdlib::json::Tag<UpgradeCursorFile>) {
    using tdlib::json::field;
    return tdlib::json::record<UpgradeCursorFile>("UpgradeCursorFile",
                                                  field("schema_version", &UpgradeCursorFile::schema_version),
                                                  field("last_seen_version", &UpgradeCursorFile::last_seen_version));
}

class FileUpgradeCursorStore : public td_core::UpgradeCursorStore {
public:
    explicit FileUpgradeCursorStore(std::filesystem::path path) : path_(std::move(path)) {}

    boost::asio::awaitable<std::expected<std::optional<std::string>, td_core::AppVersionCursorError>> load() override;
    boost::asio::awaitable<std::expected<void, td_core::AppVersionCursorError>> save(std::string version) override;

    std::expected<std::optional<std::string>, td_core::AppVersionCursorError> load_now() const;
    std::expected<void, td_core::AppVersionCursorError> save_now(const std::string& version);

private:
    std::filesystem::path path_;
    std::mutex save_mutex_;
};

}  // namespace td_infra::app_version_state
