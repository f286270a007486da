/*
 * Declares the route, its handler and the JSON shape of the answer: a data object beside a ts
 * number, where a json_record overload next to each struct maps its members to wire names.
 */
#pragma once
// GET /device/me: this device's id and the name it presents itself with.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::device {

struct LocalDeviceInfoDto {
    std::string peer_id;
    std::string device_name;
};
// The Tag argument carries the struct type, so argument-dependent lookup can find the overload in
// the struct's own namespace.
inline auto json_record(tdlib::json::Tag<LocalDeviceInfoDto>) {
    using tdlib::json::field;
    using R = LocalDeviceInfoDto;
    return tdlib::json::record<R>("LocalDeviceInfoDto", field("peerId", &R::peer_id),
                                  field("deviceName", &R::device_name));
}

struct GetLocalDeviceInfoResponse {
    LocalDeviceInfoDto data;
    // Milliseconds, filled by the handler from envelope_timestamp_ms().
    std::int64_t ts = 0;
};
inline auto json_record(tdlib::json::Tag<GetLocalDeviceInfoResponse>) {
    using tdlib::json::field;
    using R = GetLocalDeviceInfoResponse;
    return tdlib::json::record<R>("GetLocalDeviceInfoResponse", field("data", &R::data), field("ts", &R::ts));
}

boost::asio::awaitable<tdlib::http::Response> get_local_device_info_handler(DaemonApiState state);

// The route (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::device
