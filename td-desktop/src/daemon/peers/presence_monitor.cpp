/*
 * Turns presence changes into "peers.changed" events that carry the whole list of peers. The
 * worker subscribes once, then takes one item at a time from the stream; for a change it fetches a
 * fresh snapshot through the application facade, encodes it as JSON and hands it to the event
 * sender. The device and state in a change are only logged, never sent on. A failed subscription
 * ends the worker with an error, while cancellation or a closed stream ends it normally, and a
 * failed fetch or encoding costs just that one event.
 */
#include "daemon/peers/presence_monitor.hpp"

#include <utility>

#include "tdlib/log/log.hpp"

namespace td_desktop::daemon::peers::presence_monitor {
namespace {

constexpr const char* kTarget = "td_desktop::daemon::peers::presence_monitor";
constexpr const char* kTopic = "peers";
constexpr const char* kEventType = "peers.changed";

using Kind = PresenceStreamItem::Kind;

// The {"peers": [...]} payload; nothing (after a warning naming the event) when it cannot be encoded.
std::optional<nlohmann::json> encode_payload(const std::vector<td_webserver::api::PeerSnapshotDto>& peers,
                                             std::string_view topic, std::string_view event_type) {
    auto list = td_webserver::api::peer_snapshots_to_json(peers);
    if (!list) {
        TD_WARN(kTarget, "failed to encode daemon websocket payload", {"error", list.error()}, {"topic", topic},
                {"event_type", event_type});
        return std::nullopt;
    }
    nlohmann::json payload = nlohmann::json::object();
    payload["peers"] = std::move(*list);
    return payload;
}

}  // namespace

// Folds the receiver's result into what the worker loop tells apart: an empty optional stands for
// cancellation alone, and the end of the stream is an item of its own kind.
boost::asio::awaitable<std::optional<PresenceStreamItem>> BroadcastPresenceStream::recv(tdlib::async::CancellationToken token) {
    auto r = co_await rx_.recv(std::move(token));
    if (r) {
        co_return PresenceStreamItem{Kind::Change, r->device.str(), td_core::ports::presence_state_name(r->state),
                                     r->at.unix_millis(), 0};
    }
    using E = tdlib::async::broadcast::RecvError::Kind;
    switch (r.error().kind) {
        case E::Cancelled: co_return std::nullopt;
        // The skipped count travels in the last field: after 3 lost events the item is Lagged with
        // skipped 3 and no device or state.
        case E::Lagged: co_return PresenceStreamItem{Kind::Lagged, {}, {}, 0, r.error().lagged};
        case E::Closed:
        // An Empty error is treated like the end of the stream, so it also stops the worker.
        case E::Empty: break;
    }
    co_return PresenceStreamItem{Kind::Closed};
}

std::expected<std::unique_ptr<PresenceEventStream>, std::string> FacadePresenceSubscription::subscribe() {
    const auto& roster = app_ ? app_->roster() : nullptr;
    // A missing app, a missing roster and a roster without presence all give the same Unavailable
    // text, which the worker returns as its start error.
    if (!roster || !roster->presence())
        return std::unexpected(
            td_application::MemberRosterError{td_application::MemberRosterError::Kind::Unavailable, {}}.to_string());
    return std::make_unique<BroadcastPresenceStream>(roster->presence()->subscribe());
}

boost::asio::awaitable<std::expected<std::vector<td_webserver::api::PeerSnapshotDto>, std::string>>
FacadePeerSnapshots::snapshot() {
    // The copy lives in the coroutine frame, so nothing is read from this object after the
    // suspension below.
    auto app = app_;
    if (!app)
        co_return std::unexpected(
            td_application::MemberRosterError{td_application::MemberRosterError::Kind::Unavailable, {}}.to_string());
    auto members = co_await app->list_members();
    if (!members) co_return std::unexpected(members.error().to_string());
    std::vector<td_webserver::api::PeerSnapshotDto> out;
    out.reserve(members->size());
    for (auto& m : *members) out.push_back(td_webserver::api::to_dto(std::move(m)));
    co_return out;
}

PresenceMonitorWorker::PresenceMonitorWorker(std::shared_ptr<PresenceSubscriptionPort> subscription,
                                             std::shared_ptr<PeerSnapshotPort> snapshots,
                                             td_webserver::api::DaemonEventSender events,
                                             std::shared_ptr<const tdlib::async::ClockPort> clock)
    : subscription_(std::move(subscription)),
      snapshots_(std::move(snapshots)),
      events_(std::move(events)),
      clock_(std::move(clock)) {}

// Runs until the stream ends or the token is cancelled; returning is the end of the worker, not
// the end of its startup. No snapshot is published on entry, so the first event follows the first
// change.
boost::asio::awaitable<std::expected<void, WorkerError>> PresenceMonitorWorker::start(tdlib::async::CancellationToken token) {
    TD_INFO(kTarget, "presence monitor starting");
    auto stream = subscription_->subscribe();
    if (!stream) co_return std::unexpected(WorkerError{stream.error()});
    for (;;) {
        // The next item is taken only after the previous publish has finished, so snapshots go out
        // one at a time and in order, and changes that arrive during a fetch wait in the
        // subscription.
        auto item = co_await (*stream)->recv(token);
        if (!item) {
            TD_DEBUG(kTarget, "presence monitor cancelled");
            co_return std::expected<void, WorkerError>{};
        }
        switch (item->kind) {
            case Kind::Closed:
                TD_WARN(kTarget, "presence monitor: subscription closed; exiting loop");
                co_return std::expected<void, WorkerError>{};
            case Kind::Lagged:
                TD_WARN(kTarget, "presence monitor: dropped events (lagged); next event will re-publish snapshot",
                        {"skipped", item->skipped});
                // Nothing is fetched for the lag itself. Each snapshot is complete, so the one
                // published at the next change also covers the skipped events.
                break;
            case Kind::Change:
                TD_DEBUG(kTarget, "presence monitor: state change → publishing peers.changed", {"device", item->device},
                         {"state", item->state});
                // The token is not watched here: a fetch that started is published.
                co_await publish_snapshot();
                break;
        }
    }
}

// Problems end here as a warning and are not passed to the loop, which carries on with the next
// change.
boost::asio::awaitable<void> PresenceMonitorWorker::publish_snapshot() {
    auto peers = co_await snapshots_->snapshot();
    if (!peers) {
        TD_WARN(kTarget, "presence monitor: failed to fetch peer snapshot for peers.changed", {"error", peers.error()});
        co_return;
    }
    auto payload = encode_payload(*peers, kTopic, kEventType);
    // An unset sender is noticed only after fetching and encoding, so failures of those are logged
    // even when nothing can be sent. A missing payload has already been warned about in
    // encode_payload.
    if (!payload || !events_) co_return;
    // Nobody listening: the event is dropped without a word.
    (void)events_(td_webserver::api::DaemonWsEvent{kTopic, kEventType, std::nullopt, clock_->now_ms(), std::move(*payload)});
}

// Both adapters share the one facade. A null `app` is accepted here and shows up later, as the
// Unavailable error from start. `clock` must be set whenever `events` is, because publishing reads
// the time from it without a check.
std::shared_ptr<PresenceMonitorWorker> build(std::shared_ptr<td_application::facade::app_facade::AppFacade> app,
                                             td_webserver::api::DaemonEventSender events,
                                             std::shared_ptr<const tdlib::async::ClockPort> clock) {
    return std::make_shared<PresenceMonitorWorker>(std::make_shared<FacadePresenceSubscription>(app),
                                                   std::make_shared<FacadePeerSnapshots>(app), std::move(events),
                                                   std::move(clock));
}

}  // namespace td_desktop::daemon::peers::presence_monitor
