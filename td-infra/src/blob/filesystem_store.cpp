/*
 * Stores each blob as one file named by its id directly under the root directory, and reads it
 * back with a size limit. The methods ending in _now do the blocking work; put, get and get_block
 * wrap them in jobs for the blocking pool and hand back their result. Ids are checked before a
 * path is built from them, on writes and on reads. A write reports success only after the file and
 * then its directory have been synced.
 */
#include "td_infra/blob/filesystem_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/blocking.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/fs/unique_fd.hpp"

namespace td_infra::blob::filesystem_store {

namespace {

using tdlib::error::Error;
using tdlib::fs::UniqueFd;

// Callers pass errno as an argument, so it is read before a descriptor that closes on return can
// change it.
Error os_error(const char* step, int err) {
    return Error::msg(std::strerror(err)).context(step);
}

// Blob ids name files directly under the root; anything that could reach elsewhere is refused.
bool valid_id(const std::string& id) {
    // "." and ".." hold no slash, so they need their own tests. A NUL would end the name early in
    // c_str(): "a\0b" would open "a".
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

}  // namespace

std::expected<td_core::StoredBlob, Error> FilesystemBlobStore::put_now(const td_core::BlobId& blob_id,
                                                                       std::span<const std::uint8_t> bytes) const {
    // Repeated on every put, so the store needs no separate set-up step before its first write.
    if (auto made = tdlib::fs::create_private_dir(root_); !made) {
        return std::unexpected(Error::msg(made.error().to_string()).context("Failed to create blob directory"));
    }
    if (!valid_id(blob_id.str())) return std::unexpected(Error::msg("Invalid blob id"));
    const auto path = root_ / blob_id.str();
    // O_TRUNC means a second put under the same id replaces the old content. O_NOFOLLOW makes the
    // open fail when the name is a symbolic link, instead of writing to the link's target.
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.get() < 0) return std::unexpected(os_error("Failed to create blob file", errno));
    // A file left by an older version keeps its bits on open.
    if (::fchmod(f.get(), 0600) != 0) return std::unexpected(os_error("Failed to create blob file", errno));
    std::size_t done = 0;
    // write may take fewer bytes than offered: if the first call takes 4 of 10, done is 4 and the
    // next call offers the remaining 6. EINTR retries without moving done. Empty input skips the
    // loop and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("Failed to write blob data", errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.get()) != 0) return std::unexpected(os_error("Failed to sync blob file", errno));
    // Closed by hand because close can still report an error, which a destructor could not return.
    if (f.close() != 0) return std::unexpected(os_error("Failed to sync blob file", errno));
    // The new directory entry must survive a crash too.
    UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return std::unexpected(os_error("Failed to sync blob directory", errno));
    // The bytes are stored as given, so no separate stored size is reported, and BlobWriter then
    // leaves compressed_size unset.
    return td_core::StoredBlob{path, std::nullopt};
}

// Checks only the form of the id; whether the file exists shows when it is read.
std::expected<std::filesystem::path, Error> FilesystemBlobStore::path_of(const td_core::BlobId& blob_id) const {
    if (!valid_id(blob_id.str())) return std::unexpected(Error::msg("Invalid blob id"));
    return root_ / blob_id.str();
}

std::expected<std::vector<std::uint8_t>, Error> FilesystemBlobStore::get_now(const td_core::BlobId& blob_id) const {
    const auto path = path_of(blob_id);
    if (!path) return std::unexpected(path.error());
    auto out = tdlib::fs::read_file_bytes(*path, max_file_bytes_);
    if (!out) return std::unexpected(Error::msg(out.error().message()).context("Failed to open blob file"));
    return std::move(*out);
}

std::expected<tdlib::fs::ByteBlock, Error> FilesystemBlobStore::get_block_now(const td_core::BlobId& blob_id,
                                                                             std::size_t room_before) const {
    const auto path = path_of(blob_id);
    if (!path) return std::unexpected(path.error());
    auto out = tdlib::fs::read_file_block(*path, max_file_bytes_, room_before);
    if (!out) return std::unexpected(Error::msg(out.error().message()).context("Failed to open blob file"));
    return std::move(*out);
}

// The file work runs on the blocking pool. Each job owns what it touches (a copy of the store and
// a share of the bytes), so a caller that stops waiting cannot pull memory from under it.
boost::asio::awaitable<std::expected<td_core::StoredBlob, Error>> FilesystemBlobStore::put(
    const td_core::BlobId& blob_id, td_core::SharedBytes bytes) {
    // The job dereferences the pointer, so a null share becomes an empty buffer and is stored as
    // an empty blob.
    if (!bytes) bytes = td_core::share_bytes({});
    auto job = [self = *this, id = blob_id, data = std::move(bytes)] { return self.put_now(id, *data); };
    auto op = td_infra::run_on_blocking_pool(std::move(job), [](std::string text) { return Error::msg(std::move(text)); });
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> FilesystemBlobStore::get(
    const td_core::BlobId& blob_id) {
    auto job = [self = *this, id = blob_id] { return self.get_now(id); };
    auto op = td_infra::run_on_blocking_pool(std::move(job), [](std::string text) { return Error::msg(std::move(text)); });
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, Error>> FilesystemBlobStore::get_block(
    const td_core::BlobId& blob_id, std::size_t room_before) {
    auto job = [self = *this, id = blob_id, room_before] { return self.get_block_now(id, room_before); };
    auto op = td_infra::run_on_blocking_pool(std::move(job), [](std::string text) { return Error::msg(std::move(text)); });
    co_return co_await std::move(op);
}

}  // namespace td_infra::blob::filesystem_store
