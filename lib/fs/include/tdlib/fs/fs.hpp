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

// The whole contents of a file, read to its end (interrupted reads are retried).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates `dir` (and missing parents) and leaves it a directory with mode 0700, also when it
// already existed with other bits.
std::expected<void, FsError> create_private_dir(const std::filesystem::path& dir);

}  // namespace tdlib::fs
