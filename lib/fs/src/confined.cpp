#include "tdlib/fs/confined.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tdlib::fs {
namespace {

namespace stdfs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether `inner` is `outer` or lies inside it (both canonical).
bool within(const stdfs::path& inner, const stdfs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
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
    const stdfs::path parent = stdfs::canonical(path.parent_path(), ec);
    if (ec || !within(parent, cache)) return std::nullopt;
    return ConfinedFile{parent, name.string(), parent != cache};
}

std::expected<void, std::error_code> remove_confined_file(const ConfinedFile& file) {
    const stdfs::path full = file.dir / file.name;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const int dfd = ::open(file.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dfd < 0) return std::unexpected(last_error());
    const int rc = ::unlinkat(dfd, file.name.c_str(), 0);
    const std::error_code err = rc != 0 ? last_error() : std::error_code{};
    ::close(dfd);
    if (rc != 0) return std::unexpected(err);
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
    if (::rmdir(dir.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace tdlib::fs
