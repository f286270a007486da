#pragma once
// The key-encryption key derived from the passphrase, the wrap of the master key, and the
// service that reads and writes a scope's key slot and stored key-encryption key.

#include <memory>
#include <string>

#include "td_core/security/key_records.hpp"
#include "td_core/security/key_slot_store.hpp"
#include "td_core/security/master_key.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_core/security/secure_storage_port.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace td_infra::security::key_material {

using Kek = tdlib::crypto::SecretArray<32>;

// The parameters written into every new key slot.
inline constexpr std::uint32_t kDefaultMemKib = 131072;  // 128 MiB
inline constexpr std::uint32_t kDefaultPasses = 3;
inline constexpr std::uint32_t kDefaultLanes = 4;
inline const td_core::KdfParams kDefaultKdfParams{"Argon2id", {kDefaultMemKib, kDefaultPasses, kDefaultLanes}};

// Limits on the parameters of a key slot offered by a peer: the derivation runs with the space
// lock held, so an offer may cost at most twice what a slot of this daemon costs. Each parameter
// is at most twice the default, and memory times passes at most twice the default's product.
inline constexpr std::uint32_t kMaxOfferedMemKib = 2 * kDefaultMemKib;  // 256 MiB
inline constexpr std::uint32_t kMaxOfferedLanes = 2 * kDefaultLanes;
inline constexpr std::uint32_t kMaxOfferedPasses = 2 * kDefaultPasses;
inline constexpr std::uint64_t kMaxOfferedWork = 2ull * kDefaultMemKib * kDefaultPasses;  // KiB times passes
bool offered_kdf_params_acceptable(const td_core::KdfParams& params);
// The device's own slot may have been made under the earlier, wider limits (1 GiB, 10 passes,
// 16 lanes): it keeps opening with its passphrase.
inline constexpr std::uint32_t kMaxOwnMemKib = 1024 * 1024;
inline constexpr std::uint32_t kMaxOwnLanes = 16;
inline constexpr std::uint32_t kMaxOwnPasses = 10;
bool own_kdf_params_acceptable(const td_core::KdfParams& params);

// "kek:v1:profile:{id}"
std::string kek_entry_name(const td_core::KeyScope& scope);
// "kek-next:v1:profile:{id}": a joined space's key-encryption key, held here until the joined
// slot is in place and the key has taken the usual name.
std::string next_kek_entry_name(const td_core::KeyScope& scope);

std::expected<Kek, std::string> derive_kek(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                           const td_core::KdfParams& params);
// The same on the blocking pool (Argon2 with the production parameters takes a good part of a
// second); the passphrase copy is wiped once used.
boost::asio::awaitable<std::expected<Kek, std::string>> derive_kek_on_pool(std::string passphrase,
                                                                          std::vector<std::uint8_t> salt,
                                                                          td_core::KdfParams params);
std::expected<td_core::WrappedMasterKey, std::string> wrap_master_key(
    const Kek& kek, const td_core::MasterKey& key, tdlib::crypto::RandomSource& rng = *tdlib::crypto::os_random());
// "wrong passphrase" for anything that does not open to 32 bytes.
std::expected<td_core::MasterKey, std::string> unwrap_master_key(const Kek& kek, const td_core::EncryptedBlob& blob);

class KeyMaterialService {
public:
    template <class T>
    using Result = boost::asio::awaitable<std::expected<T, td_core::EncryptionError>>;

    // `next_slots` holds a joined space's slot until the join is confirmed; none: it is held in
    // memory only (a start then finds nothing staged).
    KeyMaterialService(std::shared_ptr<td_core::SecureStoragePort> secrets, std::shared_ptr<td_core::KeySlotStore> slots,
                       std::shared_ptr<td_core::KeySlotStore> next_slots = nullptr);

    Result<bool> keyslot_exists();
    Result<td_core::KeySlot> load_keyslot(const td_core::KeyScope& scope);
    Result<void> store_keyslot(const td_core::KeySlot& slot);
    Result<void> delete_keyslot(const td_core::KeyScope& scope);
    Result<void> store_kek(const td_core::KeyScope& scope, const Kek& kek);
    Result<Kek> load_kek(const td_core::KeyScope& scope);
    Result<void> delete_kek(const td_core::KeyScope& scope);
    Result<void> store_next_kek(const td_core::KeyScope& scope, const Kek& kek);
    Result<Kek> load_next_kek(const td_core::KeyScope& scope);
    Result<void> delete_next_kek(const td_core::KeyScope& scope);
    // The joined space's slot under its second name; KeyNotFound when there is none.
    Result<td_core::KeySlot> load_next_keyslot(const td_core::KeyScope& scope);
    Result<void> store_next_keyslot(const td_core::KeySlot& slot);
    Result<void> delete_next_keyslot();

private:
    // Stores the key under `name`, or removes the entry when there is none.
    Result<void> write_secret(std::string name, std::optional<Kek> kek);
    Result<Kek> load_secret(std::string name);

    std::shared_ptr<td_core::SecureStoragePort> secrets_;
    std::shared_ptr<td_core::KeySlotStore> slots_;
    std::shared_ptr<td_core::KeySlotStore> next_slots_;
};

// Verifiers of 49 bytes: version 1, a 16-byte salt, 32 bytes of Argon2id (64 MiB, 3 passes, 4 lanes).
class Argon2PassphraseHasher final : public td_core::PassphraseHasher {
public:
    std::expected<std::vector<std::uint8_t>, std::string> hash_passphrase(const std::string& passphrase) const override;
    std::expected<bool, std::string> verify_passphrase(const std::string& passphrase,
                                                       std::span<const std::uint8_t> verifier) const override;
};

}  // namespace td_infra::security::key_material
