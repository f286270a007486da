/*
 * Expires old spool files. One pass lists the spool, marks the representation of each file past
 * its time to live as Lost, and then deletes the file. run_periodic repeats the pass on a fixed
 * schedule until shutdown, and run_and_log turns each pass's outcome into log lines, so a failed
 * pass does not end the loop.
 */
#include "td_infra/clipboard/spool_janitor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::clipboard::spool_janitor {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::spool_janitor";
using td_core::clipboard::PayloadState;
using Outcome = td_core::clipboard::ProcessingUpdateOutcome;
// Named, not a braced list inside a co_await expression (HACKING.md).
const std::vector<PayloadState> kStagedOrProcessing{PayloadState::Kind::Staged, PayloadState::Kind::Processing};
}  // namespace

// The cast makes the multiplication 64-bit. Thirty days are 2,592,000,000 ms, which is already
// beyond a signed 32-bit integer.
SpoolJanitor::SpoolJanitor(std::shared_ptr<spool_manager::SpoolManager> spool,
                           std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> repository,
                           std::shared_ptr<tdlib::async::ClockPort> clock, std::uint32_t ttl_days)
    : spool_(std::move(spool)),
      repository_(std::move(repository)),
      clock_(std::move(clock)),
      ttl_ms_(static_cast<std::int64_t>(ttl_days) * kMsPerDay) {}

boost::asio::awaitable<std::expected<std::uint64_t, tdlib::error::Error>> SpoolJanitor::run_once() {
    // Read once, so that the whole pass measures age against the same moment however long it
    // takes.
    const std::int64_t now = clock_->now_ms();
    auto entries = co_await spool_->list_entries();
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::uint64_t count = 0;
    for (const auto& entry : *entries) {
        // The comparison is strict: a file exactly as old as the limit stays until a later pass. A
        // modification time in the future gives a negative age, and the file is kept.
        if (!(now - entry.modified_ms > ttl_ms_)) continue;
        const auto& id = entry.representation_id;
        const std::optional<std::string> reason = "spool ttl expired";
        const PayloadState lost = PayloadState::Kind::Lost;
        // The list of expected states limits the change to Staged or Processing rows, so one that
        // has become BlobReady, for instance, is not overwritten with Lost. The row is updated
        // before the file is deleted: a crash between the two leaves the file to be found by the
        // next pass, not a Staged row whose bytes are gone.
        auto r = co_await repository_->update_processing_result(id, kStagedOrProcessing, std::nullopt, lost, reason);

        if (!r) {
            TD_WARN(kTarget, "Failed to mark Lost during spool cleanup", {"representation_id", id.str()},
                    {"error", r.error().to_string()});
        } else if (r->kind == Outcome::Kind::StateMismatch) {
            TD_WARN(kTarget, "Skipping Lost update due to state mismatch", {"representation_id", id.str()});
        } else if (r->kind == Outcome::Kind::NotFound) {
            TD_WARN(kTarget, "Representation missing", {"representation_id", id.str()});
        }
        auto path = entry.file_path;
        // Captures its own copy of the path and runs off the coroutine's thread. The error_code
        // overload does not throw for file system errors, and a file that is already gone is no
        // error.
        auto job = [path] {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return ec;
        };
        auto removed = co_await tdlib::async::run_blocking(std::move(job));
        std::string failure;
        // There are two ways to fail: the job could not be run, or it ran and the removal reported
        // an error. Both are reduced to one text, which stays empty on success.
        if (!removed) failure = removed.error().to_string();
        else if (*removed) failure = removed->message();
        if (!failure.empty()) {
            TD_WARN(kTarget, "Failed to delete expired spool file", {"representation_id", id.str()}, {"error", failure});
        }
        // Counts the expired entries handled in this pass, including those whose deletion was
        // logged as failed.
        ++count;
    }
    co_return count;
}

// The pass's outcome and the shutdown are logged under the target of the daemon's background
// tasks (td-bootstrap/src/background_tasks.cpp), which runs this body as the "spool_janitor" task.
boost::asio::awaitable<void> SpoolJanitor::run_and_log() {
    auto r = co_await run_once();
    if (!r) {
        TD_WARN("td_bootstrap::background_tasks", "Spool janitor run failed", {"error", r.error().to_string()});
    } else if (*r > 0) {
        // Passes that find nothing expired are not logged.
        TD_INFO("td_bootstrap::background_tasks", fmt::format("Spool janitor removed {} expired entries", *r));
    }
}

boost::asio::awaitable<void> SpoolJanitor::run_periodic(tdlib::async::CancellationToken shutdown,
                                                       std::shared_ptr<tdlib::async::MonotonicClock> clock,
                                                       tdlib::async::Duration period) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Deadlines are counted from this start and not from the end of each pass. With a period of 60
    // minutes and a pass of 5, the wait is 55 minutes, so the schedule does not drift. The first
    // pass runs at once.
    auto next = clock->now();
    for (;;) {
        if (shutdown.is_cancelled()) break;
        co_await run_and_log();
        next += period;
        // Named: no temporaries in a co_await (HACKING.md).
        auto cancelled = shutdown.cancelled();
        auto tick = clock->sleep_until(next);
        // The first of the two to finish wins and the other is cancelled; index 0 is the shutdown.
        // A shutdown during a pass takes effect only once that pass has returned.
        auto which = co_await (std::move(cancelled) || std::move(tick));
        if (which.index() == 0) break;
    }
    TD_INFO("td_bootstrap::background_tasks", "Spool janitor shutting down");
}

}  // namespace td_infra::clipboard::spool_janitor
