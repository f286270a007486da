/*
 * Stands in for the platform's secret store in tests by keeping the secrets in an ordered map.
 * Both members are public, so a test can inspect, copy, clear or restore the secrets directly, or
 * set `failure` to have the calls return that error before they touch the map.
 */
#pragma once
// A secret store in memory, with a switch that makes every call fail.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "td_core/security/secure_storage_port.hpp"

namespace td_infra_test {

class MemorySecrets final : public td_core::SecureStoragePort {
public:
    std::expected<std::optional<std::vector<std::uint8_t>>, td_core::SecureStorageError> get(std::string_view key) override {
        if (failure) return std::unexpected(*failure);
        auto it = values.find(std::string(key));
        // An unknown key is a success with an empty optional, not an error.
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
        // Removing a key that isn't there succeeds too.
        values.erase(std::string(key));
        return {};
    }
    std::expected<std::vector<std::string>, td_core::SecureStorageError> list_keys(std::string_view prefix) override {
        if (failure) return std::unexpected(*failure);
        std::vector<std::string> keys;
        // Keys come out sorted, and an empty prefix matches them all.
        for (const auto& [key, value] : values)
            if (key.starts_with(prefix)) keys.push_back(key);
        return keys;
    }

    std::map<std::string, std::vector<std::uint8_t>> values;
    std::optional<td_core::SecureStorageError> failure;
};

}  // namespace td_infra_test
