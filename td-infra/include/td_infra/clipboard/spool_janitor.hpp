#pragma once
// Gives up on spool files older than the time-to-live: their representations become Lost (when
// still Staged or Processing) and the files are deleted.

#include <cstdint>
#include <memory>

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/clipboard/spool_manager.hpp"
#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"

namespace td_infra::clipboard::spool_janitor {

inline constexpr std::int64_t kMsPerDay = 86'400'000;
inline constexpr std::chrono::seconds kRunPeriod{3600};

class SpoolJanitor {
public:
    SpoolJanitor(std::shared_ptr<spool_manager::SpoolManager> spool,
                 std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> repository,
                 std::shared_ptr<tdlib::async::ClockPort> clock, std::uint32_t ttl_days = 7);

    // One pass: the number of expired entries handled, or the listing's error.
    boost::asio::awaitable<std::expected<std::uint64_t, tdlib::error::Error>> run_once();
    // One pass with its outcome logged.
    boost::asio::awaitable<void> run_and_log();
    // The task body: a pass at once and then every `period`, until `shutdown` is cancelled. A
    // pass in progress is not interrupted.
    boost::asio::awaitable<void> run_periodic(tdlib::async::CancellationToken shutdown,
                                              std::shared_ptr<tdlib::async::MonotonicClock> clock,
                                              tdlib::async::Duration period = kRunPeriod);

private:
    std::shared_ptr<spool_manager::SpoolManager> spool_;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> repository_;
    std::shared_ptr<tdlib::async::ClockPort> clock_;
    std::int64_t ttl_ms_;
};

}  // namespace td_infra::clipboard::spool_janitor
