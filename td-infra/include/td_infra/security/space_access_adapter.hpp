#pragma once
// Creates, opens, closes and removes the key material of the space (key slot file, stored
// key-encryption key, session), and the two pairing operations on it.

#include <memory>

#include "td_core/security/current_profile_port.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_infra/security/key_material.hpp"
#include "td_infra/security/session.hpp"
#include "tdlib/async/mutex.hpp"

namespace td_infra::security::space_access_adapter {

td_core::SpaceAccessError map_error(const td_core::EncryptionError& e);

class SpaceAccessAdapter final : public td_core::SpaceAccessPort {
public:
    // `new_slot_params` are written into key slots this adapter creates.
    SpaceAccessAdapter(std::shared_ptr<key_material::KeyMaterialService> key_material,
                       std::shared_ptr<td_core::CurrentProfilePort> current_profile,
                       session::EncryptionSession session,
                       td_core::KdfParams new_slot_params = key_material::kDefaultKdfParams);
    ~SpaceAccessAdapter() override;

    Result<td_core::SpaceId> initialize(td_core::SpaceId space_id, std::string passphrase) override;
    Result<td_core::SpaceId> unlock(td_core::SpaceId space_id, std::string passphrase) override;
    boost::asio::awaitable<bool> is_unlocked(td_core::SpaceId space_id) override;
    Result<void> lock(td_core::SpaceId space_id) override;
    Result<void> factory_reset(td_core::SpaceId space_id) override;
    Result<std::optional<td_core::SpaceId>> try_resume_session(td_core::SpaceId space_id) override;
    Result<bool> verify_keychain_access() override;
    Result<std::array<std::uint8_t, 32>> derive_subkey(std::vector<std::uint8_t> salt,
                                                       std::vector<std::uint8_t> info) override;
    Result<std::optional<td_core::MasterKey>> current_master_key() override;
    Result<td_core::SponsorJoinOffer> prepare_join_offer(td_core::SpaceId space_id, std::string passphrase) override;
    Result<td_core::MasterKey> derive_master_key_for_proof(td_core::SponsorJoinOffer offer, std::string passphrase) override;
    Result<bool> holds_key_slot() override;
    Result<void> commit_joined_key() override;
    Result<void> discard_joined_key() override;
    Result<bool> settle_joined_key(bool confirmed) override;

private:
    Result<td_core::KeyScope> current_scope();
    // Creates the key slot, master key and stored key-encryption key of a new space.
    Result<td_core::KeySlot> create_space(const td_core::KeyScope& scope, const std::string& passphrase);
    boost::asio::awaitable<void> rollback(const td_core::KeyScope& scope);
    // Drops a join's staged slot and key; false when one of them is still there.
    boost::asio::awaitable<bool> drop_staged(const td_core::KeyScope& scope);
    // Makes a staged slot and its key the device's own; the joined master key.
    Result<td_core::MasterKey> promote_staged(const td_core::KeyScope& scope, const td_core::KeySlot& staged);
    // The master key of the stored slot, from the stored key or the one a stopped join left.
    Result<td_core::MasterKey> open_stored_slot(const td_core::KeyScope& scope, const td_core::EncryptedBlob& wrapped);
    // Whether a join's slot waits under its second name (one that cannot be read counts as there).
    boost::asio::awaitable<bool> next_slot_staged(const td_core::KeyScope& scope);
    boost::asio::awaitable<bool> drop_next_kek(const td_core::KeyScope& scope);
    // Whether the stored slot is the staged one: a promotion began, and only its key may open it.
    boost::asio::awaitable<bool> promotion_under_way(const td_core::KeyScope& scope);

    std::shared_ptr<key_material::KeyMaterialService> key_material_;
    std::shared_ptr<td_core::CurrentProfilePort> current_profile_;
    session::EncryptionSession session_;
    td_core::KdfParams new_slot_params_;
    // Operations that write the key stores run one at a time, so the slot and the stored key
    // always come from the same run.
    tdlib::async::Mutex write_lock_;
};

}  // namespace td_infra::security::space_access_adapter
