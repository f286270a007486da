/*
 * Connects this program's own set-up code to the daemon core. daemon_hooks bundles the path
 * lookup, the dependency set-up and the clipboard mode lookup, and run_daemon passes that bundle
 * to the core's function of the same name. init_dependencies assembles the parts, resolves the
 * paths, reconciles orphans and then fills the structure the core works with; an error from
 * assembly or path lookup ends it before the later steps run.
 */
#include "td_bootstrap/daemon_entry.hpp"

#include "td_bootstrap/app_dirs.hpp"
#include "td_bootstrap/composition.hpp"
#include "td_bootstrap/reconcile.hpp"
#include "td_bootstrap/non_gui_runtime.hpp"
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
    using Assembled = std::expected<composition::AssembledDependencies, BootstrapInitError>;
    // Assembly goes through run_blocking so that the coroutine's own thread is not held up by it.
    // The result has two layers: the outer one fails when the job itself did not complete, the
    // inner one when assembly reported an error.
    auto built = co_await tdlib::async::run_blocking(
        []() -> Assembled { return composition::assemble_dependencies(composition::BootstrapConfig{}); });
    if (!built) co_return Out(std::unexpected(Error::msg(built.error().to_string())));
    if (!*built) co_return Out(std::unexpected(wiring_failed(built->error())));
    auto assembled = std::make_shared<composition::AssembledDependencies>(std::move(**built));

    auto paths = resolve_paths();
    if (!paths) co_return Out(std::unexpected(paths.error()));

    // Awaited before the dependencies are returned, so the caller does not get them while
    // reconciliation is still running.
    co_await reconcile::reconcile_orphans(*assembled->member_repository, *assembled->peer_address_repository,
                                          *assembled->trusted_peer_repository);

    // The peer node, sync, pairing, search and the local API are bound by later steps; until
    // then their ports stay empty and the daemon core runs without them.
    DaemonDependencies deps;
    deps.paths = *paths;
    deps.local_device_id = assembled->device_id;
    deps.host_event_emitter = assembled->host_event_emitter;
    deps.file_transfers = assembled->file_transfer_repository;
    deps.clock = assembled->clock;
    deps.upgrade = td_desktop::daemon::UpgradeStores{assembled->upgrade_cursor, assembled->setup_status,
                                                     assembled->upgrade_cursor};
    deps.settings = assembled->settings;
    // Shares ownership of the whole assembly, so parts with no field of their own here, such as
    // the member repository, live as long as the dependencies do.
    deps.keep_alive = assembled;
    co_return deps;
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
