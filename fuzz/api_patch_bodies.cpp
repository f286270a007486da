// The bodies local clients send to change the settings and a member's sync preferences. A body
// that reads must merge into the settings and write out; a refused one must say where it failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "td_webserver/api/dto/settings.hpp"

namespace {

namespace dto = td_webserver::api::dto;

void check_refusal(const tdlib::json::Error& e) {
    if (e.line == 0 || e.column == 0) std::abort();
    (void)e.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto patch = tdlib::json::read<dto::SettingsPatchDto>(text)) {
        td_core::Settings settings;
        dto::to_settings_update(std::move(*patch)).apply_to(settings);
        if (!tdlib::json::write_compact(dto::to_settings_dto(settings))) std::abort();
    } else {
        check_refusal(patch.error());
    }
    if (auto patch = tdlib::json::read<dto::MemberSyncPreferencesPatchDto>(text)) {
        td_core::MemberSyncPreferences prefs;
        const auto p = dto::to_member_sync_preferences_patch(*patch);
        if (p.send_content_types) prefs.send_content_types.apply_patch(*p.send_content_types);
        if (!tdlib::json::write_compact(dto::to_member_sync_preferences_dto(prefs))) std::abort();
    } else {
        check_refusal(patch.error());
    }
    return 0;
}
