#pragma once
// GET and PUT /settings: the stored settings document, and merging a partial document into it.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "td_application/errors.hpp"
#include "td_webserver/api/dto/settings.hpp"
#include "td_webserver/api/response.hpp"
#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::api::settings {

struct GetSettingsResponse {
    dto::SettingsDto data;
    std::int64_t ts = 0;
};
inline auto json_record(tdlib::json::Tag<GetSettingsResponse>) {
    using tdlib::json::field;
    using R = GetSettingsResponse;
    return tdlib::json::record<R>("GetSettingsResponse", field("data", &R::data), field("ts", &R::ts));
}

struct UpdateSettingsResponse {
    bool success = true;
    dto::SettingsDto data;
    std::int64_t ts = 0;
};
inline auto json_record(tdlib::json::Tag<UpdateSettingsResponse>) {
    using tdlib::json::field;
    using R = UpdateSettingsResponse;
    return tdlib::json::record<R>("UpdateSettingsResponse", field("success", &R::success), field("data", &R::data),
                                  field("ts", &R::ts));
}

boost::asio::awaitable<tdlib::http::Response> get_settings_handler(DaemonApiState state);
// Reads the body as a settings patch first; a refused body is answered in plain text and nothing
// is loaded or saved.
boost::asio::awaitable<tdlib::http::Response> update_settings_handler(DaemonApiState state, tdlib::http::Request& req);

// Logs the failure and gives 500 "internal_error" with the facade's text.
ApiError map_settings_error(const td_application::SettingsFacadeError& error);

// The two routes (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::settings
