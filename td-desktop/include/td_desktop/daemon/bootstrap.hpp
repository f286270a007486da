#pragma once
// Between the process entry and the running daemon: the parent watch, the runtime, the
// dependency initialisation, the shared signals and workers, and the run loop.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_core/clipboard_integration_mode.hpp"
#include "td_core/host_event.hpp"
#include "td_core/settings/settings_port.hpp"
#include "td_desktop/daemon/app.hpp"
#include "td_desktop/daemon/app_paths.hpp"
#include "td_desktop/daemon/ports.hpp"
#include "td_desktop/daemon/run_mode.hpp"
#include "td_desktop/daemon/task_registry.hpp"
#include "td_desktop/daemon/worker.hpp"
#include "td_desktop/daemon/workers/file_sync_orchestrator.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/error/error.hpp"

namespace td_application::facade::clipboard_sync {
class ClipboardSyncFacade;
}

namespace td_desktop::daemon {

// What the dependency initialisation hands to the bootstrap. Ports of subsystems that are not
// part of this daemon are left empty.
struct DaemonDependencies {
    AppPaths paths;
    std::optional<std::string> local_device_id;
    std::shared_ptr<td_core::HostEventEmitterSlot> host_event_emitter;
    // The file sync orchestrator runs when the composition root hands in its routines.
    std::optional<workers::FileTransferLifecycle> file_transfer_lifecycle;
    std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>();
    std::optional<UpgradeStores> upgrade;
    std::shared_ptr<td_core::SettingsPort> settings;
    std::shared_ptr<EncryptionRecoveryPort> encryption;
    std::shared_ptr<SpaceSetupPort> space_setup;
    std::vector<tdlib::async::AbortHandle> space_setup_tasks;
    std::shared_ptr<PeerRouterSlot> router_slot;
    // Workers started at once (after the file sync orchestrator), and workers started on the
    // ready signal, in start order.
    std::vector<std::shared_ptr<DaemonWorker>> immediate_workers;
    std::vector<std::shared_ptr<DaemonWorker>> deferred_workers;
    // When set, builds the deferred workers (in start order) over the daemon's capture gate,
    // instead of `deferred_workers`.
    std::function<std::vector<std::shared_ptr<DaemonWorker>>(std::shared_ptr<td_core::CaptureGate>)>
        build_deferred_workers;
    // The background payload tasks: spawned detached once the workers are built; they register
    // with the daemon's task registry.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<TaskRegistry>)> start_background_tasks;
    ApiServerTask api_server = local_api_server;
    // The application facades the local API reaches, and the daemon's event hub.
    std::shared_ptr<td_application::facade::app_facade::AppFacade> app;
    std::optional<td_webserver::api::EventHub> event_hub;
    // Entries to and from paired devices; the inbound sync worker subscribes to it.
    std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> clipboard_sync;
    // Keeps whatever else the initialisation built alive until the run loop has returned.
    std::shared_ptr<void> keep_alive;
    // Run at a clean stop once every task has ended: closes the storage (the database's
    // connections, so its WAL is checkpointed and removed).
    std::function<void()> close_storage;
};

// The composition root's part of the start, bound by the program's entry.
struct DaemonHooks {
    // The profile's directories; must not write anything.
    std::function<std::expected<AppPaths, tdlib::error::Error>()> resolve_paths;
    // Runs on the daemon's runtime.
    std::function<boost::asio::awaitable<std::expected<DaemonDependencies, tdlib::error::Error>>()> init_dependencies;
    std::function<td_core::ClipboardIntegrationMode()> clipboard_integration_mode;
};

// Runs the daemon in `mode` until it shuts down.
std::expected<void, tdlib::error::Error> run_daemon(DaemonRunMode mode, const DaemonHooks& hooks);

}  // namespace td_desktop::daemon
