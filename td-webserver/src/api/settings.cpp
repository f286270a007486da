/*
 * Reads and updates the stored settings through the settings facade, converting between its types
 * and the API's DTOs. Both handlers look the facade up per request, answer with an error if it is
 * absent, and send facade failures through `map_settings_error`. An update flows from JSON body to
 * patch to facade update, and the reply carries the settings the facade returned.
 */
#include "api/settings.hpp"

#include "td_webserver/api/body.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::settings {
namespace {

constexpr const char* kTarget = "td_webserver::api::settings";

// Returns null when there is no app or no settings facade, so callers test one pointer for both.
// The shared pointer they hold keeps the facade alive across their awaits.
std::shared_ptr<td_application::facade::settings::facade::SettingsFacade> facade_of(const DaemonApiState& state) {
    return state.app ? state.app->settings() : nullptr;
}

tdlib::http::Response facade_unavailable() {
    return ApiError::runtime_unavailable("settings facade unavailable").response();
}

}  // namespace

ApiError map_settings_error(const td_application::SettingsFacadeError& error) {
    const std::string text = error.to_string();
    TD_ERROR(kTarget, "settings facade failed", {"error", text});
    return ApiError::internal_error(text);
}

boost::asio::awaitable<tdlib::http::Response> get_settings_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto loaded = co_await facade->get();
    if (!loaded) co_return map_settings_error(loaded.error()).response();
    co_return record_response(GetSettingsResponse{dto::to_settings_dto(*loaded), envelope_timestamp_ms()});
}

boost::asio::awaitable<tdlib::http::Response> update_settings_handler(DaemonApiState state, tdlib::http::Request& req) {
    auto patch = co_await read_json_body<dto::SettingsPatchDto>(req);
    if (!patch) co_return patch.error().response();
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto update = dto::to_settings_update(std::move(*patch));
    auto saved = co_await facade->update(std::move(update));
    if (!saved) co_return map_settings_error(saved.error()).response();
    // Built from what the facade returned after saving, not from the patch, so the client also
    // sees the fields it did not send.
    co_return record_response(UpdateSettingsResponse{true, dto::to_settings_dto(*saved), envelope_timestamp_ms()});
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    r.route("GET", "/settings", [state](tdlib::http::Request&) { return get_settings_handler(state); })
        .route("PUT", "/settings", [state](tdlib::http::Request& req) { return update_settings_handler(state, req); });
    return r;
}

}  // namespace td_webserver::api::settings
