/*
 * Derives the daemon's file locations from a data and a cache directory, and records the process
 * id in the data root. Computing the paths touches no disk; writing the pid file creates the
 * directory, replaces the file and then checks its mode. Failures come back as a PathError that
 * pairs a message naming the path with the system error, and it can be turned into the general
 * error type.
 */
#include "td_desktop/daemon/app_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tdlib/fs/fs.hpp"

namespace td_desktop::daemon {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The text reaches fmt at run time, so the compiler does not check its placeholders: `what` must
// hold at most one {}, which receives the path.
PathError fail(const char* what, const std::filesystem::path& path, std::error_code ec) {
    return PathError{fmt::format(fmt::runtime(what), path.string()), ec};
}

// Path components with repeated separators and inner "." components dropped.
std::vector<std::string> components(const std::filesystem::path& p) {
    // For "/a//./b/" the result is "/", "a", "b". A leading "." stays, so "./a" and "a" differ,
    // and ".." is kept as it stands.
    std::vector<std::string> out;
    const std::string s = p.string();
    if (s.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
        i = j + 1;
    }
    return out;
}

// Compares text only, without asking the file system, so two routes to one directory through a
// symlink count as different.
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() == b.native() || components(a) == components(b);
}

}  // namespace

tdlib::error::Error PathError::to_error() const {
    return tdlib::error::Error::msg(cause.message()).context(message);
}

AppPaths AppPaths::from_dirs(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir) {
    // Keeps cache files apart from the data when both directories are one: "/d" with "/d/" gives
    // the cache "/d/cache" and the spool "/d/cache/spool".
    const std::filesystem::path cache = same_dir(data_dir, cache_dir) ? data_dir / "cache" : cache_dir;
    return AppPaths{
        .db_path = data_dir / "tandrel.db",
        .vault_dir = data_dir / "vault",
        .settings_path = data_dir / "settings.json",
        .logs_dir = data_dir / "logs",
        .cache_dir = cache,
        .file_cache_dir = data_dir / "file-cache",
        .spool_dir = cache / "spool",
        .app_data_root = data_dir,
    };
}

std::filesystem::path AppPaths::daemon_pid_path(const std::filesystem::path& dir) { return dir / ".daemon-pid"; }

std::expected<std::uint32_t, PathError> write_pid_file(const std::filesystem::path& app_data_root) {
    const auto path = AppPaths::daemon_pid_path(app_data_root);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    if (path.has_parent_path()) {
        if (auto r = tdlib::fs::create_private_dir(path.parent_path()); !r) {
            return std::unexpected(fail("failed to create daemon pid directory {}", path.parent_path(), r.error().code));
        }
    }
    // Written whole through a temporary with mode 0600 from its first byte, so the file never
    // shows other bits or a partial number.
    if (auto r = tdlib::fs::write_file_durably(path, std::to_string(pid), {.mode = 0600}); !r) {
        return std::unexpected(fail("failed to write daemon pid file {}", path, r.error().code));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fail("failed to read daemon pid metadata {}", path, last_error()));
    if ((st.st_mode & 0777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
        return std::unexpected(fail("failed to repair daemon pid permissions {}", path, last_error()));
    }
    return pid;
}

}  // namespace td_desktop::daemon
