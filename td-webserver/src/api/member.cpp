/*
 * Reads and patches the sync preferences of one member through the roster facade. The router takes
 * the device id from the path, the handler awaits the roster, and the result goes out as a record
 * stamped with the current envelope time. Roster failures from both handlers pass through
 * map_member_error, which picks the status, while a missing app or roster is answered earlier as
 * runtime unavailable.
 */
#include "api/member.hpp"

#include <fmt/format.h>

#include "td_webserver/api/body.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::member {
namespace {

constexpr const char* kTarget = "td_webserver::api::member";

tdlib::http::Response roster_unavailable() {
    return ApiError::runtime_unavailable("member roster facade unavailable").response();
}

}  // namespace

ApiError map_member_error(std::string_view device_id, std::string_view context, td_application::MemberRosterError error) {
    // Logged before the kinds are told apart, so a 404 leaves a trace as well as a 500.
    TD_ERROR(kTarget, "member handler failed", {"error", error.to_string()}, {"device_id", std::string(device_id)},
             {"context", std::string(context)});
    // For device id `abc` the client reads "member `abc` not found"; other kinds carry the error's
    // own text.
    if (error.kind == td_application::MemberRosterError::Kind::NotFound)
        return ApiError::not_found(fmt::format("member `{}` not found", device_id));
    return ApiError::internal_error(error.to_string());
}

boost::asio::awaitable<tdlib::http::Response> get_member_sync_preferences_handler(DaemonApiState state,
                                                                                  std::string device_id) {
    auto roster = state.app ? state.app->roster() : nullptr;
    if (!roster) co_return roster_unavailable();
    auto prefs = co_await roster->get_sync_preferences(device_id);
    if (!prefs)
        co_return map_member_error(device_id, "get_member_sync_preferences", std::move(prefs.error())).response();
    co_return record_response(
        GetMemberSyncPreferencesResponse{dto::to_member_sync_preferences_dto(*prefs), envelope_timestamp_ms()});
}

boost::asio::awaitable<tdlib::http::Response> update_member_sync_preferences_handler(DaemonApiState state,
                                                                                     std::string device_id,
                                                                                     tdlib::http::Request& req) {
    // A key the preferences do not have would otherwise be answered as a change made.
    auto body = co_await read_json_body<dto::MemberSyncPreferencesPatchDto>(req, UnknownMembers::Refuse);
    // Returning here first means a bad body gets its own refusal even when the roster is missing.
    if (!body) co_return body.error().response();
    auto roster = state.app ? state.app->roster() : nullptr;
    if (!roster) co_return roster_unavailable();
    // The reply is built from what the roster returns, not from the body, so it also shows fields
    // the patch left out.
    auto merged = co_await roster->update_sync_preferences(device_id, dto::to_member_sync_preferences_patch(*body));
    if (!merged)
        co_return map_member_error(device_id, "update_member_sync_preferences", std::move(merged.error())).response();
    co_return record_response(
        UpdateMemberSyncPreferencesResponse{true, dto::to_member_sync_preferences_dto(*merged), envelope_timestamp_ms()});
}

tdlib::http::Router router(DaemonApiState state) {
    constexpr const char* path = "/member/:device_id/sync-preferences";
    tdlib::http::Router r;
    r.route("GET", path,
            [state](tdlib::http::Request& req) {
                // The id is copied into a string, so the handler does not need the request; a
                // missing parameter becomes an empty id.
                return get_member_sync_preferences_handler(state, std::string(req.param("device_id").value_or("")));
            })
        .route("PATCH", path, [state](tdlib::http::Request& req) {
            // The request goes on by reference and is read inside the coroutine, so it must stay
            // alive until the coroutine ends.
            return update_member_sync_preferences_handler(state, std::string(req.param("device_id").value_or("")), req);
        });
    return r;
}

}  // namespace td_webserver::api::member
