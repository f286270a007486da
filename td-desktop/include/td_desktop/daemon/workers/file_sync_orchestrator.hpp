#pragma once
// Looks after file transfers across restarts: fails what an earlier run left in flight, then runs
// the timeout sweep until the daemon stops. The routines are the composition root's file-transfer
// lifecycle, handed in by the bootstrap.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "td_desktop/daemon/shutdown_flag.hpp"
#include "td_desktop/daemon/worker.hpp"
#include "tdlib/async/task.hpp"

namespace td_desktop::daemon::workers {

struct FileTransferLifecycle {
    // Fails every transfer an earlier run left in flight; failures are its own to log.
    std::function<boost::asio::awaitable<void>()> reconcile_orphaned_transfers;
    // Starts the timeout sweep, which ends once the flag is set or dropped.
    std::function<tdlib::async::JoinHandle<void>(const tdlib::async::Executor&, std::shared_ptr<const ShutdownFlag::State>)>
        spawn_timeout_sweep;
};

class FileSyncOrchestratorWorker final : public DaemonWorker {
public:
    FileSyncOrchestratorWorker(tdlib::async::Executor ex, FileTransferLifecycle lifecycle)
        : ex_(std::move(ex)), lifecycle_(std::move(lifecycle)) {}

    std::string name() const override { return "file-sync-orchestrator"; }
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) override;
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override;

private:
    tdlib::async::Executor ex_;
    FileTransferLifecycle lifecycle_;
};

}  // namespace td_desktop::daemon::workers
