/*
 * Defines the request and response messages of the connect exchange and declares its handler and
 * router. A client states its pid and type with an optional token, and the reply carries the
 * session token together with its timing in seconds.
 */
#pragma once
// POST "/auth/connect": a local client trades the local auth token for a session token.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::security::connect {

inline constexpr std::size_t CONNECT_BODY_LIMIT = 16384;
inline constexpr std::int64_t SESSION_TOKEN_LIFETIME_SECS = 300;
// Refreshing at 240 of 300 seconds leaves a client 60 seconds to fetch the next token before the
// current one runs out.
inline constexpr std::int64_t SESSION_TOKEN_REFRESH_AT_SECS = 240;

struct ConnectRequest {
    std::uint32_t pid = 0;
    std::string client_type;
    std::optional<std::string> token;
};

struct ConnectResponse {
    std::string session_token;
    std::int64_t expires_in_secs = SESSION_TOKEN_LIFETIME_SECS;
    std::int64_t refresh_at_secs = SESSION_TOKEN_REFRESH_AT_SECS;
};
inline auto json_record(tdlib::json::Tag<ConnectResponse>) {
    using tdlib::json::field;
    return tdlib::json::record<ConnectResponse>("ConnectResponse", field("sessionToken", &ConnectResponse::session_token),
                                                field("expiresInSecs", &ConnectResponse::expires_in_secs),
                                                field("refreshAtSecs", &ConnectResponse::refresh_at_secs));
}

// 401 {"error":"unauthorized"}.
tdlib::http::Response unauthorized_response();

// `req` is held by reference across suspensions, so the caller must keep the request alive until
// the awaitable finishes; `state` and `clock` are taken by value and live in the coroutine itself.
boost::asio::awaitable<tdlib::http::Response> connect_handler(api::DaemonApiState state, tdlib::http::Request& req,
                                                              std::shared_ptr<tdlib::async::ClockPort> clock);

// POST "/auth/connect" with its body cap.
tdlib::http::Router connect_router(api::DaemonApiState state,
                                   std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>());

}  // namespace td_webserver::security::connect
