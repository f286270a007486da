/*
 * Fails file transfers that can no longer finish, either once at start for those of an earlier run
 * or periodically for those that have stalled. Both routes go the same way: the repository records
 * the failure, the cached file is removed, and then the event is emitted, so local clients hear of
 * it last. File work runs in blocking jobs, and an error in one transfer is logged without
 * stopping the rest. The sweep loop is paced by a monotonic clock and ends through the shutdown
 * flag, while the age of transfers is measured on the separate clock in Dependencies.
 */
#include "file_transfer_lifecycle.hpp"

#include <optional>
#include <system_error>

#include "tdlib/async/runtime.hpp"
#include "tdlib/fs/confined.hpp"
#include "tdlib/log/log.hpp"

namespace td_bootstrap::file_transfer_lifecycle {
namespace {

constexpr const char* kTarget = "td_bootstrap::file_transfer_lifecycle";

namespace fs = std::filesystem;
using tdlib::async::CancellationToken;

struct Outcome {
    bool ok = true;
    std::string error;
};

Outcome outcome_of(const std::expected<void, std::error_code>& r) {
    if (r) return {};
    return {false, r.error().message()};
}

// Folds a job that did not complete into the same Outcome as a file error, so callers have one
// case to check. The job must itself return an Outcome.
template <class F>
boost::asio::awaitable<Outcome> blocking(F f) {
    auto r = co_await tdlib::async::run_blocking(f);
    if (!r) co_return Outcome{false, "background task failed"};
    co_return *r;
}

// The texts name fixed times that match the default limits of 60,000 and 300,000 ms. They do not
// follow other values set in SweepTiming.
std::string reason_for(td_core::FileTransferStatus status) {
    switch (status) {
        case td_core::FileTransferStatus::Pending: return kPendingTimeoutReason;
        case td_core::FileTransferStatus::Transferring: return kTransferringTimeoutReason;
        default: return kStalledReason;
    }
}

boost::asio::awaitable<void> wake_at(std::shared_ptr<tdlib::async::MonotonicClock> clock, tdlib::async::Instant at,
                                     CancellationToken wake) {
    auto sleep = clock->sleep_until(at);
    co_await std::move(sleep);
    wake.cancel();
}

boost::asio::awaitable<void> sweep_loop(tdlib::async::Executor ex, Dependencies deps,
                                        std::shared_ptr<const ShutdownFlag::State> flag, SweepTiming timing) {
    auto span = TD_INFO_SPAN(kTarget, "file_transfer.timeout_sweep");
    auto entered = span.enter();
    // Starting at the present moment makes the first tick due at once, so the first pass does not
    // wait for a period.
    auto next = timing.clock->now();
    for (;;) {
        // The next tick or a change of the flag, whichever comes first; at random when both are.
        CancellationToken wake = flag->changed.child_token();
        auto timer = tdlib::async::spawn(ex, wake_at(timing.clock, next, wake));
        co_await wake.cancelled();
        // When the flag caused the wake-up, the timer is still asleep and would otherwise linger
        // until its tick.
        timer.abort();
        const bool tick_due = timing.clock->now() >= next;
        // With no tick due, a changed flag ends the loop at once. With both, a coin flip decides:
        // either the loop ends, or one more pass runs and the question comes up again next round.
        if (flag->changed.is_cancelled() && (!tick_due || tdlib::async::detail::coin_flip())) {
            if (flag->value.load()) {
                TD_INFO(kTarget, "File transfer timeout sweep shutting down");
            } else {
                TD_INFO(kTarget, "File transfer timeout sweep ending: its shutdown flag is gone");
            }
            co_return;
        }
        auto pass = sweep_once(deps, timing);
        co_await std::move(pass);
        // Counted from the planned tick and not from the present, so the schedule does not drift.
        // With a 15 s period and a first pass lasting 40 s, the ticks at 15 and 30 s are already
        // due when it ends, and the one at 45 s is waited for if those two passes are quick.
        next += timing.period;  // a late pass leaves ticks already due: they run back to back
    }
}

}  // namespace

std::expected<void, td_core::HostEventError> emit_transfer_failed(td_core::HostEventEmitterPort* emitter,
                                                                  const td_core::InFlightTransfer& transfer,
                                                                  const std::string& reason) {
    if (emitter == nullptr) return std::unexpected(td_core::HostEventError{"no host event emitter"});
    return emitter->emit(td_core::TransferStatusChanged{transfer.transfer_id, transfer.entry_id, "failed", reason});
}

boost::asio::awaitable<void> remove_cached_transfer_file(fs::path path, fs::path file_cache_dir) {
    // An empty path means there is no cached file to remove.
    if (path.empty()) co_return;
    // Each job owns its input: this coroutine may be aborted while the job still runs.
    auto resolve = [path, file_cache_dir] { return tdlib::fs::confine_to(path, file_cache_dir); };
    auto where = co_await tdlib::async::run_blocking(resolve);
    // Either the job failed or the path could not be confined to the cache directory. Nothing is
    // touched in both cases, and no warning is logged.
    if (!where || !*where) co_return;
    const tdlib::fs::ConfinedFile target = **where;
    const fs::path dir = target.dir;

    auto file_step = [target] {
        // No regular file there (never written, or replaced by something else): nothing to report.
        auto removed = tdlib::fs::remove_confined_file(target);
        if (!removed && tdlib::fs::nothing_to_remove(removed.error())) removed = {};
        return outcome_of(removed);
    };
    auto removed = co_await blocking(file_step);
    if (!removed.ok) TD_WARN(kTarget, "Failed to remove cached file", {"error", removed.error}, {"path", path.string()});

    // A failed file removal does not end the routine: the directory step is still tried, and it
    // removes only an empty directory.
    if (!target.dir_removable) co_return;
    auto dir_step = [dir] { return outcome_of(tdlib::fs::remove_dir_if_empty(dir)); };
    auto emptied = co_await blocking(dir_step);
    if (!emptied.ok) TD_WARN(kTarget, "Failed to remove empty transfer directory", {"error", emptied.error}, {"path", dir.string()});
}

boost::asio::awaitable<void> reconcile_orphaned_transfers(const Dependencies& deps) {
    // Fetched once and held for the whole run, so an emitter put into the slot meanwhile is not
    // used for these transfers. It may be null, in which case each emit returns an error that is
    // logged, while the files are still removed.
    const auto emitter = deps.emitter ? deps.emitter->current() : nullptr;
    const std::int64_t now = deps.clock->now_ms();
    auto span = TD_INFO_SPAN(kTarget, "file_transfer.startup_reconcile");
    // Held in an optional so that the span can be left as soon as the query is done; the messages
    // and file removals below then fall outside it.
    std::optional<tdlib::log::Span::Entered> entered(span.enter());
    // The repository call is a lazy coroutine holding its arguments by reference: they must outlive it.
    const std::string reason = kOrphanReason;
    auto op = deps.transfers->fail_orphaned_in_flight(reason, now);
    auto failed = co_await std::move(op);
    entered.reset();
    if (!failed) {
        TD_WARN(kTarget, "Startup reconciliation failed (non-fatal)", {"error", failed.error().to_string()});
        co_return;
    }
    if (failed->empty()) {
        TD_INFO(kTarget, "No orphaned in-flight transfers found at startup");
        co_return;
    }
    TD_WARN(kTarget, "Reconciled orphaned in-flight transfers at startup", {"count", failed->size()});
    for (const auto& t : *failed) {
        auto remove = remove_cached_transfer_file(t.cached_path, deps.file_cache_dir);
        co_await std::move(remove);
        if (auto r = emit_transfer_failed(emitter.get(), t, kOrphanReason); !r) {
            TD_WARN(kTarget, "Failed to emit reconciliation status", {"error", r.error().to_string()});
        }
    }
}

boost::asio::awaitable<void> sweep_once(const Dependencies& deps, const SweepTiming& timing) {
    const std::int64_t now = deps.clock->now_ms();
    // The limits become points in time, pending first. With now at 1,000,000 and the default
    // limits, the cutoffs are 940,000 for pending and 700,000 for transferring.
    auto op = deps.transfers->list_expired_in_flight(now - timing.pending_limit_ms, now - timing.transferring_limit_ms);
    auto expired = co_await std::move(op);
    if (!expired) {
        TD_WARN(kTarget, "Timeout sweep query failed", {"error", expired.error().to_string()});
        co_return;
    }
    if (expired->empty()) co_return;
    TD_WARN(kTarget, "Timeout sweep found expired in-flight transfers", {"count", expired->size()});
    const auto emitter = deps.emitter ? deps.emitter->current() : nullptr;
    for (const auto& t : *expired) {
        const std::string reason = reason_for(t.status);
        auto mark = deps.transfers->mark_failed(t.transfer_id, reason, now);
        auto marked = co_await std::move(mark);
        if (!marked) {
            TD_WARN(kTarget, "Failed to mark expired transfer as failed", {"error", marked.error().to_string()},
                    {"transfer_id", t.transfer_id});
            // Without a recorded failure the file is kept and clients are told nothing, so neither
            // runs ahead of the repository.
            continue;
        }
        auto remove = remove_cached_transfer_file(t.cached_path, deps.file_cache_dir);
        co_await std::move(remove);
        if (auto r = emit_transfer_failed(emitter.get(), t, reason); !r) {
            TD_WARN(kTarget, "Failed to emit timeout failure status", {"error", r.error().to_string()});
        }
    }
}

tdlib::async::JoinHandle<void> spawn_timeout_sweep(const tdlib::async::Executor& ex, Dependencies deps,
                                                   std::shared_ptr<const ShutdownFlag::State> flag, SweepTiming timing) {
    // sweep_loop takes its arguments by value, so they live in its coroutine frame. The references
    // that sweep_once takes to them therefore stay valid for as long as the loop runs.
    return tdlib::async::spawn(ex, sweep_loop(ex, std::move(deps), std::move(flag), std::move(timing)));
}

td_desktop::daemon::workers::FileTransferLifecycle lifecycle_for(Dependencies deps, SweepTiming timing) {
    // The reconcile coroutine only refers to the deps stored in its lambda, so that callable must
    // stay alive until the coroutine has finished. The sweep gets its own copies and has no such
    // need.
    return {
        .reconcile_orphaned_transfers = [deps]() { return reconcile_orphaned_transfers(deps); },
        .spawn_timeout_sweep =
            [deps, timing](const tdlib::async::Executor& ex, std::shared_ptr<const ShutdownFlag::State> flag) {
                return spawn_timeout_sweep(ex, deps, std::move(flag), timing);
            },
    };
}

}  // namespace td_bootstrap::file_transfer_lifecycle
