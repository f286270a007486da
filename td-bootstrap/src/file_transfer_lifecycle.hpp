#pragma once
// File transfers across restarts and stalls: failing the transfers a previous run left in
// flight, the periodic timeout sweep, removing partly received files, and telling local clients.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/host_event.hpp"
#include "td_core/ports/file_transfer.hpp"
#include "td_desktop/daemon/shutdown_flag.hpp"
#include "td_desktop/daemon/workers/file_sync_orchestrator.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/task.hpp"

namespace td_bootstrap::file_transfer_lifecycle {

using td_desktop::daemon::ShutdownFlag;

inline constexpr const char* kOrphanReason = "orphaned: app restarted while transfer was in-flight";
inline constexpr const char* kPendingTimeoutReason = "timeout: no data received within 60 seconds";
inline constexpr const char* kTransferringTimeoutReason = "timeout: no new chunk received within 5 minutes";
inline constexpr const char* kStalledReason = "timeout: stalled transfer";

struct Dependencies {
    std::shared_ptr<td_core::ports::FileTransferRepositoryPort> transfers;
    std::shared_ptr<tdlib::async::ClockPort> clock;
    std::shared_ptr<td_core::HostEventEmitterSlot> emitter;
    // Cached files are removed only inside this directory.
    std::filesystem::path file_cache_dir;
};

struct SweepTiming {
    std::chrono::milliseconds period{15'000};
    std::int64_t pending_limit_ms = 60'000;
    std::int64_t transferring_limit_ms = 300'000;
    std::shared_ptr<tdlib::async::MonotonicClock> clock = tdlib::async::system_monotonic_clock();
};

// Fails every transfer still in flight from an earlier run, removes its cached file and tells
// local clients. Failures are logged.
boost::asio::awaitable<void> reconcile_orphaned_transfers(const Dependencies& deps);

// Removes a cached transfer file and then its directory when that is left empty; both only inside
// `file_cache_dir`, never that directory itself. Failures are logged.
boost::asio::awaitable<void> remove_cached_transfer_file(std::filesystem::path path, std::filesystem::path file_cache_dir);

// Tells local clients that `transfer` failed with `reason`.
std::expected<void, td_core::HostEventError> emit_transfer_failed(td_core::HostEventEmitterPort* emitter,
                                                                  const td_core::InFlightTransfer& transfer,
                                                                  const std::string& reason);

// One pass of the sweep at `now_ms`.
boost::asio::awaitable<void> sweep_once(const Dependencies& deps, const SweepTiming& timing);

// Starts the sweep: a pass at once and then every period (late passes run back to back) until
// the flag is set or dropped.
tdlib::async::JoinHandle<void> spawn_timeout_sweep(const tdlib::async::Executor& ex, Dependencies deps,
                                                   std::shared_ptr<const ShutdownFlag::State> flag, SweepTiming timing = {});

// The routines as the file sync orchestrator worker runs them.
td_desktop::daemon::workers::FileTransferLifecycle lifecycle_for(Dependencies deps, SweepTiming timing = {});

}  // namespace td_bootstrap::file_transfer_lifecycle
