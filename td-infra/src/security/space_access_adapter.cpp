/*
 * Controls access to a space's master key. A passphrase and the slot's salt yield a key-encryption
 * key (KEK), which unwraps the random master key for the session; a stored KEK lets a later start
 * skip the passphrase. Joining another space first stages its slot and KEK under second names,
 * then commits, discards or settles them. The operations that change stored key material hold
 * write_lock_ throughout, while helpers such as create_space, promote_staged and drop_staged take
 * no lock and rely on their caller holding it.
 */
#include "td_infra/security/space_access_adapter.hpp"

#include "td_core/security/key_records_json.hpp"
#include "td_core/test_stop_point.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/log/span.hpp"
#include "td_infra/security/payload_seal.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::security::space_access_adapter {

namespace tc = tdlib::crypto;
namespace km = key_material;
using td_core::EncryptionError;
using td_core::SpaceAccessError;
using SK = SpaceAccessError::Kind;
using EK = EncryptionError::Kind;

namespace {

constexpr const char* kTarget = "td_infra::security::space_access_adapter";

SpaceAccessError err(SK k) { return {k, {}}; }

constexpr const char* kOfferAboveLimit =
    "the offered key-derivation settings are above this device's limit (memory, passes or lanes)";

}  // namespace

// Kinds not listed, among them KeyNotFound, KeyringError and PermissionDenied, become Internal
// with their text. Callers for whom those mean something must test the kind before mapping.
SpaceAccessError map_error(const EncryptionError& e) {
    switch (e.kind()) {
        case EK::WrongPassphrase: return err(SK::WrongPassphrase);
        case EK::UnsupportedKeySlotVersion:
        case EK::UnsupportedBlobVersion:
        case EK::CorruptedKeySlot:
        case EK::CorruptedBlob: return err(SK::KeyMaterialCorrupted);
        default: return SpaceAccessError::internal(e.to_string());
    }
}

// new_slot_params applies only to slots made by create_space; loaded and offered slots are opened
// with the derivation settings they carry.
SpaceAccessAdapter::SpaceAccessAdapter(std::shared_ptr<km::KeyMaterialService> key_material,
                                       std::shared_ptr<td_core::CurrentProfilePort> current_profile,
                                       session::EncryptionSession session, td_core::KdfParams new_slot_params)
    : key_material_(std::move(key_material)),
      current_profile_(std::move(current_profile)),
      session_(std::move(session)),
      new_slot_params_(std::move(new_slot_params)) {}

SpaceAccessAdapter::~SpaceAccessAdapter() = default;

SpaceAccessAdapter::Result<td_core::KeyScope> SpaceAccessAdapter::current_scope() {
    auto profile = co_await current_profile_->current_profile();
    if (!profile) co_return std::unexpected(SpaceAccessError::internal("failed to get current profile"));
    co_return td_core::KeyScope{std::move(*profile)};
}

// Both deletions are attempted even if the first fails, and failures are only logged, so the
// caller can still report the error that caused the rollback.
boost::asio::awaitable<void> SpaceAccessAdapter::rollback(const td_core::KeyScope& scope) {
    if (auto r = co_await key_material_->delete_keyslot(scope); !r) {
        TD_WARN(kTarget, "rollback delete_keyslot failed", {"error", r.error().to_string()});
    }
    if (auto r = co_await key_material_->delete_kek(scope); !r) {
        TD_WARN(kTarget, "rollback delete_kek failed", {"error", r.error().to_string()});
    }
}

// Stores the KEK first and the slot second, and sets the session only when both are in place. A
// failed slot write removes both, so the device doesn't look initialized with half of its
// material.
SpaceAccessAdapter::Result<td_core::KeySlot> SpaceAccessAdapter::create_space(const td_core::KeyScope& scope,
                                                                              const std::string& passphrase) {
    // The draft has a fresh 16-byte salt and no wrapped key yet. A slot loaded without a wrapped
    // key is treated as corrupted elsewhere, so the draft must not be stored until the wrapping is
    // filled in.
    td_core::KeySlot slot{"V1", scope, new_slot_params_, tc::random_bytes(16), std::nullopt};
    TD_DEBUG(kTarget, "keyslot draft created");
    auto derive = km::derive_kek_on_pool(passphrase, slot.salt, slot.kdf);
    auto kek = co_await std::move(derive);
    if (!kek) co_return std::unexpected(SpaceAccessError::internal(kek.error()));
    TD_DEBUG(kTarget, "KEK derived");
    // The master key is random, not derived from the passphrase, which only yields the KEK around
    // it. That is why another device holding the slot and the passphrase recovers the same master
    // key.
    const td_core::MasterKey master(tc::random_array<32>());
    TD_DEBUG(kTarget, "master key generated");
    auto wrapped = km::wrap_master_key(*kek, master);
    if (!wrapped) co_return std::unexpected(SpaceAccessError::internal(wrapped.error()));
    slot.wrapped_master_key = std::move(*wrapped);
    TD_DEBUG(kTarget, "master key wrapped");
    if (auto r = co_await key_material_->store_kek(scope, *kek); !r) {
        TD_ERROR(kTarget, "store_kek failed", {"error", r.error().to_string()});
        co_return std::unexpected(map_error(r.error()));
    }
    if (auto r = co_await key_material_->store_keyslot(slot); !r) {
        TD_ERROR(kTarget, "store_keyslot failed", {"error", r.error().to_string()});
        co_await rollback(scope);
        co_return std::unexpected(map_error(r.error()));
    }
    session_.set_master_key(master);
    co_return slot;
}

SpaceAccessAdapter::Result<td_core::SpaceId> SpaceAccessAdapter::initialize(td_core::SpaceId space_id,
                                                                            std::string passphrase) {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.initialize", {"space_id", space_id.str()});
    auto entered = span.enter();
    // Held to the end of the coroutine, so the existence check and the creation act as one step:
    // of two concurrent calls the second waits, finds the slot and gets AlreadyInitialized.
    auto guard = co_await write_lock_.lock();
    TD_INFO(kTarget, "initializing new space", {"space_id", space_id.str()});
    auto exists = co_await key_material_->keyslot_exists();
    if (!exists) co_return std::unexpected(SpaceAccessError::internal(exists.error().to_string()));
    if (*exists) co_return std::unexpected(err(SK::AlreadyInitialized));
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    TD_DEBUG(kTarget, "got key scope", {"scope", scope->identifier()});
    auto slot = co_await create_space(*scope, passphrase);
    if (!slot) co_return std::unexpected(slot.error());
    TD_INFO(kTarget, "space initialized successfully");
    co_return space_id;
}

// Opens the stored slot with the passphrase. The session changes only after the unwrap succeeds,
// so a failed attempt leaves an already unlocked session as it was.
SpaceAccessAdapter::Result<td_core::SpaceId> SpaceAccessAdapter::unlock(td_core::SpaceId space_id, std::string passphrase) {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.unlock", {"space_id", space_id.str()});
    auto entered = span.enter();
    auto guard = co_await write_lock_.lock();
    TD_INFO(kTarget, "unlocking space with passphrase", {"space_id", space_id.str()});
    auto exists = co_await key_material_->keyslot_exists();
    if (!exists) co_return std::unexpected(SpaceAccessError::internal(exists.error().to_string()));
    if (!*exists) co_return std::unexpected(err(SK::NotInitialized));
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    auto slot = co_await key_material_->load_keyslot(*scope);
    if (!slot) co_return std::unexpected(map_error(slot.error()));
    if (!slot->wrapped_master_key) co_return std::unexpected(err(SK::KeyMaterialCorrupted));
    // The device's own slot: the earlier, wider bound, so a slot made under it still opens.
    if (!km::own_kdf_params_acceptable(slot->kdf)) {
        TD_WARN(kTarget, "keyslot KDF parameters exceed the accepted limits", {"mem_kib", slot->kdf.params.mem_kib},
                {"iters", slot->kdf.params.iters}, {"parallelism", slot->kdf.params.parallelism});
        // Refused before derivation, which would spend the memory and time the slot asks for.
        // Reported as corruption since no passphrase could change the outcome.
        co_return std::unexpected(err(SK::KeyMaterialCorrupted));
    }
    auto derive = km::derive_kek_on_pool(std::move(passphrase), slot->salt, slot->kdf);
    auto kek = co_await std::move(derive);
    if (!kek) co_return std::unexpected(SpaceAccessError::internal(kek.error()));
    TD_DEBUG(kTarget, "KEK derived from passphrase");
    auto master = km::unwrap_master_key(*kek, slot->wrapped_master_key->blob);
    // Any unwrap failure is reported as a wrong passphrase, so a damaged wrapped key looks the
    // same to the caller.
    if (!master) co_return std::unexpected(err(SK::WrongPassphrase));
    TD_DEBUG(kTarget, "master key unwrapped");
    // The stored KEK serves try_resume_session, so failing to refresh it costs only the silent
    // resume and the unlock goes on. In that case the second name is kept, because it may hold the
    // only stored key that opens this slot.
    if (auto r = co_await key_material_->store_kek(*scope, *kek); !r) {
        TD_WARN(kTarget, "store_kek refresh failed (non-fatal)", {"error", r.error().to_string()});
    } else {
        co_await drop_next_kek(*scope);
    }
    session_.set_master_key(*master);
    TD_INFO(kTarget, "space unlocked successfully");
    co_return space_id;
}

boost::asio::awaitable<bool> SpaceAccessAdapter::is_unlocked(td_core::SpaceId) { co_return session_.is_ready(); }

// Clears only the key in memory. The stored KEK stays, so try_resume_session can open the space
// again without a passphrase. It doesn't wait for write_lock_, so it can take effect while another
// operation is running.
SpaceAccessAdapter::Result<void> SpaceAccessAdapter::lock(td_core::SpaceId) {
    session_.clear();
    co_return std::expected<void, SpaceAccessError>{};
}

// Removes the usual and the staged material. KeyNotFound from the first three deletions counts as
// done, which lets a reset that stopped halfway be repeated. Any other error returns early with
// the session still holding its key, as clearing comes last.
SpaceAccessAdapter::Result<void> SpaceAccessAdapter::factory_reset(td_core::SpaceId space_id) {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.factory_reset", {"space_id", space_id.str()});
    auto entered = span.enter();
    auto guard = co_await write_lock_.lock();
    TD_INFO(kTarget, "factory reset of space key material", {"space_id", space_id.str()});
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    if (auto r = co_await key_material_->delete_keyslot(*scope); !r && r.error().kind() != EK::KeyNotFound) {
        co_return std::unexpected(map_error(r.error()));
    }
    if (auto r = co_await key_material_->delete_kek(*scope); !r && r.error().kind() != EK::KeyNotFound) {
        co_return std::unexpected(map_error(r.error()));
    }
    if (auto r = co_await key_material_->delete_next_kek(*scope); !r && r.error().kind() != EK::KeyNotFound) {
        co_return std::unexpected(map_error(r.error()));
    }
    if (auto r = co_await key_material_->delete_next_keyslot(); !r) co_return std::unexpected(map_error(r.error()));
    session_.clear();
    co_return std::expected<void, SpaceAccessError>{};
}

// True means the second name was removed; false covers both a key kept for a staged slot and a
// failed deletion. To remove a staged join entirely, the slot must go first, as drop_staged does.
boost::asio::awaitable<bool> SpaceAccessAdapter::drop_next_kek(const td_core::KeyScope& scope) {
    // A join waiting for its confirmation keeps its key (an unlock meanwhile must not take it).
    if (auto staged = co_await key_material_->load_next_keyslot(scope); staged) co_return false;
    if (auto r = co_await key_material_->delete_next_kek(scope); !r) {
        TD_WARN(kTarget, "removing the joined key's second name failed", {"error", r.error().to_string()});
        co_return false;
    }
    co_return true;
}

// The stored key-encryption key opens the slot; if it does not, a join stopped between its writes
// left the joined space's key under its second name: that one opens the joined slot and takes the
// usual name. A second name left by a join stopped before its slot write opens nothing and goes.
boost::asio::awaitable<bool> SpaceAccessAdapter::next_slot_staged(const td_core::KeyScope& scope) {
    // Only KeyNotFound proves that nothing is staged. An unreadable staged slot counts as present,
    // so a read error doesn't cost a waiting join its key.
    auto staged = co_await key_material_->load_next_keyslot(scope);
    co_return staged || staged.error().kind() != EK::KeyNotFound;
}

// Tries the KEK under the usual name, then the one under the second name. For example, after a
// stop between promote_staged's two stores the usual name holds the old KEK, which fails on the
// joined slot, and the second name opens it.
SpaceAccessAdapter::Result<td_core::MasterKey> SpaceAccessAdapter::open_stored_slot(const td_core::KeyScope& scope,
                                                                                     const td_core::EncryptedBlob& wrapped) {
    auto kek = co_await key_material_->load_kek(scope);
    if (kek) {
        if (auto master = km::unwrap_master_key(*kek, wrapped)) {
            // A staged slot still waiting is a confirmed join not yet committed: its key stays for
            // the commit. Otherwise a second name left beside the key is a finished join's.
            const bool slot_staged = co_await next_slot_staged(scope);
            // The deletion runs if the second name exists or can't be read. It is skipped on
            // KeyNotFound, the ordinary case.
            if (auto next = co_await key_material_->load_next_kek(scope);
                !slot_staged && (next || next.error().kind() != EK::KeyNotFound))
                co_await drop_next_kek(scope);
            co_return *master;
        }
    }
    auto next = co_await key_material_->load_next_kek(scope);
    if (!next) {
        // If the usual KEK could not be loaded, that error is the more useful one. WrongPassphrase
        // is left for a KEK that loaded but did not open the slot.
        if (!kek) co_return std::unexpected(map_error(kek.error()));
        co_return std::unexpected(err(SK::WrongPassphrase));
    }
    auto master = km::unwrap_master_key(*next, wrapped);
    if (!master) {
        if (!kek) co_return std::unexpected(map_error(kek.error()));
        co_return std::unexpected(err(SK::WrongPassphrase));
    }
    TD_WARN(kTarget, "a join stopped between its key writes; finishing it with the joined space's key");
    if (auto r = co_await key_material_->store_kek(scope, *next); !r) {
        // The second name still opens the slot at the next start.
        TD_WARN(kTarget, "storing the joined key under its usual name failed", {"error", r.error().to_string()});
    } else if (!co_await next_slot_staged(scope)) {
        // The usual name now holds the same key and no staged slot needs the second one, so the
        // copy can go.
        co_await drop_next_kek(scope);
    }
    co_return *master;
}

// Opens the space from the stored KEK alone. Having no slot is a normal outcome and gives an empty
// optional; a slot that exists but can't be opened is an error, and the session is left unchanged.
SpaceAccessAdapter::Result<std::optional<td_core::SpaceId>> SpaceAccessAdapter::try_resume_session(td_core::SpaceId space_id) {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.try_resume_session", {"space_id", space_id.str()});
    auto entered = span.enter();
    auto guard = co_await write_lock_.lock();
    TD_INFO(kTarget, "attempting silent session resume from keyring", {"space_id", space_id.str()});
    auto exists = co_await key_material_->keyslot_exists();
    if (!exists) co_return std::unexpected(SpaceAccessError::internal(exists.error().to_string()));
    if (!*exists) {
        TD_INFO(kTarget, "no keyslot on disk, no session to resume");
        co_return std::optional<td_core::SpaceId>{};
    }
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    auto slot = co_await key_material_->load_keyslot(*scope);
    if (!slot) co_return std::unexpected(map_error(slot.error()));
    if (!slot->wrapped_master_key) co_return std::unexpected(err(SK::KeyMaterialCorrupted));
    auto master = co_await open_stored_slot(*scope, slot->wrapped_master_key->blob);
    if (!master) co_return std::unexpected(master.error());
    session_.set_master_key(*master);
    TD_INFO(kTarget, "session resumed from keyring");
    co_return std::optional<td_core::SpaceId>(std::move(space_id));
}

// Tells only whether a slot is stored, not whether it can be read or opened.
SpaceAccessAdapter::Result<bool> SpaceAccessAdapter::holds_key_slot() {
    auto exists = co_await key_material_->keyslot_exists();
    if (!exists) co_return std::unexpected(SpaceAccessError::internal(exists.error().to_string()));
    co_return *exists;
}

// Probes the store by loading the KEK and discarding it. True means it was readable and false that
// the keyring failed or denied access; NotInitialized means the keyring answered but holds no such
// key.
SpaceAccessAdapter::Result<bool> SpaceAccessAdapter::verify_keychain_access() {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.verify_keychain_access");
    auto entered = span.enter();
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    auto kek = co_await key_material_->load_kek(*scope);
    if (kek) co_return true;
    switch (kek.error().kind()) {
        case EK::KeyringError:
        case EK::PermissionDenied: co_return false;
        case EK::KeyNotFound: co_return std::unexpected(err(SK::NotInitialized));
        default: co_return std::unexpected(SpaceAccessError::internal(kek.error().to_string()));
    }
}

// Runs HKDF-SHA256 with the master key as input. The same salt and info give the same subkey as
// long as the master key is unchanged, so subkeys can be recomputed instead of stored; a different
// info gives an unrelated one.
SpaceAccessAdapter::Result<std::array<std::uint8_t, 32>> SpaceAccessAdapter::derive_subkey(std::vector<std::uint8_t> salt,
                                                                                          std::vector<std::uint8_t> info) {
    if (!session_.is_ready()) co_return std::unexpected(err(SK::NotUnlocked));
    // lock() may clear the session after the check above, so the result is tested again. That
    // narrow case surfaces as Internal, not NotUnlocked.
    auto key = session_.get_master_key();
    if (!key) co_return std::unexpected(map_error(key.error()));
    auto okm = tc::hkdf_sha256(salt, key->bytes(), info, 32);
    std::array<std::uint8_t, 32> out;
    std::copy(okm.begin(), okm.end(), out.begin());
    // Wipes only the temporary buffer; the returned copy is the caller's to clear.
    tc::secure_zero(okm);
    co_return out;
}

// A locked session is an ordinary answer here, an empty optional, where derive_subkey reports
// NotUnlocked.
SpaceAccessAdapter::Result<std::optional<td_core::MasterKey>> SpaceAccessAdapter::current_master_key() {
    if (!session_.is_ready()) co_return std::optional<td_core::MasterKey>{};
    auto key = session_.get_master_key();
    if (!key) co_return std::unexpected(map_error(key.error()));
    co_return std::optional<td_core::MasterKey>(*key);
}

// The offer carries the stored slot as it is, with the master key still wrapped, so the joining
// side needs the passphrase to use it. The session is not consulted, so a locked sponsor can
// prepare one too. Each offer gets its own random challenge nonce.
SpaceAccessAdapter::Result<td_core::SponsorJoinOffer> SpaceAccessAdapter::prepare_join_offer(td_core::SpaceId space_id,
                                                                                            std::string /*passphrase*/) {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.prepare_join_offer", {"space_id", space_id.str()});
    auto entered = span.enter();
    auto guard = co_await write_lock_.lock();
    TD_INFO(kTarget, "preparing sponsor join offer", {"space_id", space_id.str()});
    auto exists = co_await key_material_->keyslot_exists();
    if (!exists) co_return std::unexpected(SpaceAccessError::internal(exists.error().to_string()));
    TD_DEBUG(kTarget, "checked keyslot existence", {"already_initialized", *exists});
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    TD_DEBUG(kTarget, "got key scope", {"scope", scope->identifier()});
    // An offer hands out the key slot of a space that exists: the sponsor has no passphrase to
    // create one with.
    if (!*exists) co_return std::unexpected(err(SK::NotInitialized));
    auto slot = co_await key_material_->load_keyslot(*scope);
    if (!slot) co_return std::unexpected(map_error(slot.error()));
    td_core::SponsorJoinOffer offer;
    offer.space_id = std::move(space_id);
    offer.keyslot_blob = td_core::key_slot_to_json(*slot);
    offer.challenge_nonce = tc::random_array<32>();
    TD_INFO(kTarget, "sponsor join offer prepared");
    co_return offer;
}

// Opens the offered slot, stages its key material and returns the master key for the proof. The
// session and the usual names are not touched: the device goes on with its current key until
// commit_joined_key.
SpaceAccessAdapter::Result<td_core::MasterKey> SpaceAccessAdapter::derive_master_key_for_proof(
    td_core::SponsorJoinOffer offer, std::string passphrase) {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.derive_master_key_for_proof", {"space_id", offer.space_id.str()});
    auto entered = span.enter();
    auto guard = co_await write_lock_.lock();
    TD_INFO(kTarget, "deriving master key from pairing offer", {"space_id", offer.space_id.str()});
    auto slot = td_core::key_slot_from_json(
        std::string_view(reinterpret_cast<const char*>(offer.keyslot_blob.data()), offer.keyslot_blob.size()));
    if (!slot) co_return std::unexpected(err(SK::KeyMaterialCorrupted));
    TD_DEBUG(kTarget, "parsed keyslot from offer blob", {"scope", slot->scope.identifier()});
    // The slot and its key are kept under this device's own scope, the one every later start
    // looks them up by; the sponsor's scope names nothing here.
    auto own_scope = co_await current_scope();
    if (!own_scope) co_return std::unexpected(own_scope.error());
    const td_core::KeyScope scope = *own_scope;
    slot->scope = scope;
    if (!slot->wrapped_master_key) co_return std::unexpected(err(SK::KeyMaterialCorrupted));
    // The offer dictates the memory, passes and lanes, so they are checked before derivation
    // spends them. Unlike in unlock, the refusal carries an explanatory text instead of reporting
    // corruption.
    if (!km::offered_kdf_params_acceptable(slot->kdf)) {
        TD_WARN(kTarget, "offered keyslot KDF parameters exceed the accepted limits", {"mem_kib", slot->kdf.params.mem_kib},
                {"iters", slot->kdf.params.iters}, {"parallelism", slot->kdf.params.parallelism});
        co_return std::unexpected(SpaceAccessError::internal(kOfferAboveLimit));
    }
    auto derive = km::derive_kek_on_pool(std::move(passphrase), slot->salt, slot->kdf);
    auto kek = co_await std::move(derive);
    if (!kek) co_return std::unexpected(SpaceAccessError::internal(kek.error()));
    TD_DEBUG(kTarget, "KEK derived from passphrase and offer keyslot");
    // Open the offered slot before anything is written: a wrong passphrase must leave the key
    // material this device already had untouched.
    auto master = km::unwrap_master_key(*kek, slot->wrapped_master_key->blob);
    if (!master) {
        TD_ERROR(kTarget, "unwrap_master_key failed",
                 {"error", payload_seal::debug_name(payload_seal::AeadError::DecryptFailed)});
        co_return std::unexpected(err(SK::WrongPassphrase));
    }
    TD_DEBUG(kTarget, "master key unwrapped");
    // The joined space's key and slot wait under second names until the sponsor's confirmation is
    // recorded (commit_joined_key): a stop before that leaves the device with what it had.
    if (auto r = co_await key_material_->store_next_kek(scope, *kek); !r) {
        TD_ERROR(kTarget, "storing the joined key failed", {"error", r.error().to_string()});
        co_await drop_next_kek(scope);
        co_return std::unexpected(map_error(r.error()));
    }
    td_core::test_stop_point("join.next_kek_stored");
    if (auto r = co_await key_material_->store_next_keyslot(*slot); !r) {
        TD_ERROR(kTarget, "storing the joined slot failed", {"error", r.error().to_string()});
        co_await drop_staged(scope);
        co_return std::unexpected(map_error(r.error()));
    }
    td_core::test_stop_point("join.next_slot_stored");
    TD_INFO(kTarget, "master key derivation completed");
    co_return *master;
}

// The slot has to go first, because drop_next_kek keeps the key while a staged slot is readable. A
// stop in between leaves only the second key name, which settle_joined_key or the next opening of
// the device's slot clears up.
boost::asio::awaitable<bool> SpaceAccessAdapter::drop_staged(const td_core::KeyScope& scope) {
    if (auto r = co_await key_material_->delete_next_keyslot(); !r) {
        TD_WARN(kTarget, "removing the joined slot's second name failed", {"error", r.error().to_string()});
        co_return false;
    }
    co_return co_await drop_next_kek(scope);
}

// The staged slot replaces the slot, its key the stored key, and the second names go, in that
// order: at every stop between them either the second names are still there (a start does it
// again) or the usual names open the joined slot.
SpaceAccessAdapter::Result<td_core::MasterKey> SpaceAccessAdapter::promote_staged(const td_core::KeyScope& scope,
                                                                                   const td_core::KeySlot& staged) {
    // Everything that can be checked is checked before the first write: the staged key must load
    // and open the staged slot, since storing that slot overwrites the device's previous one.
    // Later failures undo nothing; they leave the staged names, and running again writes the same
    // values.
    auto next = co_await key_material_->load_next_kek(scope);
    if (!next) co_return std::unexpected(map_error(next.error()));
    if (!staged.wrapped_master_key) co_return std::unexpected(err(SK::KeyMaterialCorrupted));
    auto master = km::unwrap_master_key(*next, staged.wrapped_master_key->blob);
    // No passphrase is involved here, so a staged key that fails on its own slot means damaged
    // material.
    if (!master) co_return std::unexpected(err(SK::KeyMaterialCorrupted));
    // From this write until the staged slot is removed, the stored and staged slots are equal,
    // which is how promotion_under_way recognizes an unfinished promotion.
    if (auto r = co_await key_material_->store_keyslot(staged); !r) {
        TD_ERROR(kTarget, "replacing the key slot with the joined one failed", {"error", r.error().to_string()});
        co_return std::unexpected(map_error(r.error()));
    }
    td_core::test_stop_point("join.slot_replaced");
    if (auto r = co_await key_material_->store_kek(scope, *next); !r) {
        // The second names stay: a second promotion, or the next start, finishes the swap. The
        // session keeps its key until then, so nothing is sealed under a key not yet stored.
        TD_WARN(kTarget, "store_kek failed after the slot was replaced", {"error", r.error().to_string()});
        co_return std::unexpected(map_error(r.error()));
    }
    td_core::test_stop_point("join.kek_replaced");
    if (auto r = co_await key_material_->delete_next_keyslot(); !r) {
        // Left, it would be a join waiting for its confirmation: promoting again removes it.
        TD_WARN(kTarget, "removing the joined slot's second name failed", {"error", r.error().to_string()});
        co_return std::unexpected(map_error(r.error()));
    }
    td_core::test_stop_point("join.next_slot_removed");
    // The result is ignored because the join is already complete. A key left behind is removed
    // when open_stored_slot next succeeds with the usual one.
    co_await drop_next_kek(scope);
    co_return *master;
}

// Makes a staged join the device's own space and only then switches the session to its key. After
// an error the session keeps the old key and the call can be repeated. Once a commit has succeeded
// nothing is staged, so another call gets NotInitialized.
SpaceAccessAdapter::Result<void> SpaceAccessAdapter::commit_joined_key() {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.commit_joined_key");
    auto entered = span.enter();
    auto guard = co_await write_lock_.lock();
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    auto staged = co_await key_material_->load_next_keyslot(*scope);
    if (!staged) {
        if (staged.error().kind() == EK::KeyNotFound) co_return std::unexpected(err(SK::NotInitialized));
        co_return std::unexpected(map_error(staged.error()));
    }
    auto master = co_await promote_staged(*scope, *staged);
    if (!master) co_return std::unexpected(master.error());
    session_.set_master_key(*master);
    TD_INFO(kTarget, "joined space's key material committed");
    co_return std::expected<void, SpaceAccessError>{};
}

SpaceAccessAdapter::Result<void> SpaceAccessAdapter::discard_joined_key() {
    auto guard = co_await write_lock_.lock();
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    // Once the slot has been replaced, the previous one is gone and dropping the staged key might
    // leave the new one unopenable, so the discard is refused.
    if (co_await promotion_under_way(*scope))
        co_return std::unexpected(SpaceAccessError::internal("a confirmed join's key material is being put in place"));
    if (!co_await drop_staged(*scope))
        co_return std::unexpected(SpaceAccessError::internal("the staged key material of a join could not be removed"));
    co_return std::expected<void, SpaceAccessError>{};
}

// The slot already replaced by the staged one: the staged key may be the only one that opens it.
boost::asio::awaitable<bool> SpaceAccessAdapter::promotion_under_way(const td_core::KeyScope& scope) {
    auto staged = co_await key_material_->load_next_keyslot(scope);
    if (!staged) co_return false;
    auto stored = co_await key_material_->load_keyslot(scope);
    // Before the swap the stored slot is the device's earlier one and differs from the staged
    // slot, or is absent; after it the two match.
    co_return stored && *stored == *staged;
}

// Resolves a join that was interrupted, and returns true if a staged slot was dropped or promoted,
// false if none was found. With stored slot A and staged slot B, confirmed=false drops B and
// confirmed=true promotes it; with B stored and staged, B is promoted either way.
SpaceAccessAdapter::Result<bool> SpaceAccessAdapter::settle_joined_key(bool confirmed) {
    auto span = TD_INFO_SPAN(kTarget, "infra.space_access.settle_joined_key", {"confirmed", confirmed});
    auto entered = span.enter();
    auto guard = co_await write_lock_.lock();
    auto scope = co_await current_scope();
    if (!scope) co_return std::unexpected(scope.error());
    auto staged = co_await key_material_->load_next_keyslot(*scope);
    // Only KeyNotFound may be read as no join. Any other load error stops here, before anything is
    // dropped or promoted.
    if (!staged && staged.error().kind() != EK::KeyNotFound) co_return std::unexpected(map_error(staged.error()));
    if (!staged) {
        // A join stopped between its two staging writes left only the key: with no slot of the
        // device's own it opens nothing and goes (with one, opening the slot sorts it out).
        if (!confirmed) {
            auto held = co_await key_material_->keyslot_exists();
            // If the existence check itself fails, the key stays, since it might still open a
            // slot. The outcome of the removal doesn't change the answer.
            if (held && !*held) co_await drop_next_kek(*scope);
        }
        co_return false;
    }
    // A promotion already under way (the slot replaced by the staged one) was confirmed when it
    // began, whatever the records say now: dropping the staged key could leave the slot unopened.
    if (!confirmed && !co_await promotion_under_way(*scope)) {
        TD_WARN(kTarget, "a join stopped before the sponsor's confirmation was recorded; dropping its key material");
        if (!co_await drop_staged(*scope))
            co_return std::unexpected(SpaceAccessError::internal("the staged key material of a join could not be removed"));
        co_return true;
    }
    TD_WARN(kTarget, "a confirmed join stopped before its key material was in place; finishing it");
    // Only success matters here. Unlike commit_joined_key, this does not set the session, so the
    // space still has to be resumed or unlocked afterwards.
    auto master = co_await promote_staged(*scope, *staged);
    if (!master) co_return std::unexpected(master.error());
    co_return true;
}

}  // namespace td_infra::security::space_access_adapter
