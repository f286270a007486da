#pragma once
// GET and PATCH /member/:device_id/sync-preferences: what this device sends to and takes from
// one member of the space.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td_application/errors.hpp"
#include "td_webserver/api/dto/settings.hpp"
#include "td_webserver/api/response.hpp"
#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::api::member {

struct GetMemberSyncPreferencesResponse {
    dto::MemberSyncPreferencesDto data;
    std::int64_t ts = 0;
};
inline auto json_record(tdlib::json::Tag<GetMemberSyncPreferencesResponse>) {
    using tdlib::json::field;
    using R = GetMemberSyncPreferencesResponse;
    return tdlib::json::record<R>("GetMemberSyncPreferencesResponse", field("data", &R::data), field("ts", &R::ts));
}

struct UpdateMemberSyncPreferencesResponse {
    bool success = true;
    dto::MemberSyncPreferencesDto data;
    std::int64_t ts = 0;
};
inline auto json_record(tdlib::json::Tag<UpdateMemberSyncPreferencesResponse>) {
    using tdlib::json::field;
    using R = UpdateMemberSyncPreferencesResponse;
    return tdlib::json::record<R>("UpdateMemberSyncPreferencesResponse", field("success", &R::success),
                                  field("data", &R::data), field("ts", &R::ts));
}

boost::asio::awaitable<tdlib::http::Response> get_member_sync_preferences_handler(DaemonApiState state,
                                                                                  std::string device_id);
// Reads the body before anything else; a refused body is answered in plain text.
boost::asio::awaitable<tdlib::http::Response> update_member_sync_preferences_handler(DaemonApiState state,
                                                                                     std::string device_id,
                                                                                     tdlib::http::Request& req);

// Logs the failure with the route's context; 404 for an unknown member, 500 otherwise.
ApiError map_member_error(std::string_view device_id, std::string_view context, td_application::MemberRosterError error);

// The two routes (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::member
