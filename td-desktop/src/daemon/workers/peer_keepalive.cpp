/*
 * Refreshes the presence of peers through the application facade once per interval until the token
 * is cancelled. A missing facade or a failed refresh costs only that tick: it is logged and the
 * loop waits for the next one, so cancellation is the only way start() returns.
 */
#include "td_desktop/daemon/workers/peer_keepalive.hpp"

#include <utility>

#include "tdlib/async/interval.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon::workers::peer_keepalive {
namespace {

constexpr const char* kTarget = "td_desktop::daemon::workers::peer_keepalive";

}  // namespace

PeerKeepaliveWorker::PeerKeepaliveWorker(std::shared_ptr<td_application::facade::app_facade::AppFacade> app,
                                         std::chrono::milliseconds interval,
                                         std::shared_ptr<tdlib::async::MonotonicClock> clock)
    : app_(std::move(app)), interval_(interval), clock_(std::move(clock)) {}

boost::asio::awaitable<std::expected<void, WorkerError>> PeerKeepaliveWorker::start(tdlib::async::CancellationToken token) {
    auto app = app_;
    tdlib::async::Interval ticks(clock_, interval_, tdlib::async::MissedTick::Delay, true);
    // The first tick is due at once and only starts the period.
    co_await ticks.tick();
    // The cast cuts to whole seconds, so an interval of 1500 ms is logged as 1.
    TD_INFO(kTarget, "peer keepalive started",
            {"interval_secs", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(interval_).count())});
    for (;;) {
        auto tick = co_await ticks.tick(token);
        if (!tick) {
            TD_INFO(kTarget, "peer keepalive cancelled");
            co_return std::expected<void, WorkerError>{};
        }
        // Looked up again on each tick, so a facade that is null now can be picked up by a later
        // tick.
        auto facade = app ? app->space_setup() : nullptr;
        if (!facade) {
            TD_DEBUG(kTarget, "peer keepalive tick skipped: space_setup facade unavailable");
            continue;
        }
        // The token is not watched during a check: a shutdown waits for it to finish.
        auto report = co_await facade->refresh_presence();
        // This is the refresh failing as a whole. Errors collected inside a report still count as
        // a successful tick and appear only as a number in the debug line.
        if (!report) {
            TD_WARN(kTarget, "peer keepalive tick failed", {"error", report.error().to_string()});
            continue;
        }
        TD_DEBUG(kTarget, "peer keepalive tick", {"total", report->total}, {"online", report->online},
                 {"offline", report->offline}, {"errors", static_cast<std::uint64_t>(report->errors.size())});
    }
}

// Only logs; the loop in start() is ended by its token.
boost::asio::awaitable<std::expected<void, WorkerError>> PeerKeepaliveWorker::stop() {
    TD_INFO(kTarget, "peer keepalive stopped");
    co_return std::expected<void, WorkerError>{};
}

}  // namespace td_desktop::daemon::workers::peer_keepalive
