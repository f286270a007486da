/*
 * Keeps a table of worker health that threads can read and update under a shared mutex, and
 * provides a worker that does nothing until cancelled. Readers get a copy of the rows, which later
 * updates do not change.
 */
#include "td_desktop/daemon/worker.hpp"

#include <mutex>

namespace td_desktop::daemon {

WorkerStatusTable::WorkerStatusTable() : started_at_(std::chrono::steady_clock::now()) {
    using K = WorkerHealth::Kind;
    rows_ = {
        {"clipboard-watcher", {K::Deferred, {}}},      {"inbound-clipboard-sync", {K::Deferred, {}}},
        {"file-sync-orchestrator", {K::Running, {}}},  {"peer-keepalive", {K::Deferred, {}}},
        {"peer-monitor", {K::Running, {}}},            {"search-coordinator", {K::Deferred, {}}},
    };
}

std::vector<WorkerStatus> WorkerStatusTable::rows() const {
    std::shared_lock lock(mutex_);
    return rows_;
}

// Replaces the whole health value, dropping any earlier detail. A name that is not in the table is
// ignored; no row is added.
void WorkerStatusTable::mark_running(const std::string& name) {
    std::unique_lock lock(mutex_);
    for (auto& row : rows_) {
        if (row.name == name) {
            row.health = WorkerHealth{};
            return;
        }
    }
}

boost::asio::awaitable<std::expected<void, WorkerError>> IdleWorker::start(tdlib::async::CancellationToken token) {
    co_await token.cancelled();
    co_return std::expected<void, WorkerError>{};
}

boost::asio::awaitable<std::expected<void, WorkerError>> IdleWorker::stop() { co_return std::expected<void, WorkerError>{}; }

}  // namespace td_desktop::daemon
