#pragma once
// GET /ws: the upgrade with its own token and rate checks, the per-connection session with its
// topic subscriptions, and the three tasks beside it (event forwarder, heartbeat, writer).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "td_webserver/api/events.hpp"
#include "td_webserver/api/state.hpp"
#include "td_webserver/security/claims.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mpsc.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/http/websocket.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::ws {

inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 32;
inline constexpr std::size_t CONTROL_QUEUE_CAPACITY = 16;
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{30};
inline constexpr std::chrono::seconds HEARTBEAT_DEADLINE{40};

// Timing of a connection; production values by default.
struct WsOptions {
    tdlib::async::Duration heartbeat_interval = HEARTBEAT_INTERVAL;
    tdlib::async::Duration heartbeat_deadline = HEARTBEAT_DEADLINE;
    // How long a stale connection's close frame may take before its socket is closed.
    tdlib::async::Duration stale_close_grace = std::chrono::seconds(1);
    std::shared_ptr<tdlib::async::MonotonicClock> monotonic = tdlib::async::system_monotonic_clock();
    std::shared_ptr<tdlib::async::ClockPort> wall = std::make_shared<tdlib::async::SystemClock>();
};

enum class WsControl : std::uint8_t { Ping = 0, Close = 1 };

struct WsSubscribeRequest {
    std::string action;
    std::vector<std::string> topics;
};
inline auto json_record(tdlib::json::Tag<WsSubscribeRequest>) {
    using tdlib::json::field;
    return tdlib::json::record<WsSubscribeRequest>("WsSubscribeRequest", field("action", &WsSubscribeRequest::action),
                                                   field("topics", &WsSubscribeRequest::topics))
        .accept_array();
}

inline constexpr std::array<std::string_view, 11> WS_TOPICS = {
    "status", "peers", "paired-devices", "pairing", "pairing/session", "pairing/verification",
    "setup",  "clipboard", "file-transfer", "encryption", "search"};

// The 429 body of an upgrade over the rate limit.
struct WsErrorResponse {
    std::string error = "rate_limit_exceeded";
    std::uint32_t retry_after_secs = 60;
};
inline auto json_record(tdlib::json::Tag<WsErrorResponse>) {
    using tdlib::json::field;
    return tdlib::json::record<WsErrorResponse>("WsErrorResponse", field("error", &WsErrorResponse::error),
                                                field("retryAfterSecs", &WsErrorResponse::retry_after_secs));
}

// A client message as the session acts on it.
struct WsClientMessage {
    bool subscribe = false;           // "action" is exactly "subscribe"
    std::size_t requested = 0;        // names in "topics", known or not
    std::vector<std::string> topics;  // the known names in order, each once (as normalize_topics)
};
// Reads the text of a client message with the rules of WsSubscribeRequest's record (what is
// malformed there is malformed here) without building its values: beyond the text it costs the
// kept names and a few short strings, so a message of any size costs about its own size. The
// error is the first fault found.
std::expected<WsClientMessage, std::string> read_client_message(std::string_view text);

// The known names of `topics` in order, each once.
std::vector<std::string> normalize_topics(const std::vector<std::string>& topics);
// Equal, or "pairing" subscribed and the event topic below "pairing/".
bool topic_matches_subscription(std::string_view subscribed, std::string_view event_topic);

// The compact JSON form of an event: "topic", "type", "sessionId" (null when absent), "ts",
// "payload"; fails on text that is not UTF-8.
std::expected<std::string, std::string> serialize_event(const DaemonWsEvent& event);

struct EncodeError {
    std::string cause;
    std::string to_string() const { return "failed to encode websocket payload"; }
};
// A payload value passes; a failure to make one is wrapped.
std::expected<nlohmann::json, EncodeError> encode_ws_payload(std::expected<nlohmann::json, std::string> value);

// The client's topics; grows only.
class Subscriptions {
public:
    void insert(const std::vector<std::string>& names);
    // The subscribed names matching `event_topic`, in the set's order.
    std::vector<std::string> matching(std::string_view event_topic) const;
    std::set<std::string> names() const;

private:
    mutable std::shared_mutex mu_;
    std::set<std::string> names_;
};

// When the client last answered a ping, on the monotonic clock (nanoseconds since its epoch).
struct PongTracker {
    std::atomic<std::int64_t> last_pong_ns{std::numeric_limits<std::int64_t>::min()};
    void record(tdlib::async::Instant at) { last_pong_ns.store(at.time_since_epoch().count()); }
};

using StaleSignal = std::monostate;

boost::asio::awaitable<void> ws_writer_task(tdlib::http::ws::ServerStream stream, tdlib::async::mpsc::Receiver<DaemonWsEvent> events,
                                            tdlib::async::mpsc::Receiver<WsControl> control);
boost::asio::awaitable<void> ws_heartbeat_task(tdlib::async::mpsc::Sender<WsControl> control,
                                               tdlib::async::mpsc::Sender<StaleSignal> heartbeat_tx,
                                               std::shared_ptr<PongTracker> pongs, WsOptions options);
boost::asio::awaitable<void> ws_event_forwarder(tdlib::async::broadcast::Receiver<DaemonWsEvent> hub,
                                                std::shared_ptr<Subscriptions> subscriptions,
                                                tdlib::async::mpsc::Sender<DaemonWsEvent> events);

// The snapshot event of one topic, if it has one; a failure ends the client's message.
boost::asio::awaitable<std::expected<std::optional<DaemonWsEvent>, std::string>> build_topic_snapshot(const DaemonApiState& state,
                                                                                                   const std::string& topic,
                                                                                                   const tdlib::async::ClockPort& wall);

// One text message of the client; the error's message on failure (the session then ends).
boost::asio::awaitable<std::expected<void, std::string>> handle_client_message(std::string_view text, const DaemonApiState& state,
                                                                               Subscriptions& subscriptions,
                                                                               tdlib::async::mpsc::Sender<DaemonWsEvent>& events,
                                                                               const tdlib::async::ClockPort& wall);

boost::asio::awaitable<void> run_ws_session(tdlib::http::ws::ServerStream stream, DaemonApiState state, std::string client_type,
                                            std::uint32_t pid, std::shared_ptr<PongTracker> pongs, WsOptions options);
boost::asio::awaitable<void> run_ws_connection(tdlib::http::Upgraded connection, DaemonApiState state,
                                               security::claims::SessionTokenClaims claims, WsOptions options = {});

boost::asio::awaitable<tdlib::http::Response> ws_handler(tdlib::http::Request& req, DaemonApiState state, WsOptions options);

// "/ws" for every method (others than GET are refused by the handler itself).
tdlib::http::Router router(DaemonApiState state, WsOptions options = {});

}  // namespace td_webserver::api::ws
