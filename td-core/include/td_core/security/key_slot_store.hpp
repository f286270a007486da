#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "td_core/security/encryption_error.hpp"
#include "td_core/security/key_records.hpp"

namespace td_core {

// Moves the key slot file between memory and disk.
class KeySlotStore {
public:
    virtual ~KeySlotStore() = default;
    virtual boost::asio::awaitable<std::expected<KeySlotFile, EncryptionError>> load() = 0;
    virtual boost::asio::awaitable<std::expected<void, EncryptionError>> store(const KeySlotFile& file) = 0;
    virtual boost::asio::awaitable<std::expected<void, EncryptionError>> remove() = 0;
};

}  // namespace td_core
