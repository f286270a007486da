#pragma once
// Where a profile keeps everything on disk, and the daemon's pid file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "tdlib/error/error.hpp"

namespace td_desktop::daemon {

struct AppPaths {
    std::filesystem::path db_path;
    std::filesystem::path vault_dir;
    std::filesystem::path settings_path;
    std::filesystem::path logs_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path file_cache_dir;
    std::filesystem::path spool_dir;
    std::filesystem::path app_data_root;

    // The layout of a data directory and a cache directory. When both are the same directory the
    // cache lives in "cache" inside it.
    static AppPaths from_dirs(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);
    static std::filesystem::path daemon_pid_path(const std::filesystem::path& dir);
};

// A failed file operation: the message names the path; the system error is its cause.
struct PathError {
    std::string message;
    std::error_code cause;

    std::string to_string() const { return message; }
    tdlib::error::Error to_error() const;
};

// Writes the process id to ".daemon-pid" in `app_data_root` (mode 0600) and returns it.
std::expected<std::uint32_t, PathError> write_pid_file(const std::filesystem::path& app_data_root);

}  // namespace td_desktop::daemon
