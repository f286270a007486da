/*
 * Turns a path into a file name below a managed root, then deletes that name by opening each
 * directory on the way down from the root. confine_to checks the path and fills a ConfinedFile;
 * remove_confined_file opens everything anew from that record, so a link swapped in for a step
 * between the two calls makes its open fail. A path that passes through a symbolic link is still
 * described, but marked through_link, and removal refuses it.
 */
#include "tdlib/fs/confined.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tdlib/fs/unique_fd.hpp"

namespace tdlib::fs {
namespace {

namespace stdfs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether `inner` is `outer` or lies inside it (both canonical).
bool within(const stdfs::path& inner, const stdfs::path& outer) {
    // Compares whole components, so "/data/cache2" is not inside "/data/cache" although the text
    // begins alike.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// `p` without "." components or a trailing separator.
stdfs::path normal(const stdfs::path& p) {
    stdfs::path n = p.lexically_normal();
    // lexically_normal keeps a trailing separator, as in "a/b/", and its empty last component
    // would make within() fail.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

}  // namespace

std::optional<ConfinedFile> confine_to(const stdfs::path& path, const stdfs::path& root) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    const stdfs::path cache = stdfs::canonical(root, ec);
    if (ec) return std::nullopt;
    const stdfs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    for (const auto& part : path) {
        if (part == "..") return std::nullopt;
    }
    // Only the parent is resolved, so the file itself need not exist.
    const stdfs::path parent = stdfs::canonical(path.parent_path(), ec);
    if (ec || !within(parent, cache)) return std::nullopt;
    ConfinedFile out{parent, name.string(), parent != cache, cache, {}, false};
    // The path as written, below the managed directory (as given or canonical).
    const stdfs::path written = normal(path.parent_path());
    stdfs::path rel;
    // With root "/srv/c" linking to "/data/c", both "/srv/c/a/f" and "/data/c/a/f" give the single
    // step "a".
    for (const auto& base : {normal(root), cache}) {
        if (within(written, base)) {
            rel = written.lexically_relative(base);
            break;
        }
    }
    if (rel.empty()) {
        out.through_link = true;  // it reaches the directory from outside, through a link
        return out;
    }
    for (const auto& part : rel) {
        // A file directly in the root has the relative path ".", which leaves no steps.
        if (part != "." && !part.empty()) out.steps.push_back(part.string());
    }
    // If a step is a link, the canonical parent differs from the root joined with the steps as
    // written.
    stdfs::path walked = cache;
    for (const auto& step : out.steps) walked /= step;
    out.through_link = walked != parent;
    return out;
}

bool nothing_to_remove(const std::error_code& e) {
    // The last two codes are also what remove_confined_file returns for a directory and for a
    // special file.
    return e == std::errc::no_such_file_or_directory || e == std::errc::is_a_directory || e == std::errc::not_supported;
}

std::expected<void, std::error_code> remove_confined_file(const ConfinedFile& file) {
    if (file.through_link) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    UniqueFd dir(::open(file.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.get() < 0) return std::unexpected(last_error());
    for (const auto& step : file.steps) {
        UniqueFd next(::openat(dir.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (next.get() < 0) return std::unexpected(last_error());
        // The assignment closes the previous directory, which was needed until the next one was
        // open.
        dir = std::move(next);
    }
    struct stat st {};
    if (::fstatat(dir.get(), file.name.c_str(), &st, 0) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
    if (::unlinkat(dir.get(), file.name.c_str(), 0) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> remove_dir_if_empty(const stdfs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {};
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    if (!empty) return {};
    // rmdir itself refuses a directory that gained an entry after the scan.
    if (::rmdir(dir.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace tdlib::fs
