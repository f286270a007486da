/*
 * Manages short-lived 32-byte keys that live in secure storage under an entry named after a run
 * id. Preparing a run creates the key and returns its id; encrypting and decrypting look the key
 * up again by that id on every call, and discarding removes one entry or every entry under the
 * prefix. The adapter holds no key between calls, so the store entry is the only state and a run
 * must be prepared before its id is of use. Store access goes through secret_store_call, whose
 * jobs own what they use.
 */
#include "td_infra/security/key_migration_adapter.hpp"

#include <fmt/format.h>

#include <chrono>

#include "td_core/security/key_records_json.hpp"
#include "td_core/security/master_key.hpp"
#include "security/secret_calls.hpp"
#include "td_infra/security/payload_seal.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/encoding.hpp"

namespace td_infra::security::key_migration_adapter {

namespace tc = tdlib::crypto;
namespace ps = payload_seal;
using td_core::KeyMigrationError;
using Kind = KeyMigrationError::Kind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writing, loading and bulk removal all depend on this prefix. Entries stored under an earlier
// value would be missed by both load_key and discard_all_migration_keys.
constexpr std::string_view kEntryPrefix = "migration_key:v1:";

std::string entry_name(std::string_view run_id) { return std::string(kEntryPrefix) + std::string(run_id); }

KeyMigrationError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

// Keeps a failing store (Internal) apart from an entry that is absent (NotFound, carrying the run
// id), so callers can tell an unknown or discarded run from a store problem.
boost::asio::awaitable<std::expected<td_core::MasterKey, KeyMigrationError>> load_key(
    std::shared_ptr<td_core::SecureStoragePort> secrets, std::string_view run_id) {
    auto job = [secrets = std::move(secrets), name = entry_name(run_id)] { return secrets->get(name); };
    auto op = secret_store_call(std::move(job));
    auto stored = co_await std::move(op);
    if (!stored) co_return std::unexpected(internal("secure_storage.get: " + stored.error().to_string()));
    if (!*stored) co_return std::unexpected(KeyMigrationError{Kind::NotFound, std::string(run_id)});
    auto key = td_core::MasterKey::from_bytes(**stored);
    // Wiped before the key is checked, so the raw bytes are cleared on the rejected path as well
    // as the accepted one.
    tc::secure_zero(**stored);
    if (!key) co_return std::unexpected(internal("invalid migration key bytes: " + key.error().to_string()));
    co_return std::move(*key);
}

}  // namespace

KeyMigrationAdapter::KeyMigrationAdapter(std::shared_ptr<td_core::SecureStoragePort> secrets, MillisClock now_ms)
    : secrets_(std::move(secrets)), now_ms_(std::move(now_ms)) {
    // An empty clock is allowed and falls back to the system clock in milliseconds since the
    // epoch.
    if (!now_ms_) {
        now_ms_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
}

KeyMigrationAdapter::Result<std::string> KeyMigrationAdapter::prepare_migration_key() {
    const auto suffix = tc::random_array<4>();
    // With the clock at 5000 and the random bytes 01 23 45 67 the id is "mig-5000-01234567",
    // stored as "migration_key:v1:mig-5000-01234567". The random part separates runs prepared in
    // the same millisecond.
    const std::string run_id = fmt::format("mig-{}-{}", now_ms_(), tdlib::text::hex_encode(suffix));
    auto lookup = [secrets = secrets_, name = entry_name(run_id)] { return secrets->get(name); };
    auto looked_up = secret_store_call(std::move(lookup));
    auto existing = co_await std::move(looked_up);
    if (!existing) co_return std::unexpected(internal("secure_storage.get: " + existing.error().to_string()));
    // An id already in use is refused rather than overwritten, since replacing its key would make
    // data sealed under it unreadable. The key just read is not needed and is wiped.
    if (*existing) {
        tc::secure_zero(**existing);
        co_return std::unexpected(KeyMigrationError{Kind::AlreadyExists, run_id});
    }
    // The key is generated inside the job and wiped there whether or not the write succeeded, so
    // its raw bytes never pass through the coroutine.
    auto store = [secrets = secrets_, name = entry_name(run_id)] {
        auto key = tc::random_array<32>();
        auto r = secrets->set(name, key);
        tc::secure_zero(key);
        return r;
    };
    auto stored = secret_store_call(std::move(store));
    auto set = co_await std::move(stored);
    if (!set) co_return std::unexpected(internal("secure_storage.set: " + set.error().to_string()));
    co_return run_id;
}

// The output is the blob's JSON, so nonce, version and algorithm name travel with the ciphertext.
// The aad must be supplied again, unchanged, to decrypt. Both plaintext and aad are views read
// after a suspension, so the caller keeps them alive until the result arrives.
KeyMigrationAdapter::Result<Bytes> KeyMigrationAdapter::encrypt_with_migration_key(std::string_view run_id,
                                                                                   std::span<const std::uint8_t> plaintext,
                                                                                   std::span<const std::uint8_t> aad) {
    auto loading = load_key(secrets_, run_id);
    auto key = co_await std::move(loading);
    if (!key) co_return std::unexpected(key.error());
    auto sealed = ps::seal_payload(key->bytes(), plaintext, aad);
    if (!sealed) co_return std::unexpected(internal(ps::to_string(sealed.error())));
    co_return td_core::encrypted_blob_to_json(*sealed);
}

KeyMigrationAdapter::Result<Bytes> KeyMigrationAdapter::decrypt_with_migration_key(std::string_view run_id,
                                                                                   std::span<const std::uint8_t> sealed,
                                                                                   std::span<const std::uint8_t> aad) {
    auto loading = load_key(secrets_, run_id);
    auto key = co_await std::move(loading);
    if (!key) co_return std::unexpected(key.error());
    auto record = td_core::encrypted_blob_from_json(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
    // Unparsable JSON and any other algorithm or version end as InvalidCiphertext before the key
    // is used on the data.
    if (!record || record->aead != "XChaCha20Poly1305" || record->version != "V1") {
        co_return std::unexpected(KeyMigrationError{Kind::InvalidCiphertext, {}});
    }
    auto plain = ps::open_payload(key->bytes(), record->nonce, record->ciphertext, aad);
    if (!plain) {
        // A wrong key, altered ciphertext, different aad and a nonce of the wrong length all
        // arrive here as DecryptFailed, and the caller can't tell them apart.
        if (plain.error() == ps::AeadError::DecryptFailed) co_return std::unexpected(KeyMigrationError{Kind::InvalidCiphertext, {}});
        co_return std::unexpected(internal(ps::to_string(plain.error())));
    }
    co_return std::move(*plain);
}

KeyMigrationAdapter::Result<void> KeyMigrationAdapter::discard_migration_key(std::string_view run_id) {
    auto job = [secrets = secrets_, name = entry_name(run_id)] { return secrets->remove(name); };
    auto op = secret_store_call(std::move(job));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(internal("secure_storage.delete: " + r.error().to_string()));
    co_return std::expected<void, KeyMigrationError>{};
}

KeyMigrationAdapter::Result<std::size_t> KeyMigrationAdapter::discard_all_migration_keys() {
    // Listing and removal share one job, which stops at the first failure. If the second of three
    // removals fails, the first entry is gone, the other two stay and the caller gets the error,
    // not a count; a further call lists what is left.
    auto job = [secrets = secrets_]() -> std::expected<std::size_t, td_core::SecureStorageError> {
        auto names = secrets->list_keys(kEntryPrefix);
        if (!names) return std::unexpected(std::move(names.error()));
        for (const auto& name : *names) {
            if (auto gone = secrets->remove(name); !gone) return std::unexpected(std::move(gone.error()));
        }
        return names->size();
    };
    auto op = secret_store_call(std::move(job));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(internal("secure_storage.delete: " + r.error().to_string()));
    co_return *r;
}

}  // namespace td_infra::security::key_migration_adapter
