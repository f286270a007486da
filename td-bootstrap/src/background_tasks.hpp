#pragma once
// The payload tasks started with the daemon: the temporaries of interrupted spool writes are
// removed, the spooler, the blob worker and the spool janitor are registered, then the spool files
// left by the previous run are handed to the worker.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "td_desktop/daemon/task_registry.hpp"
#include "td_infra/clipboard/background_blob_worker.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/spooler_task.hpp"

namespace td_bootstrap::background_tasks {

struct BackgroundTaskDeps {
    std::shared_ptr<td_infra::clipboard::spool_manager::SpoolManager> spool_manager;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representation_repository;
    std::shared_ptr<td_infra::clipboard::representation_cache::RepresentationCache> representation_cache;
    std::optional<td_infra::clipboard::BlobWorkerSender> blob_worker_tx;  // always set
    // Taken by the first start.
    std::optional<td_infra::clipboard::BlobWorkerReceiver> blob_worker_rx;
    std::optional<td_infra::clipboard::spooler_task::SpoolRequestReceiver> spool_request_rx;
    // What the blob worker stores with; its unlock re-queue is filled in here.
    td_infra::clipboard::background_blob_worker::BlobWorkerServices blob_worker;
    std::uint64_t spool_ttl_days = 7;
    std::uint64_t worker_retry_backoff_ms = 250;
    std::uint32_t worker_max_attempts = 5;
    std::chrono::seconds janitor_period{3600};
};

// Completes after the three tasks are registered and the leftovers handed over; never fails.
boost::asio::awaitable<void> start_background_tasks(std::shared_ptr<BackgroundTaskDeps> deps,
                                                    std::shared_ptr<td_desktop::daemon::TaskRegistry> registry);

}  // namespace td_bootstrap::background_tasks
