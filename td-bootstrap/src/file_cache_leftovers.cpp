/*
 * Clears cache directories whose entry the history does not hold. One overload does the file work
 * and asks a callback whether an entry exists; the other supplies that callback as a database
 * query. The walk holds an open descriptor for each directory level and names everything relative
 * to it, so a path is not resolved again from the top between check and removal. When a lookup or
 * a listing fails, the directory concerned stays in place. The order matters: files go first,
 * because a directory can only be removed once empty.
 */
#include "file_cache_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "td_application/usecases/clipboard_sync/apply_inbound/materializer.hpp"
#include "td_infra/db/pool.hpp"
#include "tdlib/fs/unique_fd.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/uuid.hpp"

namespace td_bootstrap::file_cache_leftovers {
namespace {

constexpr const char* kTarget = "td_bootstrap::file_cache_leftovers";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A local entry id as the cache names its directory: a UUID in its canonical text.
bool is_entry_id(const std::string& name) {
    // Parsing alone is not enough: a name that parses but is spelled differently from what
    // to_string writes is refused, so each id matches one directory name only.
    auto uuid = tdlib::text::Uuid::parse(name);
    return uuid && uuid->to_string() == name;
}

// The names in the directory `fd` refers to (the descriptor itself stays open and unmoved).
std::expected<std::vector<std::string>, int> names_in(int fd) {
    // Opening "." gives a new open file description with its own read position. A dup of fd would
    // share the position, and reading the copy would move the original.
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(copy);
        return std::unexpected(e);
    }
    std::vector<std::string> names;
    int failed = 0;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, and
        // it is left unchanged at the end, so it must be zeroed before each call.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            failed = errno;
            break;
        }
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // A listing that broke off is reported as an error, not returned as a short list. closedir has
    // already closed the copy by then.
    if (failed != 0) return std::unexpected(failed);
    return names;
}

// Opens `name` below `parent` as a directory, never through a link.
tdlib::fs::UniqueFd open_dir_at(int parent, const std::string& name) {
    return tdlib::fs::UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Removed remove_leftovers(const std::filesystem::path& file_cache_dir, const EntryExists& exists) {
    Removed removed;
    // O_NOFOLLOW concerns only the last component of the path; links in the parents are still
    // followed. A failure to open ends the run quietly with zero counts.
    const tdlib::fs::UniqueFd cache(::open(file_cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (cache.get() < 0) return removed;  // no cache yet
    const std::string peer_blobs(td_application::usecases::clipboard_sync::apply_inbound::kPeerBlobsDir);
    const auto blobs = open_dir_at(cache.get(), peer_blobs);
    if (blobs.get() < 0) return removed;  // none, or not a directory of ours
    auto entries = names_in(blobs.get());
    if (!entries) {
        TD_WARN(kTarget, "Failed to read the file cache for leftovers of cut fetches", {"error", errno_text(entries.error())});
        return removed;
    }
    for (const auto& name : *entries) {
        if (!is_entry_id(name)) continue;
        struct stat st {};
        if (::fstatat(blobs.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto held = exists(name);
        // An unanswered lookup is not taken as "absent": the directory is kept, since its entry
        // may exist.
        if (!held) {
            TD_WARN(kTarget, "Failed to look up the entry of a file cache directory; left as it is", {"entry_id", name},
                    {"error", held.error()});
            continue;
        }
        if (*held) continue;
        // If the name was replaced by a link after the check above, O_NOFOLLOW makes this open
        // fail. From here on, the files are reached through this descriptor.
        const auto dir = open_dir_at(blobs.get(), name);
        if (dir.get() < 0) continue;
        auto files = names_in(dir.get());
        if (!files) continue;
        // Counts what stays behind. With two regular files and one subdirectory, removed.files
        // grows by 2, left becomes 1, and the directory is kept with a warning.
        std::size_t left = 0;
        for (const auto& file : *files) {
            struct stat fst {};
            if (::fstatat(dir.get(), file.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fst.st_mode)) {
                ++left;
                continue;
            }
            if (::unlinkat(dir.get(), file.c_str(), 0) != 0) {
                TD_WARN(kTarget, "Failed to remove a file a cut fetch left", {"entry_id", name}, {"file", file},
                        {"error", errno_text(errno)});
                ++left;
                continue;
            }
            ++removed.files;
        }
        if (left > 0) {
            TD_WARN(kTarget, "File cache directory of an entry not held keeps what is not the cache's own",
                    {"entry_id", name}, {"left", left});
            continue;
        }
        // AT_REMOVEDIR acts like rmdir and fails on a directory that is not empty, so a file that
        // appeared after the listing keeps its directory.
        if (::unlinkat(blobs.get(), name.c_str(), AT_REMOVEDIR) == 0) {
            ++removed.dirs;
        } else {
            TD_WARN(kTarget, "Failed to remove the file cache directory of an entry not held", {"entry_id", name},
                    {"error", errno_text(errno)});
        }
    }
    if (removed.files > 0 || removed.dirs > 0) {
        TD_INFO(kTarget, "Removed what cut fetches left in the file cache for entries not held", {"files", removed.files},
                {"dirs", removed.dirs});
    }
    return removed;
}

Removed remove_leftovers(const std::filesystem::path& file_cache_dir, const td_infra::db::DbPool& pool) {
    // The reference to pool is enough because the callback is used only during this call. Each
    // lookup asks for a connection of its own, and the result of step says whether a row was
    // found, which is the answer to whether the entry exists.
    return remove_leftovers(file_cache_dir, [&pool](const std::string& entry_id) -> std::expected<bool, std::string> {
        auto conn = pool.get();
        if (!conn) return std::unexpected(conn.error().to_string());
        auto stmt = (*conn)->prepare("SELECT 1 FROM clipboard_entry WHERE entry_id = ?1");
        if (!stmt) return std::unexpected(stmt.error().to_string());
        if (auto bound = stmt->bind(1, entry_id); !bound) return std::unexpected(bound.error().to_string());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().to_string());
        return *row;
    });
}

}  // namespace td_bootstrap::file_cache_leftovers
