#pragma once
// Durable file replacement and private directories. Blocking calls: run them off the I/O threads.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tdlib/fs/large_buffer.hpp"

namespace tdlib::fs {

struct FsError {
    enum class Op {
        Open,            // the temporary file
        SetPermissions,
        Write,
        Sync,
        Rename,
        SyncDirectory,
        CreateDirectory,
        ReadMetadata,
        NotADirectory,
    };
    Op op = Op::Open;
    std::filesystem::path path;  // the path the failed step worked on
    std::error_code code;

    // For example "failed to write /x/settings.json.tmp: No space left on device".
    std::string to_string() const;
};

struct DurableWriteOptions {
    // Mode of the new file, exact (not reduced by the umask).
    mode_t mode = 0600;
    // The temporary to write first: a bare name is taken beside the target; empty means the
    // target's name plus ".tmp".
    std::filesystem::path temp_path;
};

// Replaces `target` so that a reader, or the file after a crash, holds either the old or the new
// contents, never a mix: write the temporary (O_NOFOLLOW, O_TRUNC, mode set before the first
// byte), fsync it, rename it over the target, fsync the directory. A leftover temporary from an
// interrupted write is simply replaced. Writers of one target must be serialised by the caller.
std::expected<void, FsError> write_file_durably(const std::filesystem::path& target, std::string_view contents,
                                                const DurableWriteOptions& options = {});
std::expected<void, FsError> write_file_durably(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> contents,
                                                const DurableWriteOptions& options = {});

// Errors of `read_file` beyond the system's own: the path names something other than a regular
// file (a FIFO, a device, a socket), or a file larger than the caller's cap.
enum class ReadFault { NotRegular = 1, TooLarge };
const std::error_category& read_category() noexcept;
inline std::error_code make_error_code(ReadFault f) noexcept { return {static_cast<int>(f), read_category()}; }

// The contents of a local file, read through one descriptor opened without following a final
// symbolic link (ELOOP) and without waiting on a FIFO: a directory fails with EISDIR, any other
// non-regular file with ReadFault::NotRegular, a file above `max_bytes` with ReadFault::TooLarge
// before anything is read. At most the size seen by fstat is read, so a file that grows meanwhile
// cannot push the read past the cap.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);
std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes);
// The same read into `out`, which is sized to the file once and never reallocated. When the read
// fails part-way, the bytes read so far are overwritten with zeros before the error is returned
// (the other two forms do the same before freeing their buffer), so no copy of a secret is left.
std::expected<void, std::error_code> read_file_into(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                    std::vector<std::uint8_t>& out);

// The same read into a block of its own with `room_before` bytes of the block left free in front of
// the file's bytes (see ByteBlock).
std::expected<ByteBlock, std::error_code> read_file_block(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                          std::size_t room_before);

// Creates `dir` (and missing parents, each 0700 whatever the umask) and leaves it a directory
// with mode 0700, also when it already existed with other bits.
std::expected<void, FsError> create_private_dir(const std::filesystem::path& dir);

}  // namespace tdlib::fs

template <>
struct std::is_error_code_enum<tdlib::fs::ReadFault> : std::true_type {};
