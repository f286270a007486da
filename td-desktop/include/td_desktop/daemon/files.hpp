#pragma once
// Small file helpers of the daemon's own files.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace td_desktop::daemon::files {

// Writes `bytes` to `target` so that a reader sees either the old or the new content: through
// `temp` (opened without following links, with `mode` from the first byte), fsync, rename, and
// an fsync of the directory.
std::expected<void, std::error_code> write_durably(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp, std::string_view bytes,
                                                   unsigned mode);

// Creates `dir` and its missing ancestors; the ones created here get mode 0700.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

}  // namespace td_desktop::daemon::files
