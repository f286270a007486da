/*
 * Replaces files so that a crash leaves the old or the new contents, reads regular files under a
 * size cap, and makes owner-only directories. A durable write fills and syncs a temporary file,
 * renames it over the target and then syncs the directory; the guarantee rests on that order. The
 * readers share read_regular, which fills a buffer through vector-like calls, and BlockFill gives
 * a ByteBlock that shape. Writing and directory creation report an FsError with the step and path,
 * while the readers return a plain error_code.
 */
#include "tdlib/fs/fs.hpp"
#include "tdlib/fs/large_buffer.hpp"
#include "tdlib/fs/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace tdlib::fs {
namespace {

// Takes the error number as an argument, since copying the path allocates and could change errno.
std::unexpected<FsError> fail(FsError::Op op, const std::filesystem::path& path, int err) {
    return std::unexpected(FsError{op, path, std::error_code(err, std::generic_category())});
}

// Returns 0 or an errno value. write() may accept less than asked: if 150 of 200 bytes go in, the
// next round starts at byte 150 with 50 left.
int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // An interrupted call that returns -1 wrote nothing, so the same range is tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// For the target "/d/a.json", no name gives "/d/a.json.tmp", the bare name "b.tmp" gives
// "/d/b.tmp", and a name with a directory is used as it stands.
std::filesystem::path temp_for(const std::filesystem::path& target, const std::filesystem::path& temp) {
    if (temp.empty()) {
        auto t = target;
        t += ".tmp";
        return t;
    }
    if (!temp.has_parent_path()) return target.parent_path() / temp;
    return temp;
}

}  // namespace

std::string FsError::to_string() const {
    const char* what = "failed to open";
    switch (op) {
        case Op::Open: what = "failed to open"; break;
        case Op::SetPermissions: what = "failed to set permissions of"; break;
        case Op::Write: what = "failed to write"; break;
        case Op::Sync: what = "failed to sync"; break;
        case Op::Rename: what = "failed to rename into place"; break;
        case Op::SyncDirectory: what = "failed to sync directory"; break;
        case Op::CreateDirectory: what = "failed to create directory"; break;
        case Op::ReadMetadata: what = "failed to read metadata of"; break;
        // Returns at once, because the system's error text would only repeat the message.
        case Op::NotADirectory: return fmt::format("not a directory: {}", path.string());
    }
    return fmt::format("{} {}: {}", what, path.string(), code.message());
}

std::expected<void, FsError> write_file_durably(const std::filesystem::path& target, std::string_view contents,
                                                const DurableWriteOptions& options) {
    const auto temp = temp_for(target, options.temp_path);
    // O_TRUNC empties a leftover from an interrupted write, and O_NOFOLLOW makes the open fail
    // when the temporary name is a symbolic link.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (fd.get() < 0) return fail(FsError::Op::Open, temp, errno);
    // The temporary may be a leftover with other bits, and the umask trims the open mode.
    if (::fchmod(fd.get(), options.mode) != 0) return fail(FsError::Op::SetPermissions, temp, errno);
    // The mode is set before the first byte goes in, so the contents are not written under a
    // leftover's wider bits.
    if (int err = write_all(fd.get(), contents.data(), contents.size())) return fail(FsError::Op::Write, temp, err);
    // Without this sync the rename could reach the disk before the data, and a crash would then
    // show an empty or short target.
    if (int err = fsync_retrying(fd.get())) return fail(FsError::Op::Sync, temp, err);
    // Closed by hand because the destructor drops close()'s result. EINTR is let pass, as the data
    // is already synced.
    if (fd.close() != 0 && errno != EINTR) return fail(FsError::Op::Write, temp, errno);
    // rename() swaps the name in one step, but only within one file system, so a temporary given
    // with its own directory must be on the target's.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(FsError::Op::Rename, target, errno);

    auto dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // The rename is a change to the directory, which needs its own sync to last. An error from
    // here on means the target already has the new contents.
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return fail(FsError::Op::SyncDirectory, dir, errno);
    if (int err = fsync_retrying(dfd.get())) return fail(FsError::Op::SyncDirectory, dir, err);
    return {};
}

std::expected<void, FsError> write_file_durably(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> contents,
                                                const DurableWriteOptions& options) {
    return write_file_durably(
        target, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), options);
}

namespace {

class ReadCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tdlib.fs.read"; }
    std::string message(int v) const override {
        switch (static_cast<ReadFault>(v)) {
            case ReadFault::NotRegular: return "not a regular file";
            case ReadFault::TooLarge: return "file too large";
        }
        return "unknown read fault";
    }
};

// Two error_code values are equal only when their categories match too, so callers can compare
// these with std::make_error_code(std::errc) values.
std::error_code os_error(int err) { return {err, std::generic_category()}; }

// Opens and checks the file and sizes `out` to it; `out` is only ever resized to that one size, so
// no copy of what is read is left behind in a freed allocation.
template <class Buffer>
std::expected<void, std::error_code> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  Buffer& out) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so that the type check
    // below can refuse it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    // A directory can be opened read-only, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(ReadFault::NotRegular));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // Checked before anything is allocated. The loop below stops at this size, so a file that
    // grows meanwhile cannot exceed the cap either.
    if (size > max_bytes) return std::unexpected(make_error_code(ReadFault::TooLarge));
    out.clear();
    // Lack of memory is returned as ENOMEM, like any other failed read.
    try {
        reserve_large(out, static_cast<std::size_t>(size));
        out.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error(ENOMEM));
    }
    std::size_t len = 0;
    while (len < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, so that the wipe cannot change the error that is reported.
            const int err = errno;
            // What was read before the failure may be a secret's first bytes.
            ::explicit_bzero(out.data(), len);
            return std::unexpected(os_error(err));
        }
        if (n == 0) break;  // shrunk since fstat; the tail was never written
        len += static_cast<std::size_t>(n);
    }
    // Drops the unwritten tail of a file that shrank; otherwise the size stays the same.
    out.resize(len);
    return {};
}

// The reading side of a ByteBlock as read_regular fills it: sized to the file with `room` bytes of
// the block kept in front.
struct BlockFill {
    std::size_t room;
    ByteBlock block;

    // There is nothing to empty, because reserve() replaces the whole block.
    void clear() noexcept {}
    // Must come before data() and resize(), which work on this block. With room 300 and a file of
    // 10003 bytes it holds 10303.
    void reserve(std::size_t n) { block = ByteBlock(room + n); }
    // Points past the room, so offset 0 in read_regular is byte `room` of the block.
    std::uint8_t* data() noexcept { return block.whole().data() + room; }
    std::size_t capacity() noexcept { return block.whole().size() - room; }
    void resize(std::size_t n) { block.use(room, n); }
    std::size_t size() const noexcept { return block.size(); }
};

template <class Buffer>
std::expected<Buffer, std::error_code> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes) {
    Buffer out;
    if (auto read = read_regular(path, max_bytes, out); !read) return std::unexpected(read.error());
    return out;
}

}  // namespace

const std::error_category& read_category() noexcept {
    // Categories are compared by address, so the whole program must share this one object.
    static const ReadCategory category;
    return category;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return read_regular<std::string>(path, max_bytes);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes) {
    return read_regular<std::vector<std::uint8_t>>(path, max_bytes);
}

// When the open, the type check or the cap fails, `out` keeps its former contents. When a read
// fails, it stays sized to the file and holds zeros.
std::expected<void, std::error_code> read_file_into(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                    std::vector<std::uint8_t>& out) {
    return read_regular(path, max_bytes, out);
}

std::expected<ByteBlock, std::error_code> read_file_block(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                          std::size_t room_before) {
    BlockFill fill{room_before, {}};
    if (auto read = read_regular(path, max_bytes, fill); !read) return std::unexpected(read.error());
    // A member is not moved implicitly on return, hence the std::move.
    return std::move(fill.block);
}

std::expected<void, FsError> create_private_dir(const std::filesystem::path& dir) {
    // Every directory made here is owner-only from the start, parents included; directories
    // that already existed keep their modes, except `dir` itself.
    std::vector<std::filesystem::path> missing;
    // Climbs to the nearest existing ancestor, collecting the missing ones deepest first. For
    // "/x/a/b/v" with only "/x" present it collects "/x/a/b", then "/x/a".
    for (auto p = dir.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return fail(FsError::Op::ReadMetadata, p, errno);
        missing.push_back(p);
    }
    // Walks the list backwards, since a parent must exist before its child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted, because another process may have made the directory since the check.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(FsError::Op::CreateDirectory, *it, errno);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(FsError::Op::CreateDirectory, dir, errno);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(FsError::Op::ReadMetadata, dir, errno);
    // EEXIST from mkdir also covers a plain file of that name, which is caught here.
    if (!S_ISDIR(st.st_mode)) return fail(FsError::Op::NotADirectory, dir, ENOTDIR);
    // The mask takes in the set-id and sticky bits, so a mode of 01700 is reset as well.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return fail(FsError::Op::SetPermissions, dir, errno);
    }
    return {};
}

}  // namespace tdlib::fs
