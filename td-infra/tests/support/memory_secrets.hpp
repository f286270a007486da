#pragma once
// A secret store in memory, with a switch that makes every call fail.

#include <map>
#include <optional>

#include "td_core/security/secure_storage_port.hpp"

namespace td_infra_test {

class MemorySecrets final : public td_core::SecureStoragePort {
public:
    std::expected<std::optional<std::vector<std::uint8_t>>, td_core::SecureStorageError> get(std::string_view key) override {
        if (failure) return std::unexpected(*failure);
        auto it = values.find(std::string(key));
        if (it == values.end()) return std::optional<std::vector<std::uint8_t>>{};
        return std::optional<std::vector<std::uint8_t>>(it->second);
    }
    std::expected<void, td_core::SecureStorageError> set(std::string_view key, std::span<const std::uint8_t> v) override {
        if (failure) return std::unexpected(*failure);
        values[std::string(key)] = std::vector<std::uint8_t>(v.begin(), v.end());
        return {};
    }
    std::expected<void, td_core::SecureStorageError> remove(std::string_view key) override {
        if (failure) return std::unexpected(*failure);
        values.erase(std::string(key));
        return {};
    }

    std::map<std::string, std::vector<std::uint8_t>> values;
    std::optional<td_core::SecureStorageError> failure;
};

}  // namespace td_infra_test
