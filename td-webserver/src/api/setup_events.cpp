/*
 * Turns pairing outcomes into "setup" WebSocket events. `pairing_completion_forwarder` waits on a
 * broadcast receiver until it is cancelled or the channel closes, and passes each notice to
 * `emit_pairing_completed`, which builds the payload and sends it to the hub. The local device is
 * reported as the sponsor in both outcomes.
 */
#include "td_webserver/api/setup_events.hpp"

#include "td_webserver/api/event_emitter.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::setup_events {
namespace {

constexpr const char* kTarget = "td_webserver::api::setup_events";
constexpr const char* kEventType = "setup.pairingCompleted";

}  // namespace

void emit_pairing_completed(const EventHub& hub, const std::string& sponsor_device_id, std::optional<std::string> joiner_device_id,
                            bool success, std::optional<std::string> reason, const tdlib::async::ClockPort& clock) {
    using namespace event_emitter;
    nlohmann::json payload = nlohmann::json::object();
    // Each later write runs only if the ones before it succeeded, so `r` keeps the first error. A
    // payload that fails part-way is logged and dropped, never sent incomplete.
    WriteResult r = write_optional_text(payload, "joinerDeviceId", joiner_device_id);
    if (r) r = write_optional_text(payload, "reason", reason);
    if (r) r = write_text(payload, "sponsorDeviceId", sponsor_device_id);
    if (r) r = write_bool(payload, "success", success);
    if (!r) {
        TD_WARN(kTarget, "failed to serialize setup ws event", {"error", r.error()}, {"event_type", kEventType});
        return;
    }
    (void)hub.send(DaemonWsEvent{"setup", kEventType, std::nullopt, clock.now_ms(), std::move(payload)});
}

// Takes its arguments by value because it outlives the call that starts it. `clock` must not be
// null: it is dereferenced for each notice.
boost::asio::awaitable<void> pairing_completion_forwarder(std::string local_device_id, tdlib::async::CancellationToken shutdown,
                                                          tdlib::async::broadcast::Receiver<td_application::pairing_inbound::PairingCompletionNotice> notices, EventHub hub,
                                                          std::shared_ptr<tdlib::async::ClockPort> clock) {
    for (;;) {
        auto next = notices.recv(shutdown);
        auto notice = co_await std::move(next);
        if (!notice) {
            const auto& e = notice.error();
            if (e.is_cancelled()) {
                TD_DEBUG(kTarget, "pairing-completion forwarder cancelled");
                co_return;
            }
            // Lagging means the receiver fell behind and lost notices, but the channel still
            // works, so the loop goes on with the next one. Returning here would end pairing
            // events for good after one burst.
            if (e.is_lagged()) {
                TD_WARN(kTarget, "pairing-completion forwarder lagged \u2014 some events dropped", {"skipped", e.lagged});
                continue;
            }
            // An error that is neither a cancellation nor a lag is taken as a closed channel, from
            // which no more notices can come.
            TD_DEBUG(kTarget, "pairing-completion forwarder: facade broadcast closed, exiting");
            co_return;
        }
        using Notice = td_application::pairing_inbound::PairingCompletionNotice;
        if (const auto* admitted = std::get_if<Notice::JoinerAdmitted>(&notice->value)) {
            emit_pairing_completed(hub, local_device_id, admitted->joiner_device_id, true, std::nullopt, *clock);
        } else {
            // Relies on the notice having just two alternatives; with a third, `std::get` would
            // throw and end the forwarder. A failure carries its reason but no joiner id.
            const auto& failed = std::get<Notice::PairingFailed>(notice->value);
            emit_pairing_completed(hub, local_device_id, std::nullopt, false, failed.reason, *clock);
        }
    }
}

}  // namespace td_webserver::api::setup_events
