/*
 * Declares a store that keeps the last seen version in a small JSON file, with the record that
 * maps the file's two fields. The store offers coroutine and plain forms of load and save over one
 * shared state object.
 */
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "td_core/settings/upgrade_cursor.hpp"
#include "tdlib/json/record.hpp"
#include "td_infra/file_store_state.hpp"

namespace td_infra::app_version_state {

// The content of "upgrade-cursor.json".
struct UpgradeCursorFile {
    std::uint32_t schema_version = 1;
    std::string last_seen_version;
};

// Being in the struct's namespace lets argument-dependent lookup find this through the Tag
// argument.
inline auto json_record(tdlib::json::Tag<UpgradeCursorFile>) {
    using tdlib::json::field;
    return tdlib::json::record<UpgradeCursorFile>("UpgradeCursorFile",
                                                  field("schema_version", &UpgradeCursorFile::schema_version),
                                                  field("last_seen_version", &UpgradeCursorFile::last_seen_version));
}

// Copies of a store share one state through the pointer, so they work on the same file state.
class FileUpgradeCursorStore : public td_core::UpgradeCursorStore {
public:
    explicit FileUpgradeCursorStore(std::filesystem::path path)
        : shared_(std::make_shared<Shared>(std::move(path))) {}

    boost::asio::awaitable<std::expected<std::optional<std::string>, td_core::AppVersionCursorError>> load() override;
    boost::asio::awaitable<std::expected<void, td_core::AppVersionCursorError>> save(std::string version) override;

    // An empty optional is a successful load without a version, distinct from an error.
    std::expected<std::optional<std::string>, td_core::AppVersionCursorError> load_now() const;
    std::expected<void, td_core::AppVersionCursorError> save_now(const std::string& version);

private:
    using Shared = FileStoreState;
    explicit FileUpgradeCursorStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace td_infra::app_version_state
