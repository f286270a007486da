/*
 * Takes spool requests off a channel one at a time, writes the bytes to the spool and passes the
 * id on to the blob worker. The cache's status for the id follows each step: spooling before the
 * write, then spooled, or Pending again when the write fails. Each request is finished before the
 * next one is received.
 */
#include "td_infra/clipboard/spooler_task.hpp"

#include "tdlib/log/log.hpp"

namespace td_infra::clipboard::spooler_task {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::spooler_task";
using td_core::clipboard::CachedBytesStatus;
}  // namespace

SpoolerTask::SpoolerTask(SpoolRequestReceiver requests, std::shared_ptr<representation_cache::RepresentationCache> cache,
                         std::shared_ptr<spool_manager::SpoolManager> spool, BlobWorkerSender worker)
    : requests_(std::move(requests)), cache_(std::move(cache)), spool_(std::move(spool)), worker_(std::move(worker)) {}

boost::asio::awaitable<void> SpoolerTask::run() {
    while (auto request = co_await requests_.recv()) {
        const auto id = request->representation_id;
        TD_DEBUG(kTarget, "Spooler received request", {"representation_id", id.str()},
                 {"bytes", static_cast<std::uint64_t>(request->bytes ? request->bytes->size() : 0)});
        co_await cache_->mark_spooling(id);
        auto written = co_await spool_->write(id, std::move(request->bytes));
        if (!written) {
            TD_ERROR(kTarget, "Failed to write spool entry", {"representation_id", id.str()},
                     {"error", written.error().to_string()});
            // A failed write ends only this request: the worker is not told, and the loop goes on.
            co_await cache_->set_status(id, CachedBytesStatus::Pending);
            continue;
        }
        co_await cache_->mark_spooled(id);
        TD_DEBUG(kTarget, "Spooler wrote spool entry", {"representation_id", id.str()});
        // A refused send is only logged: the entry stays in the spool and marked as spooled.
        if (auto sent = worker_.try_send(id); !sent) {
            TD_WARN(kTarget, "Failed to enqueue worker after spool write", {"representation_id", id.str()},
                    {"error", send_error_text(sent.error())});
        }
    }
}

}  // namespace td_infra::clipboard::spooler_task
