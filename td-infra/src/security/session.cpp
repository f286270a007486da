/*
 * Keeps the unlocked master key in memory, in a slot guarded by a mutex and held by shared
 * pointer, so sessions sharing the slot see the same key. Setting and clearing replace the content
 * and advance a counter under one lock; readers take the same lock.
 */
#include "td_infra/security/session.hpp"

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_infra::security::session {

namespace {
constexpr const char* kTarget = "td_infra::security::session";
}

EncryptionSession::EncryptionSession() : slot_(std::make_shared<Slot>()) {}

void EncryptionSession::set_master_key(td_core::MasterKey key) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.session.set_master_key");
    auto entered = span.enter();
    {
        std::lock_guard lock(slot_->mutex);
        slot_->key.emplace(key);
        // Moves together with the key, so two equal readings mean no set or clear came between
        // them, even if the key was replaced by an identical one.
        ++slot_->generation;
    }
    TD_DEBUG(kTarget, "master key set");
}

void EncryptionSession::clear() {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.session.clear");
    auto entered = span.enter();
    {
        std::lock_guard lock(slot_->mutex);
        slot_->key.reset();
        ++slot_->generation;
    }
    TD_DEBUG(kTarget, "master key cleared");
}

bool EncryptionSession::is_ready() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->key.has_value();
}

// Hands out a copy, which a later clear does not reach. A prior is_ready proves nothing here, as
// the key may go in between.
std::expected<td_core::MasterKey, td_core::EncryptionError> EncryptionSession::get_master_key() const {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->key) return std::unexpected(td_core::EncryptionError::Kind::NotInitialized);
    return *slot_->key;
}

std::uint64_t EncryptionSession::generation() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->generation;
}

}  // namespace td_infra::security::session
