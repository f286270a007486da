#include "td_infra/fs/cache_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <thread>
#include <vector>

#include "tdlib/async/runtime.hpp"
#include "tdlib/async/task_set.hpp"

namespace td_infra::fs::cache_fs {
namespace {

namespace stdfs = std::filesystem;
using tdlib::error::Error;
template <class T>
using Result = std::expected<T, Error>;

std::error_code last_error() { return {errno, std::generic_category()}; }

Error os_cause(const std::error_code& ec, const std::string& message) { return Error::msg(ec.message()).context(message); }

template <class F>
auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    auto op = tdlib::async::run_blocking(std::move(f));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(Error::msg(r.error().to_string()));
    co_return std::move(*r);
}

bool exists_now(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec) && !ec;
}

// A directory met inside a walk: a link is never one, whatever it points at.
bool is_real_dir(const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::size_t kListingBytes = 32 * 1024;
// A tree's subdirectories are measured by up to one job per core, at most eight at once: the walk
// is nearly all system calls (open, list, stat, close per directory), which run side by side.
std::size_t walk_jobs() {
    static const std::size_t jobs = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    return jobs;
}

struct OwnedFd {
    int fd;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// One listing buffer per depth of a walk, kept by the pool thread for its next walks (a deque:
// deeper levels never move the shallower buffers still being read).
char* listing_buffer(std::size_t depth) {
    thread_local std::deque<std::vector<char>> buffers;
    while (buffers.size() <= depth) buffers.emplace_back(kListingBytes);
    return buffers[depth].data();
}

// Calls `on_entry(name, is_dir, size)` for each entry of the opened directory `fd`, taken as it
// is: a link is never a directory, and its size is the link's own. Only what is not a directory is
// stat-ed (the listing gives the type where the file system knows it), and the listing is read
// straight from the kernel: a walk over many files costs about one call per file. Stops at the
// first failure of `on_entry`.
template <class F>
Result<void> each_entry(int fd, const stdfs::path& p, std::size_t depth, F&& on_entry) {
    char* buf = listing_buffer(depth);
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, kListingBytes);
        if (n < 0) return std::unexpected(os_cause(last_error(), "Failed to read entry in directory: " + p.string()));
        if (n == 0) return {};
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            off += e->d_reclen;
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            bool is_dir = e->d_type == DT_DIR;
            std::uint64_t size = 0;
            if (!is_dir) {
                struct stat st {};
                if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    return std::unexpected(os_cause(last_error(), "Failed to read metadata for: " + (p / name).string()));
                }
                is_dir = S_ISDIR(st.st_mode);
                if (!is_dir) size = static_cast<std::uint64_t>(st.st_size);
            }
            if (auto r = on_entry(name, is_dir, size); !r) return r;
        }
    }
}

// A directory met inside the walk, opened relative to its parent. O_NOFOLLOW: one swapped for a
// link since the listing is not walked into.
Result<int> open_subdir(int parent, std::string_view name, const stdfs::path& p) {
    const std::string n(name);
    const int fd = ::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_cause(last_error(), "Failed to read directory: " + p.string()));
    return fd;
}

// Entries inside the tree are taken as they are, so the walk never leaves the tree or loops.
Result<std::uint64_t> tree_size_at(int fd, const stdfs::path& p, std::size_t depth) {
    OwnedFd owned{fd};
    std::uint64_t total = 0;
    auto walked = each_entry(fd, p, depth, [&](std::string_view name, bool is_dir, std::uint64_t size) -> Result<void> {
        if (!is_dir) {
            total += size;
            return {};
        }
        const stdfs::path sub_path = p / name;
        auto sub_fd = open_subdir(fd, name, sub_path);
        if (!sub_fd) return std::unexpected(sub_fd.error());
        auto sub = tree_size_at(*sub_fd, sub_path, depth + 1);
        if (!sub) return std::unexpected(sub.error());
        total += *sub;
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return total;
}

// The first level of a measured root: the bytes of its files, and its subdirectories to walk.
struct TopLevel {
    std::uint64_t bytes = 0;
    std::vector<std::string> subdirs;
};

// The given root is measured as given: a root that is a link to a directory is walked.
Result<TopLevel> top_level(const stdfs::path& p) {
    if (!exists_now(p)) return TopLevel{};
    std::error_code ec;
    const auto st = stdfs::status(p, ec);
    if (ec) return std::unexpected(os_cause(ec, "Failed to read metadata for: " + p.string()));
    if (!stdfs::is_directory(st)) {
        const auto n = stdfs::file_size(p, ec);
        if (ec) return std::unexpected(os_cause(ec, "Failed to read metadata for: " + p.string()));
        return TopLevel{n, {}};
    }
    OwnedFd root{::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (root.fd < 0) return std::unexpected(os_cause(last_error(), "Failed to read directory: " + p.string()));
    TopLevel out;
    auto listed = each_entry(root.fd, p, 0, [&](std::string_view name, bool is_dir, std::uint64_t size) -> Result<void> {
        if (is_dir) {
            out.subdirs.emplace_back(name);
        } else {
            out.bytes += size;
        }
        return {};
    });
    if (!listed) return std::unexpected(listed.error());
    return out;
}

// The subdirectories `names` of `root` (found by `top_level`), walked one after the other.
Result<std::uint64_t> subtrees_size(const stdfs::path& root, const std::vector<std::string>& names) {
    std::uint64_t total = 0;
    for (const auto& name : names) {
        const stdfs::path sub_path = root / name;
        auto fd = open_subdir(AT_FDCWD, sub_path.native(), sub_path);
        if (!fd) return std::unexpected(fd.error());
        auto sub = tree_size_at(*fd, sub_path, 0);
        if (!sub) return sub;
        total += *sub;
    }
    return total;
}

}  // namespace

boost::asio::awaitable<bool> CacheFs::exists(const stdfs::path& path) {
    auto job = [p = path] { return exists_now(p); };
    auto op = tdlib::async::run_blocking(std::move(job));
    auto r = co_await std::move(op);
    co_return r.value_or(false);
}

td_core::ports::Task<std::vector<td_core::ports::CacheFsEntry>> CacheFs::list_dir(const stdfs::path& path) {
    auto job = [p = path]() -> Result<std::vector<td_core::ports::CacheFsEntry>> {
        std::error_code ec;
        stdfs::directory_iterator it(p, ec);
        if (ec) return std::unexpected(Error::msg("Failed to read directory: " + ec.message()));
        std::vector<td_core::ports::CacheFsEntry> out;
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            out.push_back({it->path(), is_real_dir(it->path())});
        }
        if (ec) return std::unexpected(os_cause(ec, "Failed to read entry in directory: " + p.string()));
        return out;
    };
    auto op = blocking(std::move(job));
    co_return co_await std::move(op);
}

td_core::ports::Task<void> CacheFs::remove_dir_all(const stdfs::path& path) {
    auto job = [p = path]() -> Result<void> {
        std::error_code ec;
        // A missing directory is a failure like any other.
        if (!stdfs::exists(stdfs::symlink_status(p, ec))) {
            return std::unexpected(Error::msg("Failed to remove directory: " +
                                              std::make_error_code(std::errc::no_such_file_or_directory).message()));
        }
        stdfs::remove_all(p, ec);
        if (ec) return std::unexpected(Error::msg("Failed to remove directory: " + ec.message()));
        return {};
    };
    auto op = blocking(std::move(job));
    co_return co_await std::move(op);
}

td_core::ports::Task<void> CacheFs::remove_file(const stdfs::path& path) {
    auto job = [p = path]() -> Result<void> {
        if (::unlink(p.c_str()) != 0) return std::unexpected(Error::msg("Failed to remove file: " + last_error().message()));
        return {};
    };
    auto op = blocking(std::move(job));
    co_return co_await std::move(op);
}

td_core::ports::Task<std::uint64_t> CacheFs::dir_size(const stdfs::path& path) {
    auto read_top = [p = path] { return top_level(p); };
    auto top_op = blocking(std::move(read_top));
    auto top = co_await std::move(top_op);
    if (!top) co_return std::unexpected(top.error());
    std::uint64_t total = top->bytes;
    if (top->subdirs.empty()) co_return total;

    // The subdirectories dealt out to a few jobs: a large cache is walked on several threads.
    const std::size_t jobs = std::min(walk_jobs(), top->subdirs.size());
    std::vector<std::vector<std::string>> parts(jobs);
    for (std::size_t i = 0; i < top->subdirs.size(); ++i) parts[i % jobs].push_back(std::move(top->subdirs[i]));
    tdlib::async::TaskSet<Result<std::uint64_t>> set(co_await boost::asio::this_coro::executor);
    for (auto& part : parts) {
        auto walk = [root = path, names = std::move(part)] { return subtrees_size(root, names); };
        set.spawn(blocking(std::move(walk)));
    }
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) co_return total;
        if (!*next) co_return std::unexpected(Error::msg("directory walk ended: " + std::string(next->error().kind ==
                                                                                                       tdlib::async::JoinError::Kind::Panicked
                                                                                                   ? "panicked"
                                                                                                   : "cancelled")));
        if (!**next) co_return std::unexpected((*next)->error());  // the set aborts the other walks
        total += ***next;
    }
}

}  // namespace td_infra::fs::cache_fs
