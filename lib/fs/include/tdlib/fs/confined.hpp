#pragma once
// Removing files that must lie inside one managed directory, whatever a stored path says.
// Blocking calls: run them off the I/O threads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tdlib::fs {

// A file inside a managed directory: its canonical parent and its plain name.
struct ConfinedFile {
    std::filesystem::path dir;
    std::string name;
    bool dir_removable = false;  // the parent lies inside the managed directory and is not it
    // How `dir` is reached from the canonical managed directory, one directory a step.
    std::filesystem::path root;
    std::vector<std::string> steps;
    bool through_link = false;  // the path reaches `dir` through a symbolic link to a directory
};

// Where `path` lies when it is inside `root`: a path with a ".." component, one whose canonical
// parent (links resolved) lies outside the canonical `root`, or one naming no file is refused.
std::optional<ConfinedFile> confine_to(const std::filesystem::path& path, const std::filesystem::path& root);

// Unlinks the file relative to its directory, opened step by step from the managed directory
// without following links. A symbolic link to a regular file is removed itself, never its target.
// Nothing is removed, and the reason is the error, when there is nothing to remove (missing file
// or dangling link: ENOENT), when it is a directory (EISDIR) or another kind of file (ENOTSUP),
// or when the path goes through a linked directory (ELOOP).
std::expected<void, std::error_code> remove_confined_file(const ConfinedFile& file);

// Whether a removal failed only because no regular file was there to remove.
bool nothing_to_remove(const std::error_code& e);

// Removes `dir` when it holds nothing; a directory that cannot be listed is left alone.
std::expected<void, std::error_code> remove_dir_if_empty(const std::filesystem::path& dir);

}  // namespace tdlib::fs
