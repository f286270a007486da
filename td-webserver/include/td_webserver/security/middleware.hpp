#pragma once
// The layers of the API routes: the client identity that authentication attaches, and the rate
// limit keyed by it.

#include <cstdint>
#include <string>

#include "td_webserver/api/state.hpp"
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

}  // namespace td_webserver::security::middleware
