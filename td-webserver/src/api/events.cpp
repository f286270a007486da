/*
 * Creates the broadcast channel for daemon WebSocket events and wraps its sending half in a
 * callable that turns a failed send into an error string.
 */
#include "td_webserver/api/events.hpp"

namespace td_webserver::api {

EventHub new_event_hub() {
    auto ch = tdlib::async::broadcast::channel<DaemonWsEvent>(kEventHubCapacity);
    return std::move(ch.first);
}

DaemonEventSender hub_event_sender(EventHub hub) {
    return [hub = std::move(hub)](DaemonWsEvent e) -> std::expected<void, std::string> {
        if (!hub.send(std::move(e))) return std::unexpected(std::string("no WS subscribers"));
        return {};
    };
}

}  // namespace td_webserver::api
