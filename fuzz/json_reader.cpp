// The strict JSON reader over arbitrary bytes: parse, and decode as the typed records that the
// daemon reads from its files (settings, state files) and a few generic shapes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "td_core/settings/settings.hpp"
#include "td_core/settings/setup_status.hpp"
#include "td_infra/migration_state.hpp"
#include "tdlib/json/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = tdlib::json::parse(text);
    (void)td_infra::migration_state::read_phase(text);
    if (!v) return 0;
    (void)tdlib::json::decode<std::map<std::string, std::vector<std::uint8_t>>>(*v);
    (void)tdlib::json::decode<std::vector<std::int64_t>>(*v);
    (void)tdlib::json::decode<td_core::SetupStatus>(*v);
    if (auto s = tdlib::json::decode<td_core::Settings>(*v)) (void)td_core::write_settings_json(*s);
    (void)v->describe();
    return 0;
}
