#pragma once
// The local auth token: the secret with which local clients authenticate to the local API. It is
// kept in ".daemon-token" in the profile's data root as 64 lowercase hex characters, mode 0600.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "tdlib/error/error.hpp"

namespace td_daemon_local {

// A failed file operation: the message names the path; the system error is its cause.
struct AuthTokenError {
    std::string message;
    std::error_code cause;

    std::string to_string() const { return message; }
    // The boxed form, with the system error as the cause.
    tdlib::error::Error to_error() const;
};

// Two lowercase hex digits of one byte.
std::string format_token_byte(std::uint8_t byte);

// Sets the token file's permission bits to 0600 unless they already are.
std::expected<void, AuthTokenError> repair_token_permissions(const std::filesystem::path& path);

// Returns the token kept at `path`, creating a new one when the file is missing or blank.
std::expected<std::string, AuthTokenError> load_or_create_auth_token(const std::filesystem::path& path);

}  // namespace td_daemon_local
