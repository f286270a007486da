/*
 * Derives a KEK from a passphrase, wraps the master key with it, and keeps the two in different
 * places: the wrapped key in a key slot store, the KEK in the secret store. Each has a second
 * place for a next version, so a replacement can be staged without touching the current one.
 * Derivation and secret store access are packed into jobs that own their data and are then
 * awaited. A separate hasher makes and checks salted passphrase verifiers. Failures come back as
 * values, as EncryptionError or as text.
 */
#include "td_infra/security/key_material.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "security/secret_calls.hpp"
#include "td_infra/security/payload_seal.hpp"
#include "common/blocking.hpp"

namespace td_infra::security::key_material {

namespace tc = tdlib::crypto;
using td_core::EncryptionError;
using td_core::SecureStorageError;
using Kind = EncryptionError::Kind;

namespace {

// Maps storage failures onto the error type callers of this service handle. Unavailable and Failed
// share one result and keep their message; the other two kinds become a bare kind and lose it.
EncryptionError from_storage(const SecureStorageError& e) {
    switch (e.kind) {
        case SecureStorageError::Kind::AccessDenied: return Kind::PermissionDenied;
        case SecureStorageError::Kind::DataCorrupt: return Kind::KeyMaterialCorrupt;
        case SecureStorageError::Kind::Unavailable:
        case SecureStorageError::Kind::Failed: return EncryptionError::keyring_error(e.message);
    }
    // Reached only by a kind the switch does not list.
    return Kind::CryptoFailure;
}

// A staged slot kept in memory, for services built without a file for it.
class MemoryKeySlotStore final : public td_core::KeySlotStore {
public:
    // Returns a copy of the slot, and KeyNotFound while nothing has been stored. None of the three
    // methods awaits anything under the lock, so the mutex is not held across a suspension.
    boost::asio::awaitable<std::expected<td_core::KeySlotFile, EncryptionError>> load() override {
        std::lock_guard lock(mutex_);
        if (!file_) co_return std::unexpected(EncryptionError(Kind::KeyNotFound));
        co_return *file_;
    }
    boost::asio::awaitable<std::expected<void, EncryptionError>> store(const td_core::KeySlotFile& file) override {
        std::lock_guard lock(mutex_);
        file_ = file;
        co_return std::expected<void, EncryptionError>{};
    }
    boost::asio::awaitable<std::expected<void, EncryptionError>> remove() override {
        std::lock_guard lock(mutex_);
        // Removing from an empty store succeeds as well.
        file_.reset();
        co_return std::expected<void, EncryptionError>{};
    }

private:
    std::mutex mutex_;
    std::optional<td_core::KeySlotFile> file_;
};

}  // namespace

// A null next_slots is replaced by the in-memory store, so next_slots_ is set in either case. A
// slot staged there lasts only as long as that store object.
KeyMaterialService::KeyMaterialService(std::shared_ptr<td_core::SecureStoragePort> secrets,
                                       std::shared_ptr<td_core::KeySlotStore> slots,
                                       std::shared_ptr<td_core::KeySlotStore> next_slots)
    : secrets_(std::move(secrets)),
      slots_(std::move(slots)),
      next_slots_(next_slots ? std::move(next_slots) : std::make_shared<MemoryKeySlotStore>()) {}

// Each parameter has its own limit, and memory times passes is limited too, so values that are
// fine one by one can still be refused together. The product is taken in 64 bits: 2^20 KiB times
// 2^12 passes is 2^32, which would wrap to 0 in 32 bits and slip under the limit.
bool offered_kdf_params_acceptable(const td_core::KdfParams& params) {
    const auto& p = params.params;
    return p.mem_kib <= kMaxOfferedMemKib && p.parallelism <= kMaxOfferedLanes && p.iters <= kMaxOfferedPasses &&
           std::uint64_t{p.mem_kib} * p.iters <= kMaxOfferedWork;
}

// Uses its own set of limits and, unlike the check for offered parameters, sets none on the
// product of memory and passes.
bool own_kdf_params_acceptable(const td_core::KdfParams& params) {
    const auto& p = params.params;
    return p.mem_kib <= kMaxOwnMemKib && p.parallelism <= kMaxOwnLanes && p.iters <= kMaxOwnPasses;
}

// An identifier of p1 gives kek:v1:p1 here and kek-next:v1:p1 for the staged key. The differing
// prefixes keep one from overwriting the other, and changing either would orphan entries already
// stored.
std::string kek_entry_name(const td_core::KeyScope& scope) { return "kek:v1:" + scope.identifier(); }
std::string next_kek_entry_name(const td_core::KeyScope& scope) { return "kek-next:v1:" + scope.identifier(); }

// The same passphrase, salt and parameters give the same KEK, which is what lets a stored key slot
// be opened again later. The algorithm name must match exactly. The error prefix tells rejected
// parameters from a failed hash run.
std::expected<Kek, std::string> derive_kek(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                           const td_core::KdfParams& params) {
    if (params.alg != "Argon2id") return std::unexpected("unsupported KDF algorithm: " + params.alg);
    auto out = tc::argon2id(tc::as_bytes(passphrase), salt,
                            {params.params.mem_kib, params.params.iters, params.params.parallelism}, 32);
    if (!out) {
        const char* prefix = out.error().kind == tc::Argon2Error::Kind::InvalidParams ? "argon2 params: " : "argon2 hash: ";
        return std::unexpected(prefix + out.error().message);
    }
    Kek kek(std::span<const std::uint8_t, 32>(out->data(), 32));
    // The output buffer holds key material, so it is wiped once the Kek has been built from it,
    // and not before.
    tc::secure_zero(*out);
    return kek;
}

// Takes its arguments by value so that the job owns them and does not depend on the caller's
// variables while the coroutine is suspended.
boost::asio::awaitable<std::expected<Kek, std::string>> derive_kek_on_pool(std::string passphrase,
                                                                          std::vector<std::uint8_t> salt,
                                                                          td_core::KdfParams params) {
    auto job = [passphrase = std::move(passphrase), salt = std::move(salt), params = std::move(params)]() mutable {
        auto kek = derive_kek(passphrase, salt, params);
        // Clears the job's own passphrase once derivation is done, whether it succeeded or not.
        // This write to a captured value is why the lambda is mutable.
        tc::secure_zero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(passphrase.data()), passphrase.size()));
        return kek;
    };
    // The second argument turns a text into this function's error type, with the prefix derive_kek
    // uses for a failed hash run.
    auto op = td_infra::run_on_blocking_pool(std::move(job), [](std::string text) { return "argon2 hash: " + text; });
    co_return co_await std::move(op);
}

// Seals the master key under the KEK with a new nonce from rng on each call, so wrapping the same
// key twice gives different blobs. No associated data is used, and unwrap_master_key has to pass
// none either.
std::expected<td_core::WrappedMasterKey, std::string> wrap_master_key(const Kek& kek, const td_core::MasterKey& key,
                                                                      tc::RandomSource& rng) {
    td_core::EncryptedBlob blob{"V1", "XChaCha20Poly1305", std::vector<std::uint8_t>(tc::kAeadNonceBytes), {}, std::nullopt};
    // The nonce must be filled before sealing, since the same bytes are used for the cipher and
    // stored in the blob for unwrapping.
    rng.fill(blob.nonce);
    blob.ciphertext = tc::aead_seal(kek.view(), std::span<const std::uint8_t, 24>(blob.nonce.data(), 24), key.bytes(), {});
    return td_core::WrappedMasterKey{std::move(blob)};
}

// Reverses wrap_master_key. Failed authentication and a plaintext of the wrong length give the
// same answer, wrong passphrase, so the caller cannot tell a mistyped passphrase from a damaged
// blob.
std::expected<td_core::MasterKey, std::string> unwrap_master_key(const Kek& kek, const td_core::EncryptedBlob& blob) {
    auto plain = payload_seal::open_payload(kek.view(), blob.nonce, blob.ciphertext, {});
    if (!plain || plain->size() != td_core::MasterKey::kLength) {
        if (plain) tc::secure_zero(*plain);
        return std::unexpected("wrong passphrase");
    }
    // The length test above has to come first, because the result of from_bytes is dereferenced
    // without a check.
    auto key = td_core::MasterKey::from_bytes(*plain);
    tc::secure_zero(*plain);
    return *key;
}

// Only KeyNotFound means no. Other load errors are passed on, so a slot that exists but cannot be
// read is not mistaken for a first start.
KeyMaterialService::Result<bool> KeyMaterialService::keyslot_exists() {
    auto file = co_await slots_->load();
    if (file) co_return true;
    if (file.error().kind() == Kind::KeyNotFound) co_return false;
    co_return std::unexpected(file.error());
}

namespace {

// The slot a store holds, when it is the scope's.
boost::asio::awaitable<std::expected<td_core::KeySlot, EncryptionError>> load_slot(td_core::KeySlotStore& store,
                                                                                   const td_core::KeyScope& scope) {
    auto file = co_await store.load();
    if (!file) co_return std::unexpected(file.error());
    // A slot belonging to another profile is reported as corrupt key material and not as missing,
    // so a caller does not take the place for empty.
    if (file->scope.profile_id != scope.profile_id) co_return std::unexpected(EncryptionError(Kind::KeyMaterialCorrupt));
    co_return td_core::KeySlot{std::move(file->version), std::move(file->scope), std::move(file->kdf),
                               std::move(file->salt), td_core::WrappedMasterKey{std::move(file->wrapped_master_key)}};
}

boost::asio::awaitable<std::expected<void, EncryptionError>> store_slot(td_core::KeySlotStore& store,
                                                                        const td_core::KeySlot& slot) {
    // The file format needs the wrapped key, so a slot without one is refused before the store is
    // touched and the previous slot stays in place.
    if (!slot.wrapped_master_key) co_return std::unexpected(EncryptionError(Kind::CorruptedKeySlot));
    td_core::KeySlotFile file{slot.version, slot.scope, slot.kdf, slot.salt, slot.wrapped_master_key->blob,
                              std::nullopt, std::nullopt};
    co_return co_await store.store(file);
}

}  // namespace

KeyMaterialService::Result<td_core::KeySlot> KeyMaterialService::load_keyslot(const td_core::KeyScope& scope) {
    co_return co_await load_slot(*slots_, scope);
}

KeyMaterialService::Result<void> KeyMaterialService::store_keyslot(const td_core::KeySlot& slot) {
    co_return co_await store_slot(*slots_, slot);
}

// Loads the slot first to confirm that it belongs to the scope. As a result, deleting a slot that
// is missing or unreadable returns the load error and removes nothing.
KeyMaterialService::Result<void> KeyMaterialService::delete_keyslot(const td_core::KeyScope& scope) {
    auto file = co_await slots_->load();
    if (!file) co_return std::unexpected(file.error());
    if (file->scope.profile_id != scope.profile_id) co_return std::unexpected(EncryptionError(Kind::KeyMaterialCorrupt));
    co_return co_await slots_->remove();
}

KeyMaterialService::Result<td_core::KeySlot> KeyMaterialService::load_next_keyslot(const td_core::KeyScope& scope) {
    co_return co_await load_slot(*next_slots_, scope);
}

KeyMaterialService::Result<void> KeyMaterialService::store_next_keyslot(const td_core::KeySlot& slot) {
    co_return co_await store_slot(*next_slots_, slot);
}

// Can be repeated without harm: a staged slot that is already gone counts as success, unlike in
// delete_keyslot. There is no scope check here.
KeyMaterialService::Result<void> KeyMaterialService::delete_next_keyslot() {
    auto gone = co_await next_slots_->remove();
    if (!gone && gone.error().kind() != Kind::KeyNotFound) co_return std::unexpected(gone.error());
    co_return std::expected<void, EncryptionError>{};
}

// The KEK is copied into an optional that write_secret takes over, so the caller's object is not
// needed once the write is under way.
KeyMaterialService::Result<void> KeyMaterialService::store_kek(const td_core::KeyScope& scope, const Kek& kek) {
    auto entry = kek_entry_name(scope);
    std::optional<Kek> stored = kek;
    co_return co_await write_secret(std::move(entry), std::move(stored));
}
KeyMaterialService::Result<Kek> KeyMaterialService::load_kek(const td_core::KeyScope& scope) {
    auto entry = kek_entry_name(scope);
    co_return co_await load_secret(std::move(entry));
}
KeyMaterialService::Result<void> KeyMaterialService::delete_kek(const td_core::KeyScope& scope) {
    auto entry = kek_entry_name(scope);
    // An empty optional tells write_secret to remove the entry.
    co_return co_await write_secret(std::move(entry), std::nullopt);
}
// Writes under the staged name, so the KEK that load_kek returns stays as it is.
KeyMaterialService::Result<void> KeyMaterialService::store_next_kek(const td_core::KeyScope& scope, const Kek& kek) {
    auto entry = next_kek_entry_name(scope);
    std::optional<Kek> stored = kek;
    co_return co_await write_secret(std::move(entry), std::move(stored));
}
KeyMaterialService::Result<Kek> KeyMaterialService::load_next_kek(const td_core::KeyScope& scope) {
    auto entry = next_kek_entry_name(scope);
    co_return co_await load_secret(std::move(entry));
}
KeyMaterialService::Result<void> KeyMaterialService::delete_next_kek(const td_core::KeyScope& scope) {
    auto entry = next_kek_entry_name(scope);
    co_return co_await write_secret(std::move(entry), std::nullopt);
}

// Serves both storing and deleting: a KEK present is set under the name, an absent one removes the
// name.
KeyMaterialService::Result<void> KeyMaterialService::write_secret(std::string name, std::optional<Kek> kek) {
    // The job holds its own shared pointer to the secret store along with the name and key, so it
    // uses nothing that belongs to this service object.
    auto job = [secrets = secrets_, name = std::move(name), kek = std::move(kek)] {
        return kek ? secrets->set(name, kek->view()) : secrets->remove(name);
    };
    auto op = secret_store_call(std::move(job));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(from_storage(r.error()));
    co_return std::expected<void, EncryptionError>{};
}

// Tells three failures apart: the store reports an error, the store works but has no such entry,
// which gives KeyNotFound, or the entry does not have the length of a KEK.
KeyMaterialService::Result<Kek> KeyMaterialService::load_secret(std::string name) {
    auto job = [secrets = secrets_, name = std::move(name)] { return secrets->get(name); };
    auto op = secret_store_call(std::move(job));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(from_storage(r.error()));
    if (!*r) co_return std::unexpected(EncryptionError(Kind::KeyNotFound));
    auto& bytes = **r;
    if (bytes.size() != 32) {
        // The message is built before the bytes are wiped. An entry of 16 bytes reads as expected
        // 32, got 16; the content itself does not appear in the text.
        const auto inner = EncryptionError::invalid_parameter(fmt::format("invalid KEK length: expected 32, got {}", bytes.size()));
        tc::secure_zero(bytes);
        co_return std::unexpected(EncryptionError::keyring_error("invalid KEK material: " + inner.to_string()));
    }
    Kek kek(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    // The bytes read from the store are wiped on this path too, once the Kek has been built.
    tc::secure_zero(bytes);
    co_return kek;
}

namespace {
// 65536 KiB of memory (64 MiB), 3 passes and 4 lanes. The verifier does not record these values,
// so changing them under the same version byte would make existing verifiers stop matching.
constexpr tc::Argon2Params kVerifierParams{65536, 3, 4};
// 1 version byte, 16 bytes of salt and 32 bytes of hash: 1 + 16 + 32 = 49.
constexpr std::size_t kVerifierLength = 49;
}  // namespace

// Draws a new salt on each call, so hashing one passphrase twice gives two different verifiers.
// They can only be checked through verify_passphrase, not by comparing them with each other.
std::expected<std::vector<std::uint8_t>, std::string> Argon2PassphraseHasher::hash_passphrase(
    const std::string& passphrase) const {
    const auto salt = tc::random_array<16>();
    auto out = tc::argon2id(tc::as_bytes(passphrase), salt, kVerifierParams, 32);
    if (!out) return std::unexpected("Argon2id hashing failed: " + out.error().message);
    std::vector<std::uint8_t> verifier;
    verifier.reserve(kVerifierLength);
    verifier.push_back(1);
    verifier.insert(verifier.end(), salt.begin(), salt.end());
    verifier.insert(verifier.end(), out->begin(), out->end());
    return verifier;
}

// A wrong passphrase is a normal result of false; an error means that the verifier could not be
// used or hashing failed. The length is checked first, so the fixed offsets that follow stay in
// range.
std::expected<bool, std::string> Argon2PassphraseHasher::verify_passphrase(const std::string& passphrase,
                                                                           std::span<const std::uint8_t> verifier) const {
    if (verifier.size() != kVerifierLength) {
        return std::unexpected(
            fmt::format("Invalid encoded hash length: expected {}, got {}", kVerifierLength, verifier.size()));
    }
    if (verifier[0] != 1) return std::unexpected(fmt::format("Unsupported hash version: {} (supported: {})", verifier[0], 1));
    // The salt is at offsets 1 to 16 and the expected hash at 17 to 48, as hash_passphrase lays
    // them out.
    auto out = tc::argon2id(tc::as_bytes(passphrase), verifier.subspan(1, 16), kVerifierParams, 32);
    if (!out) return std::unexpected("Argon2id hashing failed: " + out.error().message);
    // Compares in constant time, so the duration does not reveal how many leading bytes agree.
    const bool same = tc::constant_time_equal(*out, verifier.subspan(17, 32));
    tc::secure_zero(*out);
    return same;
}

}  // namespace td_infra::security::key_material
