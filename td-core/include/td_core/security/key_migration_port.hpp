#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace td_core {

struct KeyMigrationError {
    enum class Kind { AlreadyExists, NotFound, InvalidCiphertext, Internal };
    Kind kind;
    std::string data;  // the run id, or the internal message
    std::string to_string() const;
    std::string debug() const;  // the variant name, and its text quoted in parentheses
    friend bool operator==(const KeyMigrationError&, const KeyMigrationError&) = default;
};

// Per-run keys that keep payloads sealed while the device switches spaces.
class KeyMigrationPort {
public:
    template <class T>
    using Result = boost::asio::awaitable<std::expected<T, KeyMigrationError>>;
    virtual ~KeyMigrationPort() = default;
    virtual Result<std::string> prepare_migration_key() = 0;
    virtual Result<std::vector<std::uint8_t>> encrypt_with_migration_key(std::string_view run_id,
                                                                         std::span<const std::uint8_t> plaintext,
                                                                         std::span<const std::uint8_t> aad) = 0;
    virtual Result<std::vector<std::uint8_t>> decrypt_with_migration_key(std::string_view run_id,
                                                                         std::span<const std::uint8_t> sealed,
                                                                         std::span<const std::uint8_t> aad) = 0;
    virtual Result<void> discard_migration_key(std::string_view run_id) = 0;
    // Drops the key of every run, once none is under way; how many there were.
    virtual Result<std::size_t> discard_all_migration_keys() { co_return std::size_t{0}; }
};

}  // namespace td_core
