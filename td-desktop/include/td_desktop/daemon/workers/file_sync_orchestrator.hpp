#pragma once
// Looks after file transfers across restarts: fails what an earlier run left in flight, then runs
// the timeout sweep until the daemon stops.
#include "td_desktop/daemon/file_transfer_lifecycle.hpp"
#include "td_desktop/daemon/worker.hpp"

namespace td_desktop::daemon::workers {

class FileSyncOrchestratorWorker final : public DaemonWorker {
public:
    FileSyncOrchestratorWorker(tdlib::async::Executor ex, file_transfer_lifecycle::Dependencies deps,
                               file_transfer_lifecycle::SweepTiming timing = {})
        : ex_(std::move(ex)), deps_(std::move(deps)), timing_(std::move(timing)) {}

    std::string name() const override { return "file-sync-orchestrator"; }
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) override;
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override;

private:
    tdlib::async::Executor ex_;
    file_transfer_lifecycle::Dependencies deps_;
    file_transfer_lifecycle::SweepTiming timing_;
};

}  // namespace td_desktop::daemon::workers
