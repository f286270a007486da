// Test support: creates a space in the profile that the environment selects, through the same
// use case and adapters the daemon uses, and prints the space id. End-to-end tests use it to get
// a set-up profile.
//
//   td-test-init-space --passphrase P --device-name N [--cheap-kdf]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "td_application/usecases/setup/initialize_space.hpp"
#include "td_bootstrap/app_dirs.hpp"
#include "td_bootstrap/assembly.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/peers.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/network/local_identity_placeholder.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/key_material.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "tdlib/async/clock.hpp"
#include "td_infra/system/device_id.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "tdlib/fs/fs.hpp"

namespace {

using namespace td_application::usecases::setup::initialize_space;

int usage() {
    std::fprintf(stderr, "usage: td-test-init-space --passphrase P --device-name N [--cheap-kdf]\n");
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "td-test-init-space: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> passphrase, device_name;
    bool cheap_kdf = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--cheap-kdf") {
            cheap_kdf = true;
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
        td_platform::secure_storage::detect_secure_storage_capability(), paths.app_data_root);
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

    using td_infra::network::local_identity_placeholder::FileLocalIdentity;
    InitializeSpaceUseCase use_case(
        space_access, std::make_shared<FileLocalIdentity>(paths.vault_dir / FileLocalIdentity::kFileName),
        std::make_shared<td_infra::system::device_id::FixedDeviceId>(td_core::DeviceId(*device_id)),
        std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(*pool),
        std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(paths.vault_dir / ".setup_status"),
        std::make_shared<td_infra::settings::repository::FileSettingsRepository>(paths.settings_path),
        std::make_shared<tdlib::async::SystemClock>());

    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, use_case.execute({*passphrase, *passphrase, device_name}),
                                        boost::asio::use_future);
    io.run();
    auto result = future.get();
    if (!result) return fail(result.error().to_string());
    std::printf("%s\n", result->space_id.str().c_str());
    return 0;
}
