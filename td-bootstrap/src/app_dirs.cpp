/*
 * Turns TD_PROFILE and the XDG variables into the directories of one profile. The identifier is
 * computed first, each base directory is then taken from its XDG variable or from the home
 * directory, and the identifier is appended to both. The database layout and the suffixed paths
 * build on these results, so the whole process has to see the same environment for them to agree.
 */
#include "td_bootstrap/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "text_util.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_bootstrap {
namespace {

// An empty TD_PROFILE counts as unset; otherwise the identifier would end in a bare "-".
std::optional<std::string> non_empty_profile() {
    auto v = text::env_text("TD_PROFILE");
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::filesystem::path(home);
    // The call gives -1 when the system states no limit, and 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry gives 0 with `found` null, so both are tested. The strings of `pw`
    // lie in `buf`, which is why the path is copied out before returning.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// The XDG variable when it holds an absolute path; otherwise `fallback` inside the home directory.
std::optional<std::filesystem::path> base_dir(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    // Testing the first character rejects an empty value and a relative one alike.
    if (v != nullptr && *v == '/') return std::filesystem::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace

AppIdentity app_identifier_for_profile() {
    auto profile = non_empty_profile();
    // With TD_PROFILE "work" this gives "app.tandrel.daemon-work".
    return AppIdentity{profile ? std::string(kAppIdentifier) + "-" + *profile : std::string(kAppIdentifier), std::nullopt};
}

std::expected<AppDirs, AppDirsError> resolve_app_dirs_raw() {
    const auto id = app_identifier_for_profile().app_id;
    auto data = base_dir("XDG_DATA_HOME", ".local/share");
    if (!data) return std::unexpected(AppDirsError{AppDirsError::Kind::DataLocalDirUnavailable, {}});
    auto cache = base_dir("XDG_CACHE_HOME", ".cache");
    if (!cache) return std::unexpected(AppDirsError{AppDirsError::Kind::CacheDirUnavailable, {}});
    return AppDirs{*data / id, *cache / id};
}

std::expected<AppDirs, BootstrapInitError> resolve_app_dirs() {
    auto dirs = resolve_app_dirs_raw();
    if (!dirs) return std::unexpected(BootstrapInitError{BootstrapInitError::Kind::ConfigInit, dirs.error().to_string()});
    return *dirs;
}

td_desktop::daemon::AppPaths resolve_database_path(const AppDirs& dirs) {
    return td_desktop::daemon::AppPaths::from_dirs(dirs.data_dir, dirs.cache_dir);
}

// The profile "a/b" turns "/data/node-blobs" into "/data/node-blobs_a_b".
std::filesystem::path profile_suffixed(const std::filesystem::path& path) {
    auto profile = non_empty_profile();
    if (!profile) return path;
    for (auto& c : *profile) {
        if (c == '/' || c == '\\') c = '_';
    }
    // The last real component; a trailing separator or a root has none.
    const std::string last = path.filename().string();
    if (last.empty() || last == "." || last == ".." || !tdlib::text::is_valid_utf8(last)) return path;
    return path.parent_path() / (last + "_" + *profile);
}

const std::string& release_name() {
    static const std::string name = std::string("td-bootstrap@") + std::string(kPackageVersion);
    return name;
}

}  // namespace td_bootstrap
