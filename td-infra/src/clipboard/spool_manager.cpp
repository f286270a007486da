/*
 * Stores representation bytes as one file per id in a spool directory with a total size limit. A
 * write goes through a temporary file and a rename, then removes the oldest other files until the
 * total fits again. The *_blocking methods do the system calls, and the awaitable methods run them
 * as blocking jobs. No index is kept in memory: the directory is listed anew whenever sizes or
 * ages are needed, so files from earlier runs count too.
 */
#include "td_infra/clipboard/spool_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "tdlib/async/runtime.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/fs/unique_fd.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/encoding.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::clipboard::spool_manager {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::spool_manager";
using tdlib::error::Error;
using tdlib::fs::UniqueFd;

// Takes the error number as an argument, so callers can save errno before cleanup calls overwrite
// it.
Error os_error(int err, std::string message) {
    return Error::msg(std::error_code(err, std::generic_category()).message()).context(std::move(message));
}

// Writes the whole span or returns the errno of the failure. A write may accept only part of the
// data: if 4 of 10 bytes are taken, the loop goes on with the other 6. An interrupted call is
// repeated with the same data.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Runs fn as a blocking job and folds a failure to run it into fn's own result, so callers check
// one level of errors. This means fn must return a std::expected whose error type is Error.
template <class F>
auto blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    auto r = co_await tdlib::async::run_blocking(std::move(fn));
    if (!r) co_return std::unexpected(Error::msg(r.error().to_string()).context("spawn_blocking error"));
    co_return std::move(*r);
}
}  // namespace

// Ids become file names, so this keeps them inside the spool directory. A slash would reach
// another directory, a leading dot covers "." and "..", and a NUL would cut the path short in the
// C calls.
bool is_valid_spool_name(std::string_view name) {
    return !name.empty() && !name.starts_with('.') && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

SpoolManager::SpoolManager(std::filesystem::path spool_dir, std::uint64_t max_bytes)
    : spool_dir_(std::move(spool_dir)), max_bytes_(max_bytes) {}

std::expected<SpoolWriteResult, Error> SpoolManager::write_blocking(const td_core::RepresentationId& id,
                                                                    std::span<const std::uint8_t> bytes) const {
    // An entry above the limit could not fit even with the other files evicted, so it is refused
    // before anything is written or removed.
    if (bytes.size() > max_bytes_) {
        return std::unexpected(Error::msg(fmt::format("Spool entry size {} bytes exceeds max_bytes {}", bytes.size(), max_bytes_)));
    }
    const auto path = path_of(id);
    // The path is built before the check just so the error can show it; no file call has used it
    // yet.
    if (!is_valid_spool_name(id.str())) {
        return std::unexpected(Error::msg("invalid spool file name").context(fmt::format("Failed to write spool file: {}", path.string())));
    }
    // Written whole to a temporary beside the spool and renamed in, so a crash never leaves a
    // truncated file under the representation's name.
    const auto tmp_dir = spool_dir_ / kTempDirName;
    if (auto made = tdlib::fs::create_private_dir(tmp_dir); !made) {
        return std::unexpected(Error::msg(made.error().to_string()).context(fmt::format("Failed to write spool file: {}", path.string())));
    }
    // Eight random bytes give 16 hex digits, so simultaneous writes of the same id get separate
    // temporaries. clear_temporaries_blocking recovers the id from this name, so the two must
    // change together.
    const auto suffix = tdlib::text::hex_encode(tdlib::crypto::random_bytes(8));
    const auto tmp = tmp_dir / (id.str() + "." + suffix);
    {
        // O_EXCL refuses a name that already exists instead of writing into that file, and
        // O_NOFOLLOW refuses a symbolic link.
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return std::unexpected(os_error(errno, fmt::format("Failed to write spool file: {}", path.string())));
        // The mode given to open is reduced by the process umask; fchmod sets exactly 0600
        // regardless of it.
        if (::fchmod(fd.get(), 0600) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            return std::unexpected(os_error(err, fmt::format("Failed to set spool file permissions: {}", path.string())));
        }
        auto wrote = write_all(fd.get(), bytes);
        // The first error is the one reported. The sync must succeed before the rename, or the
        // final name could point to data that is not on disk after a power loss. Close is checked
        // too, because some file systems report write errors only then.
        int err = wrote ? 0 : wrote.error();
        if (!err && ::fsync(fd.get()) != 0) err = errno;
        if (fd.close() != 0 && !err) err = errno;
        if (err) {
            ::unlink(tmp.c_str());
            return std::unexpected(os_error(err, fmt::format("Failed to write spool file: {}", path.string())));
        }
    }
    // Replaces an existing file of the same id in one step, so a reader sees either the old
    // content or the new. The temporary directory lies inside the spool because rename does not
    // work across file systems.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err, fmt::format("Failed to write spool file: {}", path.string())));
    }
    // Syncing the directory makes the rename itself durable. Its result is not checked, and the
    // write goes on without it.
    if (UniqueFd dir(::open(spool_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) ::fsync(dir.get());

    // The modification time is set to 0 here and not read from the file, so the age of this entry
    // cannot be judged from the result.
    SpoolWriteResult result{SpoolEntry{id, path, bytes.size(), 0}, {}};
    auto entries = list_entries_blocking();
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::uint64_t total = 0;
    for (const auto& e : *entries) total += e.size_bytes;
    auto& list = *entries;
    // The list is sorted oldest first. With a limit of 100, A of 40, B of 50 and a new C of 30,
    // the total is 120; removing A brings it to 80 and the loop ends with A in evicted.
    while (total > max_bytes_) {
        std::size_t victim = 0;
        if (list.empty()) break;
        // The file just written is not evicted. It can come first when times are equal and its id
        // sorts lower, and then the next oldest is taken.
        if (list[0].representation_id == id) {
            if (list.size() < 2) break;
            victim = 1;
        }
        const auto& v = list[victim];
        if (::unlink(v.file_path.c_str()) != 0) {
            return std::unexpected(os_error(errno, fmt::format("Failed to delete spool file: {}", v.file_path.string())));
        }
        total = total > v.size_bytes ? total - v.size_bytes : 0;
        result.evicted.push_back(v.representation_id);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    return result;
}

std::expected<std::optional<td_core::Bytes>, Error> SpoolManager::read_blocking(const td_core::RepresentationId& id) const {
    const auto path = path_of(id);
    // write_blocking refuses such names, so none can have been stored; the answer is "not there"
    // and not an error.
    if (!is_valid_spool_name(id.str())) return std::optional<td_core::Bytes>{};
    // No spool file is larger than the whole spool may be.
    auto out = tdlib::fs::read_file_bytes(path, max_bytes_);
    if (!out) {
        // A missing file is a normal result, since eviction or cleanup may have removed it.
        // Callers get an empty optional, distinct from a present file of zero bytes.
        if (out.error() == std::errc::no_such_file_or_directory) return std::optional<td_core::Bytes>{};
        return std::unexpected(Error::msg(out.error().message())
                                   .context(fmt::format("Failed to read spool file: {}", path.string())));
    }
    return std::optional<td_core::Bytes>(std::move(*out));
}

std::expected<void, Error> SpoolManager::delete_blocking(const td_core::RepresentationId& id) const {
    const auto path = path_of(id);
    if (!is_valid_spool_name(id.str())) return {};
    // Deleting a file that is already gone succeeds, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error(errno, fmt::format("Failed to delete spool file: {}", path.string())));
    }
    return {};
}

std::expected<std::vector<SpoolEntry>, Error> SpoolManager::list_entries_blocking() const {
    DIR* dir = ::opendir(spool_dir_.c_str());
    if (!dir) return std::unexpected(os_error(errno, fmt::format("Failed to read spool dir: {}", spool_dir_.string())));
    std::vector<SpoolEntry> out;
    // Failures inside the loop are kept here and returned after it, so that the directory is
    // closed on those paths too.
    Error failure = Error::msg("");
    bool failed = false;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It has to be cleared before each call, or a value left by an earlier call would look
        // like a failure.
        errno = 0;
        dirent* de = ::readdir(dir);
        if (!de) {
            if (errno != 0) {
                failure = os_error(errno, fmt::format("Failed to read spool dir: {}", spool_dir_.string()));
                failed = true;
            }
            break;
        }
        std::string_view name(de->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Links are examined themselves and not followed, so the check for regular files below
        // leaves them out.
        if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed by a concurrent writer or the worker
            failure = os_error(errno, fmt::format("Failed to read spool entry metadata: {}", (spool_dir_ / name).string()));
            failed = true;
            break;
        }
        // This also leaves out the directory of temporaries, so unfinished writes are neither
        // listed nor counted towards the limit.
        if (!S_ISREG(st.st_mode)) continue;
        if (!tdlib::text::is_valid_utf8(name)) {
            TD_WARN(kTarget, "Skipping spool entry with non-utf8 filename");
            continue;
        }
        if (st.st_mtim.tv_sec < 0) {
            failure = Error::msg(fmt::format("invalid mtime: {}", "time is before the Unix epoch"));
            failed = true;
            break;
        }
        // Seconds and nanoseconds are combined into milliseconds: 5 s and 250,000,000 ns give
        // 5250.
        const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        out.push_back(SpoolEntry{td_core::RepresentationId(std::string(name)), spool_dir_ / name,
                                 static_cast<std::uint64_t>(st.st_size), ms});
    }
    ::closedir(dir);
    if (failed) return std::unexpected(std::move(failure));
    // Oldest first, with the id deciding between equal times so that the order is repeatable.
    // Eviction in write_blocking depends on this order.
    std::stable_sort(out.begin(), out.end(), [](const SpoolEntry& a, const SpoolEntry& b) {
        if (a.modified_ms != b.modified_ms) return a.modified_ms < b.modified_ms;
        return a.representation_id.str() < b.representation_id.str();
    });
    return out;
}

// Deletes the regular files in the temporary directory and returns the ids they belonged to. It
// cannot tell an abandoned temporary from one still being written, so it must not run alongside
// writes: their rename would then fail.
std::vector<td_core::RepresentationId> SpoolManager::clear_temporaries_blocking() const {
    std::vector<td_core::RepresentationId> ids;
    const auto tmp_dir = spool_dir_ / kTempDirName;
    DIR* dir = ::opendir(tmp_dir.c_str());
    // Typically the directory does not exist because nothing has been written yet, which means
    // there are no interrupted writes to report.
    if (!dir) return ids;
    while (const dirent* de = ::readdir(dir)) {
        const std::string_view name(de->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(dir), de->d_name, 0) != 0) {
            TD_WARN(kTarget, "Failed to remove spool temporary", {"path", (tmp_dir / name).string()},
                    {"error", std::error_code(errno, std::generic_category()).message()});
            continue;
        }
        // Temporaries are named "<representation id>.<random suffix>".
        const auto dot = name.rfind('.');
        // The last dot is the separator, because an id may contain dots while the hex suffix
        // cannot: "a.b.01ff" gives "a.b". A name without an id part has been deleted by now but
        // reports nothing.
        if (dot == std::string_view::npos || dot == 0) continue;
        const std::string id(name.substr(0, dot));
        if (!is_valid_spool_name(id)) continue;
        // Several interrupted writes can leave temporaries for one id, which is returned once.
        if (std::none_of(ids.begin(), ids.end(), [&](const auto& seen) { return seen.str() == id; })) ids.emplace_back(id);
    }
    ::closedir(dir);
    return ids;
}

boost::asio::awaitable<std::expected<SpoolWriteResult, Error>> SpoolManager::write(td_core::RepresentationId id,
                                                                                   td_core::SharedBytes bytes) const {
    // Null is stored as an empty payload, so the job can dereference the pointer. The job owns the
    // id and the bytes but holds a plain pointer to this manager, which must outlive it; the same
    // goes for the methods below.
    if (!bytes) bytes = td_core::share_bytes({});
    // Named jobs (HACKING.md).
    auto job = [this, id = std::move(id), bytes = std::move(bytes)] { return write_blocking(id, *bytes); };
    co_return co_await blocking(std::move(job));
}

boost::asio::awaitable<std::expected<std::optional<td_core::Bytes>, Error>> SpoolManager::read(
    td_core::RepresentationId id) const {
    auto job = [this, id = std::move(id)] { return read_blocking(id); };
    co_return co_await blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, Error>> SpoolManager::remove(td_core::RepresentationId id) const {
    auto job = [this, id = std::move(id)] { return delete_blocking(id); };
    co_return co_await blocking(std::move(job));
}

boost::asio::awaitable<std::expected<std::vector<SpoolEntry>, Error>> SpoolManager::list_entries() const {
    auto job = [this] { return list_entries_blocking(); };
    co_return co_await blocking(std::move(job));
}

boost::asio::awaitable<std::expected<std::vector<td_core::RepresentationId>, Error>> SpoolManager::clear_temporaries()
    const {
    auto job = [this] { return std::expected<std::vector<td_core::RepresentationId>, Error>(clear_temporaries_blocking()); };
    co_return co_await blocking(std::move(job));
}

}  // namespace td_infra::clipboard::spool_manager
