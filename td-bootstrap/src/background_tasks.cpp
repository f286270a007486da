#include "background_tasks.hpp"

#include <fmt/format.h>

#include "td_infra/clipboard/spool_janitor.hpp"
#include "td_infra/clipboard/spool_scanner.hpp"
#include "tdlib/log/log.hpp"

namespace td_bootstrap::background_tasks {
namespace {

// Also the target of the spool janitor's body (td-infra/src/clipboard/spool_janitor.cpp), which
// runs here as the "spool_janitor" task.
constexpr const char* kTarget = "td_bootstrap::background_tasks";
using namespace td_infra::clipboard;

spool_scanner::SpoolScanner scanner_of(const BackgroundTaskDeps& d) {
    return spool_scanner::SpoolScanner(d.spool_manager, d.representation_repository, *d.blob_worker_tx);
}

}  // namespace

boost::asio::awaitable<void> start_background_tasks(std::shared_ptr<BackgroundTaskDeps> deps,
                                                    std::shared_ptr<td_desktop::daemon::TaskRegistry> registry) {
    TD_INFO(kTarget, "Starting background clipboard spooler and blob worker");
    auto scanner = scanner_of(*deps);
    // Nothing writes the spool yet: the temporaries left by a crash can go.
    if (auto dropped = co_await scanner.drop_interrupted_writes(); !dropped) {
        TD_WARN(kTarget, "Spool temporaries clean-up failed; continuing startup", {"error", dropped.error().to_string()});
    }

    td_desktop::daemon::TaskRegistry::Task spooler = [deps](tdlib::async::CancellationToken) -> boost::asio::awaitable<void> {
        if (!deps->spool_request_rx) co_return;
        spooler_task::SpoolerTask task(std::move(*deps->spool_request_rx), deps->representation_cache,
                                       deps->spool_manager, *deps->blob_worker_tx);
        deps->spool_request_rx.reset();
        co_await task.run();
        TD_WARN(kTarget, "SpoolerTask stopped");
    };
    co_await registry->spawn("spooler", std::move(spooler));

    td_desktop::daemon::TaskRegistry::Task blob_worker = [deps](tdlib::async::CancellationToken) -> boost::asio::awaitable<void> {
        if (!deps->blob_worker_rx) co_return;
        auto services = deps->blob_worker;
        // Representations left Staged while the session was locked go back to the worker once
        // it is unlocked, the same way the start-up scan hands them over.
        std::weak_ptr<BackgroundTaskDeps> weak = deps;
        services.requeue_staged = [weak]() -> boost::asio::awaitable<void> {
            auto d = weak.lock();
            if (!d) co_return;
            auto again = scanner_of(*d);
            auto r = co_await again.scan();
            if (!r) TD_WARN(kTarget, "Spool scan failed", {"error", r.error().to_string()});
        };
        background_blob_worker::BlobWorkerConfig config;
        config.retry_base_delay = std::chrono::milliseconds(deps->worker_retry_backoff_ms);
        config.max_attempts = deps->worker_max_attempts;
        auto worker = std::make_shared<background_blob_worker::BackgroundBlobWorker>(std::move(services), config);
        auto rx = std::move(*deps->blob_worker_rx);
        deps->blob_worker_rx.reset();
        co_await worker->run(std::move(rx));
        TD_WARN(kTarget, "BackgroundBlobWorker stopped");
    };
    co_await registry->spawn("blob_worker", std::move(blob_worker));

    td_desktop::daemon::TaskRegistry::Task janitor = [deps](tdlib::async::CancellationToken token) -> boost::asio::awaitable<void> {
        spool_janitor::SpoolJanitor pass(deps->spool_manager, deps->representation_repository, deps->blob_worker.clock,
                                         static_cast<std::uint32_t>(deps->spool_ttl_days));
        auto clock = deps->blob_worker.monotonic;
        co_await pass.run_periodic(std::move(token), clock, deps->janitor_period);
    };
    co_await registry->spawn("spool_janitor", std::move(janitor));


    // The scan waits for room in the worker's queue, so it runs once the worker consumes it.
    auto scanned = co_await scanner.scan();
    if (scanned) {
        TD_INFO(kTarget, fmt::format("Recovered {} representations from spool", *scanned));
    } else {
        TD_WARN(kTarget, "Spool scan failed; continuing startup", {"error", scanned.error().to_string()});
    }
    TD_INFO(kTarget, "Blob processing tasks registered with TaskRegistry");
}

}  // namespace td_bootstrap::background_tasks
