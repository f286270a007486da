#pragma once
// The space's 32-byte symmetric key. Copies are independent; each overwrites its bytes when it
// goes away.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "td_core/security/encryption_error.hpp"

namespace td_core {

class MasterKey {
public:
    static constexpr std::size_t kLength = 32;

    explicit MasterKey(const std::array<std::uint8_t, kLength>& bytes) : bytes_(bytes) {}
    // Fails with InvalidParameter "invalid MasterKey length: expected 32, got N".
    static std::expected<MasterKey, EncryptionError> from_bytes(std::span<const std::uint8_t> bytes);

    MasterKey(const MasterKey&) = default;
    MasterKey& operator=(const MasterKey&) = default;
    ~MasterKey();

    std::span<const std::uint8_t, kLength> bytes() const noexcept { return bytes_; }

    friend bool operator==(const MasterKey&, const MasterKey&) = default;

private:
    std::array<std::uint8_t, kLength> bytes_;
};

}  // namespace td_core
