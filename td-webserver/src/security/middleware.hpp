#pragma once
// The layers of the API routes: the client identity that authentication attaches, and the rate
// limit keyed by it.

#include <cstdint>
#include <memory>
#include <string>

#include "td_webserver/api/state.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::security::middleware {

// The authenticated client process: the decimal text of its pid.
struct ClientId {
    std::string value;
    static ClientId from_pid(std::uint32_t pid) { return ClientId{std::to_string(pid)}; }
};

// 429 {"error":"rate_limit_exceeded","retry_after_secs":60} once the request's client (or
// "unknown" without one) is over its budget; otherwise the rest of the chain.
tdlib::http::Middleware rate_limit_middleware(api::DaemonApiState state);

// Admits requests carrying "Session <token>" (the Authorization header, else the first "auth"
// query parameter) with a valid token of a whitelisted pid from a process of the local user, and
// attaches the token's claims and the ClientId. `clock` gives the wall-clock time for expiry.
tdlib::http::Middleware session_auth_middleware(api::DaemonApiState state,
                                                std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>());

}  // namespace td_webserver::security::middleware
