#pragma once
// The one in-memory holder of the unlocked space master key. Copies of the handle share the slot.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "td_core/security/encryption_error.hpp"
#include "td_core/security/master_key.hpp"

namespace td_infra::security::session {

class EncryptionSession {
public:
    EncryptionSession();

    void set_master_key(td_core::MasterKey key);
    void clear();
    bool is_ready() const;
    // A copy of the held key; NotInitialized when empty.
    std::expected<td_core::MasterKey, td_core::EncryptionError> get_master_key() const;
    // Advances with every set and clear, so holders of derived state can tell the key changed.
    std::uint64_t generation() const;

private:
    struct Slot {
        mutable std::mutex mutex;
        std::optional<td_core::MasterKey> key;
        std::uint64_t generation = 0;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace td_infra::security::session
