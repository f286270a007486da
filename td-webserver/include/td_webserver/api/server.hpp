#pragma once
// The local HTTP API: its port, the outer router and the CORS layer around it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/async/cancel.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::api {

// The port of the profile named by TD_PROFILE (read on every call).
std::uint16_t api_port_for_profile();
// The same for a given value of TD_PROFILE (nullopt: not set).
std::uint16_t api_port_for_profile_value(std::optional<std::string_view> value);

std::string api_base_url(std::uint16_t port);
std::string api_ws_url(std::uint16_t port);

// Serves the local API on 127.0.0.1 until `shutdown` is cancelled; the bind error when the port
// cannot be had. `port` defaults to the profile's.
boost::asio::awaitable<std::expected<void, std::string>> start_http_server(DaemonApiState state,
                                                                           tdlib::async::CancellationToken shutdown,
                                                                           std::optional<std::uint16_t> port = std::nullopt);

// The outer router, every route merged in order and wrapped in the CORS layer.
tdlib::http::Handler build_api_handler(const DaemonApiState& state);

// Slots of the outer router that later parts of the API fill, in merge order around the health
// route. Each adds its routes to `outer`; one that adds nothing leaves its paths at 404.
void add_documentation_routes(tdlib::http::Router& outer);
void add_api_routes(tdlib::http::Router& outer, const DaemonApiState& state);
void add_connect_route(tdlib::http::Router& outer, const DaemonApiState& state);
void add_ws_route(tdlib::http::Router& outer, const DaemonApiState& state);

// The CORS layer: answers preflights, adds the headers for allow-listed origins, refuses nothing.
boost::asio::awaitable<tdlib::http::Response> cors_middleware(tdlib::http::Request& req, const tdlib::http::Handler& next);
bool is_allowed_origin(std::string_view origin);
void apply_cors_headers(tdlib::http::Headers& headers, const std::optional<std::string>& allowed_origin);

// The request target with the values of "auth" and "token" query parameters replaced, for logs.
std::string redact_uri(std::string_view target);

}  // namespace td_webserver::api
