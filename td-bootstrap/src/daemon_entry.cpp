#include "td_bootstrap/daemon_entry.hpp"

#include "td_bootstrap/app_dirs.hpp"
#include "td_bootstrap/assembly.hpp"
#include "td_bootstrap/non_gui_runtime.hpp"
#include "td_infra/app_version_state.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "tdlib/async/runtime.hpp"

namespace td_bootstrap {
namespace {

using tdlib::error::Error;
using td_desktop::daemon::DaemonDependencies;

std::expected<td_desktop::daemon::AppPaths, Error> resolve_paths() {
    auto dirs = resolve_app_dirs();
    if (!dirs) return std::unexpected(Error::from(dirs.error()));
    return resolve_database_path(*dirs);
}

Error wiring_failed(const BootstrapInitError& e) { return Error::msg("Dependency wiring failed: " + e.to_string()); }

}  // namespace

boost::asio::awaitable<std::expected<DaemonDependencies, Error>> init_dependencies() {
    using Out = std::expected<DaemonDependencies, Error>;
    auto build = []() -> Out {
        auto paths = resolve_paths();
        if (!paths) return std::unexpected(paths.error());
        auto device_id = assembly::load_or_create_device_id(paths->vault_dir);
        if (!device_id) return std::unexpected(wiring_failed(device_id.error()));
        assembly::purge_v2_blobs(paths->vault_dir);
        if (auto spool = assembly::ensure_spool_dir(paths->spool_dir); !spool) {
            return std::unexpected(wiring_failed(spool.error()));
        }
        DaemonDependencies deps;
        deps.paths = *paths;
        deps.local_device_id = *device_id;
        deps.host_event_emitter = std::make_shared<td_core::HostEventEmitterSlot>(nullptr);
        auto cursor = std::make_shared<td_infra::app_version_state::FileUpgradeCursorStore>(
            paths->app_data_root / "upgrade-cursor.json");
        deps.upgrade = td_desktop::daemon::UpgradeStores{
            cursor, std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(paths->vault_dir / ".setup_status"),
            cursor};
        deps.settings = std::make_shared<td_infra::settings::repository::FileSettingsRepository>(paths->settings_path);
        return deps;
    };
    auto built = co_await tdlib::async::run_blocking(build);
    if (!built) co_return Out(std::unexpected(Error::msg(built.error().to_string())));
    co_return std::move(*built);
}

td_desktop::daemon::DaemonHooks daemon_hooks() {
    return td_desktop::daemon::DaemonHooks{
        .resolve_paths = resolve_paths,
        .init_dependencies = init_dependencies,
        .clipboard_integration_mode = non_gui_runtime::clipboard_integration_mode_from_env,
    };
}

std::expected<void, Error> run_daemon(td_desktop::daemon::DaemonRunMode mode) {
    return td_desktop::daemon::run_daemon(mode, daemon_hooks());
}

}  // namespace td_bootstrap
