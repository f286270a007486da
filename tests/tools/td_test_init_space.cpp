// Test support: creates a space in the profile that the environment selects, through the same
// use case and adapters the daemon uses, and prints the space id. End-to-end tests use it to get
// a set-up profile.
//
//   td-test-init-space --passphrase P --device-name N [--cheap-kdf] [--legacy-identity]
//
// --legacy-identity makes the profile the first builds made, before the node identity existed:
// a stand-in fingerprint in "local_identity_fingerprint.txt" in the vault, recorded as the owner's
// member row, and no identity in the secret store.


#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "td_application/usecases/setup/initialize_space.hpp"
#include "td_bootstrap/app_dirs.hpp"
#include "td_bootstrap/assembly.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/network/identity_store.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/key_material.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"
#include "td_infra/system/device_id.hpp"
#include "td_platform/capability.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "tdlib/fs/fs.hpp"

namespace {

using namespace td_application::usecases::setup::initialize_space;

int usage() {
    std::fprintf(stderr, "usage: td-test-init-space --passphrase P --device-name N [--cheap-kdf] [--legacy-identity]\n");
    return 2;
}

// The stand-in identity of the first builds: a fingerprint of random key bytes kept in a file.
class LegacyIdentity final : public td_core::ports::LocalIdentityPort {
public:
    explicit LegacyIdentity(std::filesystem::path path) : path_(std::move(path)) {}
    Result<td_core::IdentityFingerprint> create() override { co_return make(); }
    Result<td_core::IdentityFingerprint> ensure() override { co_return make(); }
    Result<std::optional<td_core::IdentityFingerprint>> get_current_fingerprint() override { co_return std::nullopt; }

private:
    std::expected<td_core::IdentityFingerprint, td_core::LocalIdentityError> make() {
        auto fp = td_infra::security::identity_fingerprint::IdentityFingerprintAdapter().derive_fingerprint(
            tdlib::crypto::random_array<32>());
        if (!fp) return std::unexpected(td_core::LocalIdentityError{td_core::LocalIdentityError::Kind::Store, fp.error()});
        if (auto w = tdlib::fs::write_file_durably(path_, fp->ungrouped() + "\n"); !w)
            return std::unexpected(td_core::LocalIdentityError{td_core::LocalIdentityError::Kind::Store, w.error().to_string()});
        return *fp;
    }
    std::filesystem::path path_;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "td-test-init-space: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> passphrase, device_name;
    bool cheap_kdf = false;
    bool legacy_identity = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--cheap-kdf") {
            cheap_kdf = true;
        } else if (arg == "--legacy-identity") {
            legacy_identity = true;
        } else if ((arg == "--passphrase" || arg == "--device-name") && i + 1 < argc) {
            (arg == "--passphrase" ? passphrase : device_name) = argv[++i];
        } else {
            return usage();
        }
    }
    if (!passphrase) return usage();

    auto dirs = td_bootstrap::resolve_app_dirs();
    if (!dirs) return fail(dirs.error().to_string());
    auto paths = td_bootstrap::resolve_database_path(*dirs);
    for (const auto& dir : {paths.app_data_root, paths.vault_dir}) {
        if (auto r = tdlib::fs::create_private_dir(dir); !r) return fail(r.error().to_string());
    }
    auto device_id = td_bootstrap::assembly::load_or_create_device_id(paths.vault_dir);
    if (!device_id) return fail(device_id.error().to_string());

    auto secrets = td_platform::secure_storage::create_secure_storage(
        td_platform::capability::detect_secure_storage_capability(), paths.app_data_root);
    if (!secrets) return fail(secrets.error());
    auto key_material = std::make_shared<td_infra::security::key_material::KeyMaterialService>(
        *secrets, std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
                      td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(paths.vault_dir)));
    // Minimal Argon2id cost for tests that do not measure the key derivation.
    auto kdf = cheap_kdf ? td_core::KdfParams{"Argon2id", {8, 1, 1}}
                         : td_infra::security::key_material::kDefaultKdfParams;
    auto space_access = std::make_shared<td_infra::security::space_access_adapter::SpaceAccessAdapter>(
        key_material, std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(),
        td_infra::security::session::EncryptionSession(), kdf);

    auto pool = td_infra::db::init_db_pool(paths.db_path.string());
    if (!pool) return fail(pool.error());

    std::shared_ptr<td_core::ports::LocalIdentityPort> identity;
    if (legacy_identity) {
        identity = std::make_shared<LegacyIdentity>(paths.vault_dir / "local_identity_fingerprint.txt");
    } else {
        identity = std::make_shared<td_infra::network::identity_store::IdentityStore>(
            *secrets, std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>());
    }
    InitializeSpaceUseCase use_case(
        space_access, identity,
        std::make_shared<td_infra::system::device_id::FixedDeviceId>(td_core::DeviceId(*device_id)),
        std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(*pool),
        std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(paths.vault_dir / ".setup_status"),
        std::make_shared<td_infra::settings::repository::FileSettingsRepository>(paths.settings_path),
        std::make_shared<tdlib::async::SystemClock>());

    // The secret store and the database run on the blocking pool: a runtime waits for them.
    tdlib::async::Runtime runtime({.worker_threads = 1});
    auto result = runtime.block_on(use_case.execute({*passphrase, *passphrase, device_name}));
    if (!result) return fail(result.error().to_string());
    std::printf("%s\n", result->space_id.str().c_str());
    return 0;
}
