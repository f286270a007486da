#pragma once
// The shell's start-up handshake: POST /lifecycle/ready, POST /lifecycle/retry, GET /lifecycle/status.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::lifecycle {

struct LifecycleStatusResponse {
    std::string state;
};
inline auto json_record(tdlib::json::Tag<LifecycleStatusResponse>) {
    return tdlib::json::record<LifecycleStatusResponse>("LifecycleStatusResponse",
                                                        tdlib::json::field("state", &LifecycleStatusResponse::state));
}

// Opens the capture gate and notifies the ready signal (each when the state has one); 204. A body is ignored.
boost::asio::awaitable<tdlib::http::Response> lifecycle_ready_handler(DaemonApiState state);
// Brings the lifecycle state to Ready, then opens the gate and notifies like ready; 204, or 500.
boost::asio::awaitable<tdlib::http::Response> lifecycle_retry_handler(DaemonApiState state);
// {"state": name}, bare.
boost::asio::awaitable<tdlib::http::Response> get_lifecycle_status_handler(DaemonApiState state);

// The three routes (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::lifecycle
