#include "daemon/workers/live_index.hpp"

#include "tdlib/async/release_memory.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon::workers {

void LiveIndexQueue::post(const tdlib::async::Executor& ex, std::shared_ptr<td_core::clipboard::LiveIndexPort> index,
                          std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot) {
    // Opened here, under the change that stored the entry, though it runs later.
    auto span = TD_INFO_SPAN(target_, "search.live_index", {"entry_id", entry_id});
    Job job{std::move(index), std::move(entry_id), std::nullopt, std::move(span)};
    {
        std::lock_guard lk(mu_);
        if (held_ < kHeldSnapshots) {
            job.snapshot = std::move(snapshot);
            ++held_;
        }
        jobs_.push_back(std::move(job));
        if (std::exchange(draining_, true)) return;
    }
    // Outside the lock: the task may start at once on this thread.
    (void)tdlib::async::spawn(ex, drain(shared_from_this()));
}

boost::asio::awaitable<void> LiveIndexQueue::drain(std::shared_ptr<LiveIndexQueue> self) {
    for (;;) {
        std::optional<Job> next;
        {
            std::lock_guard lk(self->mu_);
            if (self->jobs_.empty()) {
                self->draining_ = false;
                co_return;
            }
            next.emplace(std::move(self->jobs_.front()));
            self->jobs_.pop_front();
            if (next->snapshot) --self->held_;
        }
        auto indexing = self->index_one(std::move(*next));  // named (HACKING.md)
        co_await std::move(indexing);
    }
}

boost::asio::awaitable<void> LiveIndexQueue::index_one(Job job) {
    auto in_span = job.span.enter();
    const std::string& entry_id = job.entry_id;
    // Without the captured bytes the entry is read from storage alone.
    td_core::clipboard::ClipboardSnapshot snapshot = job.snapshot ? std::move(*job.snapshot) : td_core::clipboard::ClipboardSnapshot{};
    auto indexing = job.index->index_entry(entry_id, std::move(snapshot));  // named (HACKING.md)
    auto indexed = co_await std::move(indexing);
    if (!indexed) {
        TD_WARN(target_, "search: live index failed", {"error", "clipboard live index failed: " + indexed.error().to_string()},
                {"entry_id", entry_id});
    } else if (indexed->kind == td_core::clipboard::LiveIndexOutcome::Kind::Skipped) {
        TD_DEBUG(target_, "search: skipped live index", {"entry_id", entry_id}, {"reason", indexed->reason});
    } else {
        TD_DEBUG(target_, "search: indexed captured entry", {"entry_id", entry_id});
    }
    // The captured bytes go with this job (the last that held them): a large copy's pages go back
    // to the system once they are freed.
    tdlib::async::release_freed_memory_soon();
}

}  // namespace td_desktop::daemon::workers
