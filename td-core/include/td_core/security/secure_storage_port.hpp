#pragma once
// Small secrets as opaque bytes under text keys (desktop keyring or private files). The calls
// block; callers run them where blocking is allowed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <expected>
#include <vector>

namespace td_core {

struct SecureStorageError {
    enum class Kind { Unavailable, AccessDenied, DataCorrupt, Failed };
    Kind kind;
    std::string message;
    std::string to_string() const;
    std::string debug() const;  // the variant name, and its text quoted in parentheses
    friend bool operator==(const SecureStorageError&, const SecureStorageError&) = default;
};

class SecureStoragePort {
public:
    virtual ~SecureStoragePort() = default;
    virtual std::expected<std::optional<std::vector<std::uint8_t>>, SecureStorageError> get(std::string_view key) = 0;
    virtual std::expected<void, SecureStorageError> set(std::string_view key, std::span<const std::uint8_t> value) = 0;
    // Deleting a missing key succeeds.
    virtual std::expected<void, SecureStorageError> remove(std::string_view key) = 0;
    // The keys stored under names that begin with `prefix`.
    virtual std::expected<std::vector<std::string>, SecureStorageError> list_keys(std::string_view /*prefix*/) {
        return std::vector<std::string>{};
    }
};

}  // namespace td_core
