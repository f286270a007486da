#include "td_bootstrap/assembly.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "text_util.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/text/uuid.hpp"

namespace td_bootstrap::assembly {
namespace {

constexpr const char* kTarget = "td_bootstrap::assembly";
// A UUID and a line end; anything far larger is not a device id.
constexpr std::uint64_t kMaxDeviceIdFileBytes = 4096;

std::error_code last_error() { return {errno, std::generic_category()}; }

struct DeviceIdError {
    std::string message;
};

DeviceIdError fail(const char* what, const std::filesystem::path& path) {
    return DeviceIdError{fmt::format(fmt::runtime(what), path.string())};
}

std::expected<std::string, DeviceIdError> device_id(const std::filesystem::path& vault_dir) {
    const auto path = vault_dir / "device_id.txt";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto content = tdlib::fs::read_file(path, kMaxDeviceIdFileBytes);
        if (!content || !tdlib::text::is_valid_utf8(*content)) return std::unexpected(fail("read device_id file failed: {}", path));
        const auto trimmed = tdlib::text::trim(*content);
        if (!trimmed.empty()) {
            if (!tdlib::text::Uuid::parse(trimmed)) return std::unexpected(fail("invalid device_id UUID in file: {}", path));
            return std::string(trimmed);
        }
    }
    const std::string id = tdlib::text::Uuid::new_v4().to_string();
    if (!tdlib::fs::create_private_dir(vault_dir)) return std::unexpected(fail("create config dir failed: {}", vault_dir));
    const auto temp = vault_dir / "device_id.txt.tmp";
    // Durable (fsync, rename, directory fsync): a crash must never leave an empty file, which
    // the next start would replace with a new identity.
    auto written = tdlib::fs::write_file_durably(path, id, {.mode = 0600, .temp_path = temp});
    if (!written && written.error().op == tdlib::fs::FsError::Op::Rename) {
        const std::string rename_error = written.error().code.message();
        // In place: with the target as its own temporary the rename is a no-op.
        auto direct = tdlib::fs::write_file_durably(path, id, {.mode = 0600, .temp_path = path});
        if (!direct && direct.error().op != tdlib::fs::FsError::Op::SyncDirectory) {
            return std::unexpected(DeviceIdError{
                fmt::format("direct write device_id failed after rename error ({}): {}", rename_error, path.string())});
        }
        ::unlink(temp.c_str());
    } else if (!written && written.error().op != tdlib::fs::FsError::Op::SyncDirectory) {
        return std::unexpected(fail("write temp device_id failed: {}", temp));
    }
    return id;
}

}  // namespace

std::expected<std::string, BootstrapInitError> load_or_create_device_id(const std::filesystem::path& vault_dir) {
    auto id = device_id(vault_dir);
    if (!id) {
        return std::unexpected(BootstrapInitError{BootstrapInitError::Kind::SettingsInit,
                                                  "Failed to create device identity: " + id.error().message});
    }
    return *id;
}

void purge_v2_blobs(const std::filesystem::path& vault_dir) {
    const auto blob_dir = vault_dir / "blobs";
    const auto sentinel = blob_dir / ".v2_migrated";
    std::error_code ec;
    if (!std::filesystem::is_directory(blob_dir, ec) || std::filesystem::exists(sentinel, ec)) return;

    DIR* dir = ::opendir(blob_dir.c_str());
    if (dir == nullptr) {
        TD_WARN(kTarget, "Failed to read blob directory for cleanup", {"error", last_error().message()});
        return;
    }
    std::size_t purged = 0;
    std::size_t errors = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                TD_WARN(kTarget, "Failed to read directory entry during V2 migration", {"error", last_error().message()});
                ++errors;
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == ".v2_migrated") continue;
        const auto path = blob_dir / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

        bool current = false;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            char magic[4];
            std::size_t got = 0;
            while (got < sizeof magic) {
                ssize_t n = ::read(fd, magic + got, sizeof magic - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
            current = got == sizeof magic && std::memcmp(magic, "TDBL", 4) == 0;
        }
        if (current) continue;
        if (::unlink(path.c_str()) != 0) {
            TD_WARN(kTarget, "Failed to purge old blob file", {"path", path.string()}, {"error", last_error().message()});
            ++errors;
        } else {
            ++purged;
        }
    }
    ::closedir(dir);

    if (purged > 0) TD_INFO(kTarget, "Purged old blob files (V2 format migration)", {"count", purged});
    if (errors > 0) {
        TD_WARN(kTarget,
                fmt::format("Skipping V2 migration sentinel: {} errors during cleanup, will retry next startup", errors),
                {"errors", errors});
        return;
    }
    int fd = ::open(sentinel.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0) ::close(fd);
        TD_WARN(kTarget, "Failed to create V2 migration sentinel", {"error", last_error().message()});
        return;
    }
    ::close(fd);
}

std::expected<std::filesystem::path, BootstrapInitError> ensure_spool_dir(const std::filesystem::path& spool_dir) {
    auto fail_with = [&](const char* what) {
        return std::unexpected(BootstrapInitError{
            BootstrapInitError::Kind::BlobStorageInit,
            "Failed to create spool: " + fmt::format(fmt::runtime(what), spool_dir.string())});
    };
    auto made = tdlib::fs::create_private_dir(spool_dir);
    struct stat st {};
    // Something other than a directory in the way is reported as such below.
    if (!made && ::lstat(spool_dir.c_str(), &st) != 0) return fail_with("Failed to create spool dir: {}");
    if (::stat(spool_dir.c_str(), &st) != 0) return fail_with("Failed to read spool dir metadata: {}");
    if (!S_ISDIR(st.st_mode)) return fail_with("Spool path is not a directory: {}");
    if (::chmod(spool_dir.c_str(), 0700) != 0) return fail_with("Failed to set spool dir permissions: {}");
    return spool_dir;
}

}  // namespace td_bootstrap::assembly
