#pragma once
// POST /pairing/unpair: removes a paired device from this device's roster (local only).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::pairing {

struct UnpairDeviceRequest {
    std::string peer_id;
};
inline auto json_record(tdlib::json::Tag<UnpairDeviceRequest>) {
    using tdlib::json::field;
    return tdlib::json::record<UnpairDeviceRequest>("UnpairDeviceRequest", field("peerId", &UnpairDeviceRequest::peer_id))
        .accept_array();
}

// Reads the body before anything else; 204 on success.
boost::asio::awaitable<tdlib::http::Response> handle_unpair_device(DaemonApiState state, tdlib::http::Request& req);

// The route (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::pairing
