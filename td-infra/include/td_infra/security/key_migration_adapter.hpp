/*
 * Seals and opens payloads under a key belonging to one run, named by `run_id`. The key is
 * prepared first, used for the run's payloads and then discarded; as it is held only in the secret
 * store, whatever is still needed must be opened before that.
 */
#pragma once
// Per-run migration keys kept only in the secret store, sealing payloads while the device
// switches spaces.

#include <functional>
#include <memory>

#include "td_core/security/key_migration_port.hpp"
#include "td_core/security/secure_storage_port.hpp"

namespace td_infra::security::key_migration_adapter {

class KeyMigrationAdapter final : public td_core::KeyMigrationPort {
public:
    using MillisClock = std::function<std::int64_t()>;
    // Without a clock, `now_ms` is an empty std::function, which throws std::bad_function_call
    // when called.
    explicit KeyMigrationAdapter(std::shared_ptr<td_core::SecureStoragePort> secrets, MillisClock now_ms = {});

    Result<std::string> prepare_migration_key() override;
    Result<std::vector<std::uint8_t>> encrypt_with_migration_key(std::string_view run_id,
                                                                 std::span<const std::uint8_t> plaintext,
                                                                 std::span<const std::uint8_t> aad) override;
    Result<std::vector<std::uint8_t>> decrypt_with_migration_key(std::string_view run_id,
                                                                 std::span<const std::uint8_t> sealed,
                                                                 std::span<const std::uint8_t> aad) override;
    Result<void> discard_migration_key(std::string_view run_id) override;
    // Names no run, so payloads of a run still in progress cannot be opened afterwards.
    Result<std::size_t> discard_all_migration_keys() override;

private:
    std::shared_ptr<td_core::SecureStoragePort> secrets_;
    MillisClock now_ms_;
};

}  // namespace td_infra::security::key_migration_adapter
