/*
 * Stores clipboard payload bytes in the on-disk spool and then tells a worker, by representation
 * id, that there is something to process. A spool write can push out older entries; those that are
 * no longer in the memory cache are marked Lost in the repository before the write reports
 * success. Writing and notifying are separate steps that enqueue runs in that order, and a failed
 * write sends no notification.
 */
#include "td_infra/clipboard/durable_spool_queue.hpp"

#include <fmt/format.h>

#include "tdlib/log/log.hpp"

namespace td_infra::clipboard::durable_spool_queue {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::durable_spool_queue";
using td_core::clipboard::PayloadState;
using Outcome = td_core::clipboard::ProcessingUpdateOutcome;
// Named, not a braced list inside a co_await expression (HACKING.md).
const std::vector<PayloadState> kStagedOrProcessing{PayloadState::Kind::Staged, PayloadState::Kind::Processing};
}  // namespace

// The arguments are held by reference across each co_await, so the caller must keep them alive
// until this finishes; write does so by awaiting it directly. A failed update is logged and the
// loop goes on to the next id.
boost::asio::awaitable<void> mark_evicted_lost(const std::vector<td_core::RepresentationId>& evicted,
                                               representation_cache::RepresentationCache& cache,
                                               td_core::ports::ClipboardRepresentationRepository& repository,
                                               const char* target) {
    for (const auto& id : evicted) {
        // Still in memory: the worker and the resolver can serve it from there.
        if (cache.get_now(id)) continue;
        const std::optional<std::string> reason = "spool file evicted";
        const PayloadState lost = PayloadState::Kind::Lost;
        auto r = co_await repository.update_processing_result(id, kStagedOrProcessing, std::nullopt, lost, reason);

        if (!r) {
            TD_WARN(target, "Failed to mark evicted spool entry Lost", {"representation_id", id.str()},
                    {"error", r.error().to_string()});
        } else if (r->kind == Outcome::Kind::Updated) {
            // Any other outcome leaves no log line, as this call changed nothing to report.
            TD_WARN(target, "Spool entry evicted; representation marked Lost", {"representation_id", id.str()});
        }
    }
}

DurableSpoolQueue::DurableSpoolQueue(std::shared_ptr<spool_manager::SpoolManager> spool, BlobWorkerSender worker,
                                     std::shared_ptr<representation_cache::RepresentationCache> cache,
                                     std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> repository)
    : spool_(std::move(spool)), worker_(std::move(worker)), cache_(std::move(cache)), repository_(std::move(repository)) {}

boost::asio::awaitable<std::expected<void, tdlib::error::Error>> DurableSpoolQueue::write(
    td_core::clipboard::SpoolRequest request) {
    // A copy, so the id is still at hand for the error text after the bytes are moved out.
    auto id = request.representation_id;
    auto written = co_await spool_->write(id, std::move(request.bytes));
    if (!written) {
        co_return std::unexpected(
            tdlib::error::Error::msg(fmt::format("failed to write spool file for {}: {}", id.str(), written.error().message())));
    }
    // Trouble while marking evicted entries does not fail this write: the new bytes are already
    // spooled.
    if (!written->evicted.empty()) co_await mark_evicted_lost(written->evicted, *cache_, *repository_, kTarget);
    co_return std::expected<void, tdlib::error::Error>{};
}

// Does not wait for the worker and returns nothing: a refused send is only logged, and enqueue
// still reports success because the spool file exists.
void DurableSpoolQueue::notify(const td_core::RepresentationId& representation_id) {
    if (auto sent = worker_.try_send(representation_id); !sent) {
        TD_WARN(kTarget, "Failed to notify worker after spool write; will be recovered on next startup",
                {"representation_id", representation_id.str()}, {"error", send_error_text(sent.error())});
    }
}

boost::asio::awaitable<std::expected<void, tdlib::error::Error>> DurableSpoolQueue::enqueue(
    td_core::clipboard::SpoolRequest request) {
    // Taken before request is moved into write, since notify needs it afterwards.
    auto id = request.representation_id;
    auto written = co_await write(std::move(request));
    // Only after the write has finished, so the worker is not sent an id whose bytes are not yet
    // spooled.
    if (written) notify(id);
    co_return written;
}

}  // namespace td_infra::clipboard::durable_spool_queue
