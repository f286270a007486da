#pragma once
// The sponsor side's pairing outcomes, republished to local API clients on topic "setup".

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_application/pairing_inbound/sponsor_handshake.hpp"
#include "td_webserver/api/events.hpp"
#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"

namespace td_webserver::api::setup_events {

// Publishes one "setup.pairingCompleted" event; nobody connected is not an error.
void emit_pairing_completed(const EventHub& hub, const std::string& sponsor_device_id, std::optional<std::string> joiner_device_id,
                            bool success, std::optional<std::string> reason,
                            const tdlib::async::ClockPort& clock = tdlib::async::SystemClock());

// Republishes every notice until `shutdown` is cancelled or the broadcast closes.
boost::asio::awaitable<void> pairing_completion_forwarder(
    std::string local_device_id, tdlib::async::CancellationToken shutdown, tdlib::async::broadcast::Receiver<td_application::pairing_inbound::PairingCompletionNotice> notices,
    EventHub hub, std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>());

}  // namespace td_webserver::api::setup_events
