#pragma once
// Reading the daemon's small JSON files whole, and making their directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace td_infra::state_file {

struct ReadError {
    std::error_code code;  // ENOENT when nothing is at the path; EILSEQ when the text is not UTF-8

    bool not_found() const { return code == std::errc::no_such_file_or_directory; }
    std::string to_string() const;
};

// Far above any settings or state file the daemon writes; the JSON reader's nodes stay small
// against it.
inline constexpr std::uint64_t kMaxBytes = 1 << 20;

// The whole file as UTF-8 text: a regular file of at most kMaxBytes, read without following a
// final link or waiting on a FIFO.
std::expected<std::string, ReadError> read_utf8(const std::filesystem::path& path);

// Whether anything can be queried at the path (a broken link or unreadable metadata: no).
bool exists(const std::filesystem::path& path);

// Creates the file's directory with its missing ancestors when it is missing (private, 0700).
// Returns the directory that failed with the error.
std::expected<void, std::pair<std::filesystem::path, std::error_code>> ensure_parent_dir(
    const std::filesystem::path& file);

}  // namespace td_infra::state_file
