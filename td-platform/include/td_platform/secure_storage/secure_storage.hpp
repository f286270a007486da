#pragma once
// Where the daemon keeps its small secrets: the desktop keyring (Secret Service over D-Bus) or,
// without a desktop session, one private file per key.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "td_core/security/secure_storage_port.hpp"
#include "td_platform/capability.hpp"

namespace td_platform::secure_storage {

// "Tandrel", "-dev" in development, "-" and the profile when one is set.
std::string keyring_service_name(const capability::EnvLookup& env);

// The backend for a capability; files go to "keyring" under `base_dir`.
std::expected<std::shared_ptr<td_core::SecureStoragePort>, std::string> create_secure_storage(
    capability::SecureStorageCapability capability, const std::filesystem::path& base_dir,
    const capability::EnvLookup& env = capability::process_env());

class SystemSecureStorage final : public td_core::SecureStoragePort {
public:
    explicit SystemSecureStorage(std::string service) : service_(std::move(service)) {}
    std::expected<std::optional<std::vector<std::uint8_t>>, td_core::SecureStorageError> get(std::string_view key) override;
    std::expected<void, td_core::SecureStorageError> set(std::string_view key, std::span<const std::uint8_t> value) override;
    std::expected<void, td_core::SecureStorageError> remove(std::string_view key) override;
    std::expected<std::vector<std::string>, td_core::SecureStorageError> list_keys(std::string_view prefix) override;
    const std::string& service() const { return service_; }

private:
    std::string service_;
};

class FileSecureStorage final : public td_core::SecureStoragePort {
public:
    // Creates the directory (mode 0700, also when it exists).
    static std::expected<std::shared_ptr<FileSecureStorage>, std::string> open(std::filesystem::path dir);

    std::expected<std::optional<std::vector<std::uint8_t>>, td_core::SecureStorageError> get(std::string_view key) override;
    std::expected<void, td_core::SecureStorageError> set(std::string_view key, std::span<const std::uint8_t> value) override;
    std::expected<void, td_core::SecureStorageError> remove(std::string_view key) override;
    std::expected<std::vector<std::string>, td_core::SecureStorageError> list_keys(std::string_view prefix) override;

    // The file of a key: the hex of its UTF-8 bytes plus ".bin".
    std::filesystem::path path_for(std::string_view key) const;
    // Temporaries of writes stopped before their rename; removed when the store opens.
    static void remove_stale_temporaries(const std::filesystem::path& dir);

private:
    explicit FileSecureStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

}  // namespace td_platform::secure_storage
