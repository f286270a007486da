#include "td_desktop/daemon/workers/file_sync_orchestrator.hpp"

#include "tdlib/log/log.hpp"

namespace td_desktop::daemon::workers {
namespace {
constexpr const char* kTarget = "td_desktop::daemon::workers::file_sync_orchestrator";
}

boost::asio::awaitable<std::expected<void, WorkerError>> FileSyncOrchestratorWorker::start(tdlib::async::CancellationToken token) {
    TD_INFO(kTarget, "file sync orchestrator starting");
    auto reconcile = file_transfer_lifecycle::reconcile_orphaned_transfers(deps_);
    co_await std::move(reconcile);

    file_transfer_lifecycle::ShutdownFlag flag;
    // Released without waiting: the sweep ends by itself once it sees the flag.
    (void)file_transfer_lifecycle::spawn_timeout_sweep(ex_, deps_, flag.receiver(), timing_);

    co_await token.cancelled();
    flag.set();
    TD_INFO(kTarget, "file sync orchestrator cancelled");
    co_return std::expected<void, WorkerError>{};
}

boost::asio::awaitable<std::expected<void, WorkerError>> FileSyncOrchestratorWorker::stop() {
    TD_INFO(kTarget, "file sync orchestrator stopped");
    co_return std::expected<void, WorkerError>{};
}

}  // namespace td_desktop::daemon::workers
