#include "td_infra/fs/cache_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tdlib/async/runtime.hpp"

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

// Entries inside the tree are taken as they are (lstat): a link counts as the link itself, so the
// walk never leaves the tree or loops.
Result<std::uint64_t> tree_size(const stdfs::path& p) {
    std::error_code ec;
    stdfs::directory_iterator it(p, ec);
    if (ec) return std::unexpected(os_cause(ec, "Failed to read directory: " + p.string()));
    std::uint64_t total = 0;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const stdfs::path child = it->path();
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) {
            return std::unexpected(os_cause(last_error(), "Failed to read metadata for: " + child.string()));
        }
        if (S_ISDIR(st.st_mode)) {
            auto sub = tree_size(child);
            if (!sub) return sub;
            total += *sub;
            continue;
        }
        total += static_cast<std::uint64_t>(st.st_size);
    }
    if (ec) return std::unexpected(os_cause(ec, "Failed to read entry in directory: " + p.string()));
    return total;
}

// The given root is measured as given: a root that is a link to a directory is walked.
Result<std::uint64_t> size_of(const stdfs::path& p) {
    if (!exists_now(p)) return 0;
    std::error_code ec;
    const auto st = stdfs::status(p, ec);
    if (ec) return std::unexpected(os_cause(ec, "Failed to read metadata for: " + p.string()));
    if (stdfs::is_directory(st)) return tree_size(p);
    const auto n = stdfs::file_size(p, ec);
    if (ec) return std::unexpected(os_cause(ec, "Failed to read metadata for: " + p.string()));
    return n;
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
    auto job = [p = path] { return size_of(p); };
    auto op = blocking(std::move(job));
    co_return co_await std::move(op);
}

}  // namespace td_infra::fs::cache_fs
