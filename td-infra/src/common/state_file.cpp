/*
 * Reads a small state file whole as checked UTF-8 text and prepares the directory a file goes
 * into. Bad text is reported as an error code too, so callers handle it like a failed read.
 */
#include "common/state_file.hpp"

#include "tdlib/fs/fs.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::state_file {

std::string ReadError::to_string() const {
    if (code == std::errc::illegal_byte_sequence) return "stream did not contain valid UTF-8";
    return code.message();
}

std::expected<std::string, ReadError> read_utf8(const std::filesystem::path& path) {
    auto out = tdlib::fs::read_file(path, kMaxBytes);
    if (!out) return std::unexpected(ReadError{out.error()});
    if (!tdlib::text::is_valid_utf8(*out))
        return std::unexpected(ReadError{std::make_error_code(std::errc::illegal_byte_sequence)});
    return std::move(*out);
}

bool exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

std::expected<void, std::pair<std::filesystem::path, std::error_code>> ensure_parent_dir(
    const std::filesystem::path& file) {
    const auto dir = file.parent_path();
    std::error_code ec;
    // A bare file name has no parent and needs nothing. An error from is_directory counts as
    // missing, so the creation below reports the failure.
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
    auto made = tdlib::fs::create_private_dir(dir);
    if (!made) return std::unexpected(std::pair{made.error().path, made.error().code});
    return {};
}

}  // namespace td_infra::state_file
