/*
 * Runs the search coordinator's startup evaluation and relays its events to WebSocket clients on
 * topic "search". The worker first spawns the relay, then awaits the evaluation, and afterwards
 * idles until its token is cancelled. Each relayed event is turned into JSON, test-encoded and
 * sent through the optional hub. A missing hub, a failed send or a payload that cannot be encoded
 * costs that one event and leaves the relay running.
 */
#include "td_desktop/daemon/search/coordinator.hpp"

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "tdlib/async/task.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_desktop::daemon::search::coordinator {
namespace {

constexpr const char* kTarget = "td_desktop::daemon::search::coordinator";
using td_application::facade::search::coordinator::SearchCoordinatorEvent;
using td_webserver::api::DaemonWsEvent;

void publish(const std::optional<td_webserver::api::EventHub>& hub, const tdlib::async::ClockPort& clock,
             std::string type, nlohmann::json payload) {
    DaemonWsEvent event{"search", std::move(type), std::nullopt, clock.now_ms(), std::move(payload)};
    // A missing hub and a failed send end the same way: the event is dropped with a debug line.
    if (!hub || !hub->send(std::move(event))) {
        TD_DEBUG(kTarget, "no WS subscribers for search coordinator event", {"error", "channel closed"});
    }
}

// The payload, or none when it cannot be encoded (text that is not UTF-8).
template <class Build>
std::optional<nlohmann::json> encode(Build build, const char* failure) {
    try {
        // Building accepts strings unchecked; dump() is what throws on invalid UTF-8. The trial
        // dump makes that surface here, where it is caught, and not later when the event is
        // written out.
        nlohmann::json payload = build();
        (void)payload.dump();
        return payload;
    } catch (const nlohmann::json::exception& e) {
        TD_WARN(kTarget, failure, {"error", std::string(e.what())});
        return std::nullopt;
    }
}

}  // namespace

SearchCoordinatorWorker::SearchCoordinatorWorker(std::shared_ptr<SearchCoordinator> coordinator,
                                                 std::optional<td_webserver::api::EventHub> hub,
                                                 std::shared_ptr<tdlib::async::ClockPort> clock)
    : coordinator_(std::move(coordinator)), hub_(std::move(hub)), clock_(std::move(clock)) {}

boost::asio::awaitable<std::expected<void, WorkerError>> SearchCoordinatorWorker::start(
    tdlib::async::CancellationToken token) {
    TD_INFO(kTarget, "search coordinator service starting");
    // Subscribed before the evaluation, so the relay sees all of its events.
    auto ex = co_await boost::asio::this_coro::executor;
    // subscribe() runs while the arguments are evaluated, so the subscription exists even if the
    // relay's body has not been scheduled yet. The relay gets its own hub and clock and uses no
    // members of the worker.
    auto relay = tdlib::async::spawn(ex, forward_events(coordinator_->subscribe(), hub_, token.child_token(), clock_));
    TD_INFO(kTarget, "search coordinator starting");
    {
        auto span = TD_INFO_SPAN(kTarget, "search.startup_evaluation");
        auto entered = span.enter();
        // The evaluation is not given the token, so a cancellation during it takes effect only
        // once it has returned.
        co_await coordinator_->evaluate_startup();
    }
    TD_INFO(kTarget, "search coordinator startup evaluation complete");
    co_await token.cancelled();
    TD_INFO(kTarget, "search coordinator cancelled");
    // The child token already ends the relay; the abort also covers one that is suspended
    // elsewhere. Its end is not awaited.
    relay.abort();
    co_return std::expected<void, WorkerError>{};
}

boost::asio::awaitable<void> SearchCoordinatorWorker::forward_events(
    td_application::facade::search::coordinator::EventReceiver events, std::optional<td_webserver::api::EventHub> hub,
    tdlib::async::CancellationToken token, std::shared_ptr<tdlib::async::ClockPort> clock) {
    for (;;) {
        auto next = co_await events.recv(token);
        if (!next) {
            // Lagging loses the skipped events but leaves the stream usable, so the relay goes on
            // with the next one.
            if (next.error().is_lagged()) {
                TD_WARN(kTarget, "search coordinator service dropped application events", {"skipped", next.error().lagged});
                continue;
            }
            co_return;  // cancelled or closed
        }
        // An event can arrive just as the token is cancelled; it is dropped, not published.
        if (token.is_cancelled()) co_return;
        if (const auto* progress = std::get_if<SearchCoordinatorEvent::RebuildProgress>(&next->value)) {
            auto payload = encode(
                [&] {
                    return nlohmann::json{{"stage", progress->stage}, {"indexed", progress->indexed}, {"total", progress->total}};
                },
                "failed to serialize search rebuild progress");
            if (payload) publish(hub, *clock, "search.rebuild_progress", std::move(*payload));
        } else {
            // std::get throws on any other alternative, so a new event kind needs its own branch
            // before this one.
            const auto& status = std::get<SearchCoordinatorEvent::StatusChanged>(next->value);
            auto payload = encode(
                [&] {
                    return nlohmann::json{{"status", status.status},
                                          {"reason", status.reason ? nlohmann::json(*status.reason) : nlohmann::json(nullptr)}};
                },
                "failed to serialize search status snapshot");
            if (payload) publish(hub, *clock, "search.status_snapshot", std::move(*payload));
        }
    }
}

}  // namespace td_desktop::daemon::search::coordinator
