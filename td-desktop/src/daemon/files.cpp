/*
 * Replaces a file's content in one step, and creates chains of directories private to their owner.
 * The durable write goes through a temporary file: write, flush, rename, then flush of the parent
 * directory, stopping at the first failure. Errors are returned as errno codes, read before a
 * later close can overwrite them.
 */
#include "td_desktop/daemon/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace td_desktop::daemon::files {
namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // A write may take fewer bytes than offered, so the next call goes on from the offset: if
        // 4 of 10 bytes were taken, it offers the other 6.
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        off += static_cast<std::size_t>(n);
    }
    return {};
}
}  // namespace

std::expected<void, std::error_code> write_durably(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp, std::string_view bytes,
                                                   unsigned mode) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    // A leftover temporary keeps its old bits through O_CREAT.
    if (::fchmod(fd, mode) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (auto w = write_all(fd, bytes); !w) {
        ::close(fd);
        return w;
    }
    // Flushed before the rename, or a crash could leave the target's name on incomplete content.
    if (::fsync(fd) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    // `temp` must be on the target's file system, since rename does not cross them. A failure up
    // to here leaves the target as it was and the temporary in place.
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
    const auto parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Makes the rename itself durable. An error from here on is reported although the target
    // already has the new content.
    int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(last_error());
    const int rc = ::fsync(dfd);
    auto ec = last_error();
    ::close(dfd);
    if (rc != 0) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            ::chmod(partial.c_str(), 0700);  // the umask may have removed bits we asked for; never adds any
            continue;
        }
        // An existing directory is accepted with the mode it has, also when reached through a
        // symlink; 0700 is applied only to directories made here.
        if (errno != EEXIST) return std::unexpected(last_error());
        struct stat st {};
        if (::stat(partial.c_str(), &st) != 0) return std::unexpected(last_error());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
    }
    return {};
}

}  // namespace td_desktop::daemon::files
