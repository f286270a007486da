#pragma once
// The per-profile data and cache directories, found from the XDG conventions and TD_PROFILE.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "td_bootstrap/errors.hpp"
#include "td_core/build_version.hpp"
#include "td_desktop/daemon/app_paths.hpp"

namespace td_bootstrap {

// The product's fixed application identifier; the directories of a profile are named after it.
inline constexpr const char* kAppIdentifier = "app.tandrel.daemon";
inline constexpr std::string_view kPackageVersion = td_core::kBuildVersion;

struct AppIdentity {
    std::string app_id;
    std::optional<std::string> base_dir_override;  // always absent
};

// The identifier, or the identifier, "-" and TD_PROFILE when that is set, valid and not empty.
AppIdentity app_identifier_for_profile();

struct AppDirs {
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
};

std::expected<AppDirs, AppDirsError> resolve_app_dirs_raw();
// As above, with the failure as a `ConfigInit` error.
std::expected<AppDirs, BootstrapInitError> resolve_app_dirs();

// The layout of the profile's directories; its database path is the one the daemon opens.
td_desktop::daemon::AppPaths resolve_database_path(const AppDirs& dirs);

// `path` with "_<profile>" appended to its last component ("/" and "\" in the profile become "_").
std::filesystem::path profile_suffixed(const std::filesystem::path& path);

// "td-bootstrap@0.6.0".
const std::string& release_name();

}  // namespace td_bootstrap
