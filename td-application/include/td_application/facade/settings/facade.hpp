#pragma once
// Reading and changing the daemon's settings document for local clients.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td_application/errors.hpp"
#include "td_core/settings/settings_port.hpp"
#include "tdlib/async/mutex.hpp"

namespace td_application::facade::settings::facade {

// The facade's record of the settings: the whole document as stored.
using SettingsDto = td_core::Settings;

// A partial change of the settings: a section or member left absent keeps the stored value.
struct GeneralSettingsUpdate {
    std::optional<bool> auto_start;
    std::optional<bool> silent_start;
    std::optional<bool> auto_check_update;
    std::optional<td_core::Theme> theme;
    std::optional<std::string> theme_color;
    std::optional<std::string> language;
    std::optional<std::string> device_name;
    std::optional<td_core::UpdateChannel> update_channel;
    std::optional<bool> telemetry_enabled;
    friend bool operator==(const GeneralSettingsUpdate&, const GeneralSettingsUpdate&) = default;
};

struct SyncSettingsUpdate {
    std::optional<bool> auto_sync;
    std::optional<td_core::SyncFrequency> sync_frequency;
    std::optional<td_core::ContentTypesPatch> content_types;
    friend bool operator==(const SyncSettingsUpdate&, const SyncSettingsUpdate&) = default;
};

struct RetentionPolicyUpdate {
    std::optional<bool> enabled;
    std::optional<std::vector<td_core::RetentionRule>> rules;  // replaces the stored list as a whole
    std::optional<bool> skip_pinned;
    std::optional<td_core::RetentionEvaluation> evaluation;
    friend bool operator==(const RetentionPolicyUpdate&, const RetentionPolicyUpdate&) = default;
};

struct SecuritySettingsUpdate {
    std::optional<bool> encryption_enabled;
    std::optional<bool> auto_unlock_enabled;
    friend bool operator==(const SecuritySettingsUpdate&, const SecuritySettingsUpdate&) = default;
};

struct PairingSettingsUpdate {
    std::optional<td_core::SettingsDuration> step_timeout;
    std::optional<td_core::SettingsDuration> user_verification_timeout;
    std::optional<td_core::SettingsDuration> session_timeout;
    std::optional<std::uint8_t> max_retries;
    friend bool operator==(const PairingSettingsUpdate&, const PairingSettingsUpdate&) = default;
};

// Per shortcut name: the new key, or none to remove the shortcut.
using KeyboardShortcutsUpdate = std::map<std::string, std::optional<td_core::ShortcutKey>>;

struct FileSyncSettingsUpdate {
    std::optional<bool> file_sync_enabled;
    std::optional<std::uint64_t> small_file_threshold;
    std::optional<std::uint64_t> max_file_size;
    std::optional<std::uint64_t> file_cache_quota_per_device;
    std::optional<std::uint32_t> file_retention_hours;
    std::optional<bool> file_auto_cleanup;
    friend bool operator==(const FileSyncSettingsUpdate&, const FileSyncSettingsUpdate&) = default;
};

struct SettingsUpdate {
    std::optional<GeneralSettingsUpdate> general;
    std::optional<SyncSettingsUpdate> sync;
    std::optional<RetentionPolicyUpdate> retention_policy;
    std::optional<SecuritySettingsUpdate> security;
    std::optional<PairingSettingsUpdate> pairing;
    std::optional<KeyboardShortcutsUpdate> keyboard_shortcuts;
    std::optional<FileSyncSettingsUpdate> file_sync;

    // Merges into `settings` section by section; validates nothing.
    void apply_to(td_core::Settings& settings) const;
    friend bool operator==(const SettingsUpdate&, const SettingsUpdate&) = default;
};

class SettingsFacade {
public:
    // `write_lock` serialises every load-modify-save of the settings document in the process;
    // share it with any other writer of the same file.
    explicit SettingsFacade(std::shared_ptr<td_core::SettingsPort> settings,
                            std::shared_ptr<tdlib::async::Mutex> write_lock = std::make_shared<tdlib::async::Mutex>());

    boost::asio::awaitable<std::expected<SettingsDto, SettingsFacadeError>> get();
    // Loads, merges and saves the whole document (also when nothing changed); gives what was saved.
    boost::asio::awaitable<std::expected<SettingsDto, SettingsFacadeError>> update(SettingsUpdate update);

    static SettingsDto settings_to_dto(const td_core::Settings& settings);

private:
    std::shared_ptr<td_core::SettingsPort> settings_;
    std::shared_ptr<tdlib::async::Mutex> write_lock_;
};

}  // namespace td_application::facade::settings::facade
