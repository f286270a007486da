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

bool is_dir_now(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec) && !ec;
}

Result<std::uint64_t> size_of(const stdfs::path& p) {
    if (!exists_now(p)) return 0;
    std::error_code ec;
    const auto st = stdfs::status(p, ec);
    if (ec) return std::unexpected(os_cause(ec, "Failed to read metadata for: " + p.string()));
    if (stdfs::is_regular_file(st)) {
        const auto n = stdfs::file_size(p, ec);
        if (ec) return std::unexpected(os_cause(ec, "Failed to read metadata for: " + p.string()));
        return n;
    }
    stdfs::directory_iterator it(p, ec);
    if (ec) return std::unexpected(os_cause(ec, "Failed to read directory: " + p.string()));
    std::uint64_t total = 0;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const stdfs::path child = it->path();
        if (is_dir_now(child)) {
            auto sub = size_of(child);
            if (!sub) return sub;
            total += *sub;
            continue;
        }
        struct stat st {};
        if (::stat(child.c_str(), &st) != 0) {
            return std::unexpected(os_cause(last_error(), "Failed to read metadata for: " + child.string()));
        }
        total += static_cast<std::uint64_t>(st.st_size);
    }
    if (ec) return std::unexpected(os_cause(ec, "Failed to read entry in directory: " + p.string()));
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
            out.push_back({it->path(), is_dir_now(it->path())});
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
