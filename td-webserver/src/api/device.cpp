/*
 * Answers GET /device/me by asking the app's device facade for the peer id and device name, then
 * wraps both in a time-stamped record; a missing app or facade gives the runtime-unavailable error
 * before anything is awaited.
 */
#include "api/device.hpp"

#include "td_webserver/api/response.hpp"

namespace td_webserver::api::device {

boost::asio::awaitable<tdlib::http::Response> get_local_device_info_handler(DaemonApiState state) {
    auto facade = state.app ? state.app->device() : nullptr;
    if (!facade) co_return ApiError::runtime_unavailable("device facade unavailable").response();
    auto info = co_await facade->local_device_info();
    co_return record_response(
        GetLocalDeviceInfoResponse{{std::move(info.peer_id), std::move(info.device_name)}, envelope_timestamp_ms()});
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    r.route("GET", "/device/me", [state](tdlib::http::Request&) { return get_local_device_info_handler(state); });
    return r;
}

}  // namespace td_webserver::api::device
