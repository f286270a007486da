/*
 * Reconciles orphaned transfers first and only then starts the timeout sweep, so the two do not
 * overlap within one start(). After that start() just waits for its token; when the token is
 * cancelled it sets the flag, which is how the detached sweep learns that it has to end.
 */
#include "td_desktop/daemon/workers/file_sync_orchestrator.hpp"

#include "tdlib/log/log.hpp"

namespace td_desktop::daemon::workers {
namespace {
constexpr const char* kTarget = "td_desktop::daemon::workers::file_sync_orchestrator";
}

boost::asio::awaitable<std::expected<void, WorkerError>> FileSyncOrchestratorWorker::start(tdlib::async::CancellationToken token) {
    TD_INFO(kTarget, "file sync orchestrator starting");
    auto reconcile = lifecycle_.reconcile_orphaned_transfers();
    co_await std::move(reconcile);

    ShutdownFlag flag;
    // Released without waiting: the sweep ends by itself once it sees the flag.
    (void)lifecycle_.spawn_timeout_sweep(ex_, flag.receiver());

    co_await token.cancelled();
    flag.set();
    TD_INFO(kTarget, "file sync orchestrator cancelled");
    co_return std::expected<void, WorkerError>{};
}

// Only logs: the sweep gets its signal from start(), not from here.
boost::asio::awaitable<std::expected<void, WorkerError>> FileSyncOrchestratorWorker::stop() {
    TD_INFO(kTarget, "file sync orchestrator stopped");
    co_return std::expected<void, WorkerError>{};
}

}  // namespace td_desktop::daemon::workers
