/*
 * Answers health, status, peer, presence and clipboard-restore requests by awaiting facades
 * reached through `state.app` and turning their results into JSON replies. Peer data flows from
 * the roster facade through `to_dto` into a list, and the paired-device list is built from that
 * same list. Failures travel as text in `std::expected` until a handler gives them to
 * `internal_error_response`, which logs the text and keeps it out of the reply. Handlers take the
 * state by value, so it stays alive while they are suspended.
 */
#include "td_webserver/api/routes.hpp"

#include "tdlib/log/log.hpp"

namespace td_webserver::api {
namespace {

constexpr const char* kTarget = "td_webserver::api::routes";

}  // namespace

StatusResponse StatusResponse::create(tdlib::async::Instant started_at, tdlib::async::Instant now) {
    StatusResponse s;
    s.package_version = std::string(API_PACKAGE_VERSION);
    s.api_revision = std::string(API_REVISION);
    // The count is cast to an unsigned type, so a `now` before the start would wrap to a huge
    // number; that case gives 0 instead. Part seconds are dropped: 1999 ms is reported as 1.
    s.uptime_seconds = now > started_at
                           ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count())
                           : 0;
    return s;
}

PeerSnapshotDto to_dto(td_application::facade::roster::facade::PeerSnapshot s) {
    return PeerSnapshotDto{std::move(s.peer_id), std::move(s.device_name), std::move(s.addresses),
                           s.is_paired,          s.connected,             std::move(s.pairing_state)};
}

// Holds `state` by reference across a suspension, so the caller must keep it alive until the
// result arrives; the handlers below do this by owning their copy.
boost::asio::awaitable<std::expected<std::vector<PeerSnapshotDto>, std::string>> list_peer_snapshots(const DaemonApiState& state) {
    auto app = state.app;
    if (!app) co_return std::unexpected(std::string("member roster facade unavailable"));
    auto op = app->list_members();
    auto members = co_await std::move(op);
    if (!members) co_return std::unexpected(members.error().to_string());
    std::vector<PeerSnapshotDto> out;
    out.reserve(members->size());
    // Each member is moved into `to_dto`, which takes it by value, so `members` holds only
    // moved-from entries after this loop.
    for (auto& m : *members) out.push_back(to_dto(std::move(m)));
    co_return out;
}

boost::asio::awaitable<std::expected<std::vector<SpaceMemberDto>, std::string>> list_paired_devices(const DaemonApiState& state) {
    auto op = list_peer_snapshots(state);
    auto peers = co_await std::move(op);
    if (!peers) co_return std::unexpected(peers.error());
    std::vector<SpaceMemberDto> out;
    out.reserve(peers->size());
    // Gives one entry per snapshot, in the same order. A peer without a device name gets an empty
    // string, and the fourth field is left unset because a snapshot has nothing to fill it.
    for (auto& p : *peers)
        out.push_back(SpaceMemberDto{std::move(p.peer_id), p.device_name.value_or(""), std::move(p.pairing_state), std::nullopt,
                                     p.connected});
    co_return out;
}

std::expected<nlohmann::json, std::string> peer_snapshots_to_json(const std::vector<PeerSnapshotDto>& snapshots) {
    // A text that is not UTF-8 fails here as it would in the record writer.
    auto tree = tdlib::json::write_tree(snapshots);
    if (!tree) return std::unexpected(tree.error().to_string());
    return std::move(*tree);
}

namespace routes {

// The error text goes to the log only; the client gets a fixed body, so internal details do not
// leak through a 500.
tdlib::http::Response internal_error_response(std::string_view error) {
    TD_ERROR(kTarget, "daemon API request failed", {"error", error});
    return tdlib::http::json_body_response(500, R"({"error":"internal_error"})");
}

boost::asio::awaitable<tdlib::http::Response> health(DaemonApiState) { co_return json_response(HealthResponse{}); }

boost::asio::awaitable<tdlib::http::Response> status(DaemonApiState state) {
    co_return json_response(StatusResponse::create(state.started_at));
}

boost::asio::awaitable<tdlib::http::Response> peers(DaemonApiState state) {
    auto op = list_peer_snapshots(state);
    auto list = co_await std::move(op);
    if (!list) co_return internal_error_response(list.error());
    co_return json_response(*list);
}

boost::asio::awaitable<tdlib::http::Response> paired_devices(DaemonApiState state) {
    auto op = list_paired_devices(state);
    auto list = co_await std::move(op);
    if (!list) co_return internal_error_response(list.error());
    co_return json_response(*list);
}

boost::asio::awaitable<tdlib::http::Response> refresh_presence(DaemonApiState state) {
    auto facade = state.app ? state.app->space_setup() : nullptr;
    if (!facade) co_return internal_error_response("space setup facade unavailable");
    auto op = facade->refresh_presence();
    auto report = co_await std::move(op);
    if (!report) co_return internal_error_response(report.error().to_string());
    // Saturates instead of letting the narrowing cast wrap: 4294967296 becomes 4294967295, where a
    // plain cast would report 0.
    auto count = [](std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)); };
    co_return json_response(PresenceRefreshResponse{count(report->total), count(report->online), count(report->offline),
                                                    count(report->errors.size())});
}

// `entry_id` is taken by value because the log lines after the await still read it.
boost::asio::awaitable<tdlib::http::Response> restore_clipboard_entry(DaemonApiState state, std::string entry_id) {
    TD_INFO(kTarget, "daemon restore request received", {"entry_id", entry_id});
    auto facade = state.app ? state.app->clipboard_restore() : nullptr;
    if (!facade) co_return internal_error_response("clipboard_restore facade unavailable in this entry point");
    auto op = facade->restore_entry(entry_id);
    auto restored = co_await std::move(op);
    if (restored) {
        TD_INFO(kTarget, "daemon restore request succeeded", {"entry_id", entry_id});
        co_return tdlib::http::json_body_response(200, R"({"success":true})");
    }
    const std::string text = restored.error().to_string();
    TD_WARN(kTarget, "daemon restore request failed", {"entry_id", entry_id}, {"error", text});
    // Only a missing entry is the caller's to handle and gets 404. Any other failure becomes a 500
    // and is logged a second time, at error level, by `internal_error_response`.
    if (restored.error().kind == td_application::facade::clipboard_restore::ClipboardRestoreError::Kind::NotFound)
        co_return tdlib::http::json_body_response(404, R"({"error":"not_found"})");
    co_return internal_error_response(text);
}

tdlib::http::Router health_router(DaemonApiState state) {
    tdlib::http::Router r;
    // The lambda keeps its own copy of the state and passes another to each request's coroutine,
    // so a running request does not depend on the router's copy.
    r.route("GET", "/health", [state](tdlib::http::Request&) { return health(state); });
    return r;
}

}  // namespace routes
}  // namespace td_webserver::api
