#pragma once
// The daemon event hub: one broadcast channel of events to local API clients.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tdlib/async/broadcast.hpp"

namespace td_webserver::api {

inline constexpr std::size_t kEventHubCapacity = 64;

// One event to local API clients.
struct DaemonWsEvent {
    std::string topic;
    std::string type;
    std::optional<std::string> session_id;
    std::int64_t ts = 0;  // Unix milliseconds of the UTC wall clock, taken by the producer
    nlohmann::json payload;
};

using EventHub = tdlib::async::broadcast::Sender<DaemonWsEvent>;

// A new hub with its 64 slots; its first receiver is dropped, so sends fail until someone subscribes.
EventHub new_event_hub();

// How producers publish: fails when nobody is subscribed.
using DaemonEventSender = std::function<std::expected<void, std::string>(DaemonWsEvent)>;

// Publishes on `hub`.
DaemonEventSender hub_event_sender(EventHub hub);

}  // namespace td_webserver::api
