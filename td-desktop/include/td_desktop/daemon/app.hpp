#pragma once
// The daemon application: token and pid files, the local API server task, the workers, the wait
// for a reason to stop, and the ordered shutdown.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_core/daemon_signals.hpp"
#include "td_core/host_event.hpp"
#include "td_desktop/daemon/app_paths.hpp"
#include "td_desktop/daemon/ports.hpp"
#include "td_desktop/daemon/worker.hpp"
#include "td_webserver/api/state.hpp"
#include "tdlib/async/cancel.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/error/error.hpp"

namespace td_desktop::daemon {

// The local API server's task body: serves with the given state until the token is cancelled; a
// failure to bind ends it with an error text.
using ApiServerTask = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    td_webserver::api::DaemonApiState, tdlib::async::CancellationToken)>;

// The local HTTP API on the profile's port.
boost::asio::awaitable<std::expected<void, std::string>> local_api_server(td_webserver::api::DaemonApiState state,
                                                                          tdlib::async::CancellationToken token);
// Serves nothing and runs until `token` is cancelled (for tests that need no listener).
boost::asio::awaitable<std::expected<void, std::string>> idle_api_server(td_webserver::api::DaemonApiState state,
                                                                         tdlib::async::CancellationToken token);

// Owns the pid file: written on creation, removed on release.
class PidFileGuard {
public:
    static std::expected<PidFileGuard, PathError> create(AppPaths paths);
    PidFileGuard(PidFileGuard&& other) noexcept;
    PidFileGuard& operator=(PidFileGuard&&) = delete;
    PidFileGuard(const PidFileGuard&) = delete;
    ~PidFileGuard();

private:
    explicit PidFileGuard(AppPaths paths) : paths_(std::move(paths)) {}
    AppPaths paths_;
    bool armed_ = true;
};

// The daemon's last words: "tandrel-daemon stopped" is logged, then the pid file is removed. The
// application hands its pid file over at the end of its shutdown, and its owner says them once
// every thread of the daemon has ended, so that nothing the daemon ran logs after them.
class DaemonStop {
public:
    void hand_over(PidFileGuard pid_file);
    // Logs the stop and removes the pid file, when one was handed over; at most once.
    void complete();

private:
    std::optional<PidFileGuard> pid_file_;
};

// Resumes the encryption session from stored credentials when auto-unlock applies and setup was
// completed; true when the session was resumed.
boost::asio::awaitable<std::expected<bool, std::string>> recover_encryption_session(EncryptionRecoveryPort& encryption,
                                                                                   bool auto_unlock);

struct DaemonApp {
    std::vector<std::shared_ptr<DaemonWorker>> workers;
    AppPaths paths;
    std::vector<std::shared_ptr<DaemonWorker>> deferred_workers;
    std::optional<std::string> local_device_id;
    std::shared_ptr<td_core::HostEventEmitterSlot> host_event_emitter;
    std::shared_ptr<WorkerStatusTable> worker_health;
    tdlib::async::CancellationToken shutdown;
    std::shared_ptr<td_core::ReadySignal> ready_signal;
    std::optional<tdlib::async::CancellationToken> external_shutdown;
    std::shared_ptr<td_core::CaptureGate> capture_gate;

    // Where the tasks of the application run.
    tdlib::async::Executor executor;
    ApiServerTask api_server = local_api_server;
    // What the local API reaches of the application, and the event hub it carries to its clients
    // (absent: the API state's own hub).
    std::shared_ptr<td_application::facade::app_facade::AppFacade> app;
    std::optional<td_webserver::api::EventHub> event_hub;
    // Started at once after `workers` when present (the presence monitor).
    std::shared_ptr<DaemonWorker> presence_monitor;
    std::chrono::milliseconds worker_end_budget{5000};
    std::chrono::milliseconds api_end_budget{5000};
    // When set, the shutdown ends by handing the pid file to it, unlogged; without one the
    // application logs its stop and removes the file itself.
    std::shared_ptr<DaemonStop> stop;

    // Carries the daemon from wired dependencies to a complete stop. Fails only in the token and
    // pid-file steps, before anything was started.
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> run();
};

}  // namespace td_desktop::daemon
