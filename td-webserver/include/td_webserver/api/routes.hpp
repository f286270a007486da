/*
 * Shapes the JSON records of the daemon-level routes and declares the coroutines that answer them.
 * Each record is a plain struct with a json_record overload that binds its members to the
 * camelCase keys clients see. The list functions return either DTOs or an error string, while the
 * route handlers always end in an HTTP response. Handlers take DaemonApiState by value, whereas
 * the list functions borrow it from their caller.
 */
#pragma once
// The daemon's own answers: health, status, peers, members and presence, and the shared answer
// helpers of every handler.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_application/facade/roster/facade.hpp"
#include "td_core/build_version.hpp"
#include "td_webserver/api/response.hpp"
#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api {

// A view of the build constant, not a copy; the records below that carry it turn it into an owned
// std::string.
inline constexpr std::string_view API_PACKAGE_VERSION = td_core::kBuildVersion;
inline constexpr std::string_view API_REVISION = "setup-pairing-http-routes-v2-event-wired";

// The defaults make a default-constructed value a complete answer, so nothing has to be filled in
// before it is written.
struct HealthResponse {
    std::string status = "ok";
    std::string package_version = std::string(API_PACKAGE_VERSION);
    std::string api_revision = std::string(API_REVISION);
};
// The Tag argument carries no data: it selects the overload by type, and its template argument
// lets argument-dependent lookup find the function in this namespace. Keep each overload beside
// its struct for that reason.
inline auto json_record(tdlib::json::Tag<HealthResponse>) {
    using tdlib::json::field;
    // The quoted keys are the contract with clients. A member can be renamed freely as long as its
    // key stays, so package_version keeps being written as "packageVersion".
    return tdlib::json::record<HealthResponse>("HealthResponse", field("status", &HealthResponse::status),
                                               field("packageVersion", &HealthResponse::package_version),
                                               field("apiRevision", &HealthResponse::api_revision));
}

struct WorkerStatusDto {
    std::string name;
    std::string health;
};
inline auto json_record(tdlib::json::Tag<WorkerStatusDto>) {
    using tdlib::json::field;
    return tdlib::json::record<WorkerStatusDto>("WorkerStatusDto", field("name", &WorkerStatusDto::name),
                                                field("health", &WorkerStatusDto::health));
}

// Unlike HealthResponse, the two version strings have no default, so a value built without setting
// them carries empty text.
struct StatusResponse {
    std::string package_version;
    std::string api_revision;
    // Unsigned, so a negative difference has to be clamped before it is stored: -1 second
    // converted directly would become 18446744073709551615.
    std::uint64_t uptime_seconds = 0;
    std::vector<WorkerStatusDto> workers;  // always empty

    // Uptime in whole seconds since `started_at` (zero if the clock reads earlier).
    static StatusResponse create(tdlib::async::Instant started_at, tdlib::async::Instant now = std::chrono::steady_clock::now());
};
inline auto json_record(tdlib::json::Tag<StatusResponse>) {
    using tdlib::json::field;
    // The "workers" key is part of the answer even though the list is empty; its elements would be
    // written through WorkerStatusDto's own json_record.
    return tdlib::json::record<StatusResponse>("StatusResponse", field("packageVersion", &StatusResponse::package_version),
                                               field("apiRevision", &StatusResponse::api_revision),
                                               field("uptimeSeconds", &StatusResponse::uptime_seconds),
                                               field("workers", &StatusResponse::workers));
}

struct PeerSnapshotDto {
    std::string peer_id;
    // Optional, so a peer without a known name differs from one whose name is empty;
    // SpaceMemberDto has a plain string instead.
    std::optional<std::string> device_name;
    std::vector<std::string> addresses;
    // Starts as true, so code that fills this for an unpaired peer must set false explicitly;
    // `connected` starts the other way round.
    bool is_paired = true;
    bool connected = false;
    std::string pairing_state;
};
inline auto json_record(tdlib::json::Tag<PeerSnapshotDto>) {
    using tdlib::json::field;
    return tdlib::json::record<PeerSnapshotDto>("PeerSnapshotDto", field("peerId", &PeerSnapshotDto::peer_id),
                                                field("deviceName", &PeerSnapshotDto::device_name),
                                                field("addresses", &PeerSnapshotDto::addresses),
                                                field("isPaired", &PeerSnapshotDto::is_paired),
                                                field("connected", &PeerSnapshotDto::connected),
                                                field("pairingState", &PeerSnapshotDto::pairing_state));
}

struct SpaceMemberDto {
    std::string peer_id;
    std::string device_name;
    std::string pairing_state;
    // Milliseconds. Absence stands for "no time known"; a 0 in its place would read as a real
    // instant.
    std::optional<std::int64_t> last_seen_at_ms;
    bool connected = false;
};
inline auto json_record(tdlib::json::Tag<SpaceMemberDto>) {
    using tdlib::json::field;
    return tdlib::json::record<SpaceMemberDto>("SpaceMemberDto", field("peerId", &SpaceMemberDto::peer_id),
                                               field("deviceName", &SpaceMemberDto::device_name),
                                               field("pairingState", &SpaceMemberDto::pairing_state),
                                               field("lastSeenAtMs", &SpaceMemberDto::last_seen_at_ms),
                                               field("connected", &SpaceMemberDto::connected));
}

// All four counters start at zero, so a refresh that touches nobody still answers with complete
// numbers. The type does not tie them to each other; whoever fills it keeps them consistent.
struct PresenceRefreshResponse {
    std::uint32_t total = 0;
    std::uint32_t online = 0;
    std::uint32_t offline = 0;
    std::uint32_t errors = 0;
};
inline auto json_record(tdlib::json::Tag<PresenceRefreshResponse>) {
    using tdlib::json::field;
    return tdlib::json::record<PresenceRefreshResponse>(
        "PresenceRefreshResponse", field("total", &PresenceRefreshResponse::total),
        field("online", &PresenceRefreshResponse::online), field("offline", &PresenceRefreshResponse::offline),
        field("errors", &PresenceRefreshResponse::errors));
}

// The fixed part of the path only; the entry id follows it as a further segment.
inline constexpr std::string_view CLIPBOARD_RESTORE_PATH = "/clipboard/restore";

// Takes the snapshot by value, so a caller that is done with it can move it in and avoid copying
// its strings.
PeerSnapshotDto to_dto(td_application::facade::roster::facade::PeerSnapshot s);

// `state` is held by reference across suspensions, so the caller must keep it alive until the
// awaited result arrives. Awaiting the call directly does that; spawning it detached with a
// temporary would leave the reference dangling.
boost::asio::awaitable<std::expected<std::vector<PeerSnapshotDto>, std::string>> list_peer_snapshots(const DaemonApiState& state);
boost::asio::awaitable<std::expected<std::vector<SpaceMemberDto>, std::string>> list_paired_devices(const DaemonApiState& state);
// A generic JSON array, keys of each object in ascending order.
std::expected<nlohmann::json, std::string> peer_snapshots_to_json(const std::vector<PeerSnapshotDto>& snapshots);

namespace routes {

// 500 {"error":"internal_error"}; the error's text goes to the ERROR log line only.
tdlib::http::Response internal_error_response(std::string_view error);

// The record as JSON with "application/json", or 500 plain text with the writer's error.
template <class T>
tdlib::http::Response json_response(const T& record, unsigned status = 200) {
    // The status asked for holds only if writing succeeds: json_response(r, 202) answers 202 with
    // the record, but 500 when r cannot be written.
    return record_response(record, status);
}

// The state is a by-value parameter, so it lives in the coroutine frame and stays valid over every
// suspension, whatever happens to the caller's copy. The handlers below follow the same rule.
boost::asio::awaitable<tdlib::http::Response> health(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> status(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> peers(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> paired_devices(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> refresh_presence(DaemonApiState state);

// POST "/clipboard/restore/:entry_id": puts a history entry back on the system clipboard.
boost::asio::awaitable<tdlib::http::Response> restore_clipboard_entry(DaemonApiState state, std::string entry_id);

// GET "/health".
tdlib::http::Router health_router(DaemonApiState state);

// Every resource route, behind the rate limiter and, outside it, the session layer. `clock` is
// the wall clock of session-token expiry.
tdlib::http::Router api_router(DaemonApiState state,
                               std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>());

}  // namespace routes
}  // namespace td_webserver::api
