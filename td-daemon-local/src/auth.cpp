/*
 * Reads a stored token back or, when there is none, draws 32 random bytes, writes them out as hex
 * and returns that same text. Failures leave as an AuthTokenError that joins a message naming the
 * path to the system error. Both routes end in the permission check, so a token is returned only
 * after that check has passed. Nothing is remembered between calls: the file is the only state.
 */
#include "td_daemon_local/auth.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "tdlib/fs/fs.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_daemon_local {
namespace {

constexpr const char* kTarget = "td_daemon_local::auth";
// A token is 64 hex digits; anything far larger is not one.
constexpr std::uint64_t kMaxTokenFileBytes = 4096;

std::error_code last_error() { return {errno, std::generic_category()}; }

// `what` must hold one {} for the path; fmt::runtime is needed because the format is a parameter.
// Callers pass last_error() as an argument, so errno is read before the formatting can change it.
AuthTokenError fail(const char* what, const std::filesystem::path& path, std::error_code ec) {
    return AuthTokenError{fmt::format(fmt::runtime(what), path.string()), ec};
}

std::expected<std::string, std::error_code> new_token() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop continues
    // from `got` until all 32 are filled.
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    token.reserve(64);
    for (auto b : bytes) token += format_token_byte(b);
    return token;
}

}  // namespace

tdlib::error::Error AuthTokenError::to_error() const {
    // The system error's text is the root and the message with the path is wrapped around it.
    return tdlib::error::Error::msg(cause.message()).context(message);
}

std::string format_token_byte(std::uint8_t byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half comes first: 0x0a gives index 0, then 10, hence "0a".
    return {kHex[byte >> 4], kHex[byte & 0x0f]};
}

std::expected<void, AuthTokenError> repair_token_permissions(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fail("failed to read daemon auth token metadata {}", path, last_error()));
    // Only the nine rwx bits are compared: 0644 leads to a chmod, while 0600 returns without
    // touching the file.
    if ((st.st_mode & 0777) == 0600) return {};
    if (::chmod(path.c_str(), 0600) != 0) {
        return std::unexpected(fail("failed to repair daemon auth token permissions {}", path, last_error()));
    }
    return {};
}

std::expected<std::string, AuthTokenError> load_or_create_auth_token(const std::filesystem::path& path) {
    std::error_code ec;
    // With an error_code a failed lookup yields false instead of throwing, so it is handled like a
    // missing file.
    const bool exists = std::filesystem::exists(path, ec);
    TD_DEBUG(kTarget, "load_or_create_auth_token: entering", {"token_path", path.string()}, {"token_path_exists", exists});
    if (exists) {
        auto content = tdlib::fs::read_file(path, kMaxTokenFileBytes);
        if (!content) return std::unexpected(fail("failed to read daemon auth token at {}", path, content.error()));
        if (!tdlib::text::is_valid_utf8(*content)) {
            return std::unexpected(fail("failed to read daemon auth token at {}", path, std::make_error_code(std::errc::illegal_byte_sequence)));
        }
        std::string token(tdlib::text::trim(*content));
        // Any text left after trimming is accepted as the token, whatever its length; a blank file
        // falls through to creation.
        if (!token.empty()) {
            if (auto r = repair_token_permissions(path); !r) return std::unexpected(r.error());
            return token;
        }
    }

    // Drawn before the disk is touched, so a failure here leaves an existing blank file as it was.
    auto token = new_token();
    if (!token) return std::unexpected(fail("failed to open daemon auth token file {}", path, token.error()));
    if (path.has_parent_path()) {
        // Missing directories are made owner-only; an existing one keeps its mode.
        if (!std::filesystem::is_directory(path.parent_path(), ec)) {
            if (auto made = tdlib::fs::create_private_dir(path.parent_path()); !made) {
                return std::unexpected(fail("failed to create daemon auth token directory {}", path.parent_path(), made.error().code));
            }
        }
    }
    // Mode 0600 from the first byte: a leftover file keeps its old bits on open, so fchmod
    // before anything is written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        // Saved before close, which may overwrite errno.
        auto err = last_error();
        if (fd >= 0) ::close(fd);
        return std::unexpected(fail("failed to open daemon auth token file {}", path, err));
    }
    std::size_t off = 0;
    // A write may be short: if 40 of the 64 bytes go out, the next round sends the remaining 24.
    while (off < token->size()) {
        ssize_t n = ::write(fd, token->data() + off, token->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto err = last_error();
            ::close(fd);
            return std::unexpected(fail("failed to write daemon auth token file {}", path, err));
        }
        off += static_cast<std::size_t>(n);
    }
    if (auto r = repair_token_permissions(path); !r) {
        ::close(fd);
        return std::unexpected(r.error());
    }
    ::close(fd);
    return *token;
}

}  // namespace td_daemon_local
