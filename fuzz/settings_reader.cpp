// "settings.json" as the user, an older version or a damaged disk left it: the reader with its
// schema migration loop, under the registry the daemon uses and under registries with a step that
// works and one that never advances. What reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "td_core/settings/settings.hpp"
#include "td_infra/settings/repository.hpp"

namespace {

namespace repo = td_infra::settings::repository;

const repo::MigrationRegistry& advancing() {
    static const repo::MigrationRegistry r{{0, [](td_core::Settings s) {
                                                s.schema_version = td_core::current_settings_schema_version;
                                                return s;
                                            }}};
    return r;
}

const repo::MigrationRegistry& stuck() {
    static const repo::MigrationRegistry r{{0, [](td_core::Settings s) { return s; }}};
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = repo::parse_settings(text);
    if (parsed) {
        if (parsed->settings.schema_version < td_core::current_settings_schema_version) std::abort();
        auto written = td_core::write_settings_json(parsed->settings);
        if (!written) std::abort();
        auto back = repo::parse_settings(*written);
        if (!back || back->settings != parsed->settings) std::abort();
    } else {
        (void)parsed.error().to_string();
    }
    if (auto r = repo::parse_settings(text, advancing())) {
        if (r->settings.schema_version < td_core::current_settings_schema_version) std::abort();
    }
    if (auto r = repo::parse_settings(text, stuck())) {
        if (r->schema_version_read < td_core::current_settings_schema_version) std::abort();
    }
    return 0;
}
