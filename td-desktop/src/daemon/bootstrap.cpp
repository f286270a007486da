#include "td_desktop/daemon/bootstrap.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "daemon/parent_watch.hpp"
#include "daemon/peers/presence_monitor.hpp"
#include "daemon/run_loop.hpp"
#include "td_desktop/daemon/workers/file_sync_orchestrator.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon {
namespace {

using tdlib::error::Error;

// One daemon per profile: an exclusive lock on a file in the data root, held for the life of the
// process (released by the kernel when it ends). The file is never deleted, so two starts can
// never lock different files of the same name.
class ProfileLock {
public:
    static std::expected<ProfileLock, Error> acquire(const AppPaths& paths) {
        const auto& root = paths.app_data_root;
        if (auto r = tdlib::fs::create_private_dir(root); !r) {
            return std::unexpected(Error::msg(r.error().code.message())
                                       .context(fmt::format("failed to create data directory {}", root.string())));
        }
        const auto path = root / ".daemon-lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return std::unexpected(Error::msg(std::strerror(errno)).context(fmt::format("failed to open daemon lock file {}", path.string())));
        }
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                return std::unexpected(Error::msg(fmt::format("another tandrel-daemon (pid {}) is already running on the profile in {}",
                                                              running_pid(paths), root.string())));
            }
            return std::unexpected(Error::msg(std::strerror(err)).context(fmt::format("failed to lock daemon lock file {}", path.string())));
        }
        return ProfileLock(fd);
    }
    ProfileLock(ProfileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ProfileLock& operator=(ProfileLock&&) = delete;
    ~ProfileLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit ProfileLock(int fd) : fd_(fd) {}
    static std::string running_pid(const AppPaths& paths) {
        const auto pid_path = AppPaths::daemon_pid_path(paths.app_data_root);
        auto text = tdlib::fs::read_file(pid_path, 32);
        std::string digits;
        for (std::size_t i = 0; text && i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i)
            digits += (*text)[i];
        return digits.empty() ? "unknown" : digits;
    }
    int fd_;
};

}  // namespace

std::expected<void, Error> run_daemon(DaemonRunMode mode, const DaemonHooks& hooks) {
    auto paths = hooks.resolve_paths();
    if (!paths) return std::unexpected(paths.error());
    auto lock = ProfileLock::acquire(*paths);
    if (!lock) return std::unexpected(lock.error());

    std::optional<tdlib::async::CancellationToken> external;
    std::unique_ptr<ParentWatch> parent_watch;
    if (mode == DaemonRunMode::GuiManaged) {
        external.emplace();
        auto watch = ParentWatch::start(STDIN_FILENO, *external);
        if (!watch) return std::unexpected(watch.error());
        parent_watch = std::move(*watch);
    }

    std::optional<tdlib::async::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        return std::unexpected(Error::msg(e.what()));
    }

    std::expected<DaemonDependencies, Error> deps = runtime->block_on(hooks.init_dependencies());
    if (!deps) return std::unexpected(deps.error());

    const auto clipboard_mode = hooks.clipboard_integration_mode ? hooks.clipboard_integration_mode()
                                                                 : td_core::ClipboardIntegrationMode::Full;
    (void)clipboard_mode;  // handed to the restore facade once the local API exists

    auto registry = std::make_shared<TaskRegistry>(runtime->executor());
    auto ready = std::make_shared<td_core::ReadySignal>();
    auto gate = std::make_shared<td_core::CaptureGate>(mode != DaemonRunMode::GuiManaged);
    auto deferred = deps->build_deferred_workers ? deps->build_deferred_workers(gate) : deps->deferred_workers;
    if (deps->start_background_tasks) {
        // Nothing waits for it; its failures are its own to log.
        (void)tdlib::async::spawn(runtime->executor(), deps->start_background_tasks(registry));
    }
    auto health = std::make_shared<WorkerStatusTable>();
    auto stop = std::make_shared<DaemonStop>();
    std::vector<std::shared_ptr<DaemonWorker>> immediate;
    if (deps->file_transfer_lifecycle) {
        immediate.push_back(
            std::make_shared<workers::FileSyncOrchestratorWorker>(runtime->executor(), *deps->file_transfer_lifecycle));
    }
    immediate.insert(immediate.end(), deps->immediate_workers.begin(), deps->immediate_workers.end());

    RunLoopInputs in{
        .app =
            DaemonApp{
                .workers = immediate,
                .paths = deps->paths,
                .deferred_workers = deferred,
                .local_device_id = deps->local_device_id,
                .host_event_emitter = deps->host_event_emitter,
                .worker_health = health,
                .shutdown = tdlib::async::CancellationToken(),
                .ready_signal = ready,
                .external_shutdown = external,
                .capture_gate = gate,
                .executor = runtime->executor(),
                .api_server = deps->api_server,
                .app = deps->app,
                .event_hub = deps->event_hub,
                // Only where there is a member roster to watch (not in daemons assembled without one).
                .presence_monitor = deps->app && deps->app->roster()
                                        ? peers::presence_monitor::build(
                                              deps->app,
                                              deps->event_hub ? td_webserver::api::hub_event_sender(*deps->event_hub)
                                                              : nullptr,
                                              deps->clock)
                                        : nullptr,
                .stop = stop,
            },
        .upgrade = deps->upgrade,
        .recovery =
            StartupRecoveryInputs{
                .settings = deps->settings,
                .encryption = deps->encryption,
                .space_setup = deps->space_setup,
                .ready_signal = ready,
                .capture_gate = gate,
                .mode = mode,
            },
        .space_setup_tasks = deps->space_setup_tasks,
        .space_setup = deps->space_setup,
        .router_slot = deps->router_slot,
    };
    auto result = runtime->block_on(run_loop(std::move(in)));

    // Tasks the run loop leaves behind (the background tasks, a server left running, timers and
    // watchdogs) still run on the runtime's threads: they stop before anything they use goes,
    // and so does the parent watch, which would wake the runtime's tasks. Then the registry, the
    // dependencies, and the runtime last (its unfinished tasks hold executors and timers of it);
    // the storage closes once nothing can reach it any more. Only then is the stop logged: no
    // thread of the daemon runs on after it.
    parent_watch.reset();
    auto close_storage = std::move(deps->close_storage);
    runtime->shutdown();
    registry.reset();
    deferred.clear();
    deps = std::unexpected(Error::msg("released"));
    runtime.reset();
    if (close_storage) close_storage();
    stop->complete();
    return result;
}

}  // namespace td_desktop::daemon
