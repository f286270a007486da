/*
 * Reads the settings and changes them by patch: an update names only what should change, and the
 * rest keeps its stored value. A read is a single load through the settings port. An update takes
 * the write lock, loads, lays the patch over the loaded settings in memory, saves the whole and
 * returns what it saved. Failures come back as a load or a save error with the port's text, so a
 * caller can tell which half failed.
 */
#include "td_application/facade/settings/facade.hpp"

#include <utility>

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::facade::settings::facade {
namespace {

constexpr const char* kTarget = "td_application::facade::settings::facade";

// An empty optional means that the caller said nothing about the field, which then stays as it is.
// A present value is written even when it is false or zero.
template <class T>
void replace(T& field, const std::optional<T>& value) {
    if (value) field = *value;
}

}  // namespace

void SettingsUpdate::apply_to(td_core::Settings& s) const {
    if (general) {
        auto& g = s.general;
        replace(g.auto_start, general->auto_start);
        replace(g.silent_start, general->silent_start);
        replace(g.auto_check_update, general->auto_check_update);
        replace(g.theme, general->theme);
        // Texts and the channel can be set but not cleared.
        if (general->theme_color) g.theme_color = general->theme_color;
        if (general->language) g.language = general->language;
        if (general->device_name) g.device_name = general->device_name;
        if (general->update_channel) g.update_channel = general->update_channel;
        replace(g.telemetry_enabled, general->telemetry_enabled);
    }
    if (sync) {
        replace(s.sync.auto_sync, sync->auto_sync);
        replace(s.sync.sync_frequency, sync->sync_frequency);
        if (sync->content_types) s.sync.content_types.apply_patch(*sync->content_types);
    }
    if (retention_policy) {
        auto& r = s.retention_policy;
        replace(r.enabled, retention_policy->enabled);
        // The rules are swapped as one value: a caller who wants to change one of them has to send
        // them all, for those left out are gone.
        replace(r.rules, retention_policy->rules);
        replace(r.skip_pinned, retention_policy->skip_pinned);
        replace(r.evaluation, retention_policy->evaluation);
    }
    if (security) {
        replace(s.security.encryption_enabled, security->encryption_enabled);
        replace(s.security.auto_unlock_enabled, security->auto_unlock_enabled);
    }
    if (pairing) {
        auto& p = s.pairing;
        replace(p.step_timeout, pairing->step_timeout);
        replace(p.user_verification_timeout, pairing->user_verification_timeout);
        replace(p.session_timeout, pairing->session_timeout);
        replace(p.max_retries, pairing->max_retries);
    }
    if (keyboard_shortcuts) {
        // Merged by name: an entry with a key is added or overwritten, one without is removed, and
        // a name the patch does not mention stays. Removing a name that is not stored does
        // nothing.
        for (const auto& [name, key] : *keyboard_shortcuts) {
            if (key) s.keyboard_shortcuts.insert_or_assign(name, *key);
            else s.keyboard_shortcuts.erase(name);
        }
    }
    if (file_sync) {
        auto& f = s.file_sync;
        replace(f.file_sync_enabled, file_sync->file_sync_enabled);
        replace(f.small_file_threshold, file_sync->small_file_threshold);
        replace(f.max_file_size, file_sync->max_file_size);
        replace(f.file_cache_quota_per_device, file_sync->file_cache_quota_per_device);
        replace(f.file_retention_hours, file_sync->file_retention_hours);
        replace(f.file_auto_cleanup, file_sync->file_auto_cleanup);
    }
}

SettingsFacade::SettingsFacade(std::shared_ptr<td_core::SettingsPort> settings,
                               std::shared_ptr<tdlib::async::Mutex> write_lock)
    : settings_(std::move(settings)), write_lock_(std::move(write_lock)) {}

SettingsDto SettingsFacade::settings_to_dto(const td_core::Settings& settings) { return settings; }

// Takes no lock, as it writes nothing: it does not wait for an update under way and may return the
// settings from before it.
boost::asio::awaitable<std::expected<SettingsDto, SettingsFacadeError>> SettingsFacade::get() {
    auto span = TD_INFO_SPAN(kTarget, "get");
    auto in_span = span.enter();
    auto loaded = co_await settings_->load();
    if (!loaded) co_return std::unexpected(SettingsFacadeError{SettingsFacadeError::Kind::Load, loaded.error().to_string()});
    co_return settings_to_dto(*loaded);
}

boost::asio::awaitable<std::expected<SettingsDto, SettingsFacadeError>> SettingsFacade::update(SettingsUpdate update) {
    auto span = TD_INFO_SPAN(kTarget, "update");
    auto in_span = span.enter();
    // Held from the load to the save, so an overlapping update merges into this one's result
    // instead of undoing it.
    auto guard = co_await write_lock_->lock();
    auto loaded = co_await settings_->load();
    if (!loaded) co_return std::unexpected(SettingsFacadeError{SettingsFacadeError::Kind::Load, loaded.error().to_string()});
    // The patch goes onto this local value, so when the save fails the merged settings are dropped
    // and the caller gets only the error.
    td_core::Settings merged = std::move(*loaded);
    update.apply_to(merged);
    auto saved = co_await settings_->save(merged);
    if (!saved) co_return std::unexpected(SettingsFacadeError{SettingsFacadeError::Kind::Save, saved.error().to_string()});
    co_return settings_to_dto(merged);
}

}  // namespace td_application::facade::settings::facade
