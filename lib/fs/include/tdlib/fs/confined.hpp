#pragma once
// Removing files that must lie inside one managed directory, whatever a stored path says.
// Blocking calls: run them off the I/O threads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tdlib::fs {

// A file inside a managed directory: its canonical parent and its plain name.
struct ConfinedFile {
    std::filesystem::path dir;
    std::string name;
    bool dir_removable = false;  // the parent lies inside the managed directory and is not it
};

// Where `path` lies when it is inside `root`: a path with a ".." component, one whose canonical
// parent (links resolved) lies outside the canonical `root`, or one naming no file is refused.
std::optional<ConfinedFile> confine_to(const std::filesystem::path& path, const std::filesystem::path& root);

// Unlinks the file relative to its opened directory. A symbolic link is removed itself, never its
// target; anything that is not a regular file (links followed) is left alone.
std::expected<void, std::error_code> remove_confined_file(const ConfinedFile& file);

// Removes `dir` when it holds nothing; a directory that cannot be listed is left alone.
std::expected<void, std::error_code> remove_dir_if_empty(const std::filesystem::path& dir);

}  // namespace tdlib::fs
