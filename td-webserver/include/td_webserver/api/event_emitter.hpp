#pragma once
// The local API's host-event emitter: application happenings become events on the daemon event
// hub, and the JSON value writers that event payloads are built with.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "td_core/host_event.hpp"
#include "td_webserver/api/events.hpp"
#include "tdlib/async/clock.hpp"

namespace td_webserver::api::event_emitter {

// Field writers into a JSON object (a null value becomes an empty object first). Each fails only
// when `target` is neither an object nor null; the first failure ends the payload.
using WriteResult = std::expected<void, std::string>;
WriteResult write_text(nlohmann::json& target, std::string_view key, std::string_view value);
WriteResult write_optional_text(nlohmann::json& target, std::string_view key, const std::optional<std::string>& value);
WriteResult write_bool(nlohmann::json& target, std::string_view key, bool value);
WriteResult write_u64(nlohmann::json& target, std::string_view key, std::uint64_t value);
WriteResult write_optional_u64(nlohmann::json& target, std::string_view key, std::optional<std::uint64_t> value);
WriteResult write_text_list(nlohmann::json& target, std::string_view key, const std::vector<std::string>& values);

// Payload records of the four host events and their JSON values (keys in ascending order).
struct ClipboardNewContentPayload {
    std::string entry_id;
    std::string origin;  // "local" or "remote"
    std::string preview;
};
struct ClipboardIncomingPendingPayload {
    std::string entry_id;
    std::vector<std::string> filenames;
    std::string from_device;
    std::optional<std::uint64_t> total_bytes;  // key left out when unknown
};
struct TransferStatusChangedPayload {
    std::string entry_id;
    std::optional<std::string> reason;  // key left out when absent
    std::string status;
    std::string transfer_id;
};
struct TransferProgressPayload {
    std::uint64_t bytes_transferred = 0;
    std::string direction;  // "Sending" or "Receiving"
    std::optional<std::string> entry_id;     // null when unknown
    std::string peer_id;
    std::optional<std::uint64_t> total_bytes;  // null when unknown
    std::string transfer_id;
};

std::expected<nlohmann::json, std::string> to_json(const ClipboardNewContentPayload& p);
std::expected<nlohmann::json, std::string> to_json(const ClipboardIncomingPendingPayload& p);
std::expected<nlohmann::json, std::string> to_json(const TransferStatusChangedPayload& p);
std::expected<nlohmann::json, std::string> to_json(const TransferProgressPayload& p);

// The event a host event becomes (topic, type and payload; ts and session id left to the caller).
struct MappedEvent {
    std::string topic;
    std::string type;
    std::expected<nlohmann::json, std::string> payload;
};
MappedEvent map_host_event(const td_core::HostEvent& event);

class DaemonApiEventEmitter final : public td_core::HostEventEmitterPort {
public:
    explicit DaemonApiEventEmitter(EventHub hub,
                                   std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>());

    // Publishes the event on the hub; always succeeds, also when nobody listens.
    std::expected<void, td_core::HostEventError> emit(const td_core::HostEvent& event) override;

private:
    EventHub hub_;
    std::shared_ptr<tdlib::async::ClockPort> clock_;
};

}  // namespace td_webserver::api::event_emitter
