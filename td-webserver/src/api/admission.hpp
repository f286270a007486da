#pragma once
// Which requests prove their client to the HTTP server's admission: a valid session token of an
// allowed process, the credential the resource routes and the WebSocket accept.

#include <memory>

#include "td_webserver/api/state.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::api {

// A request carrying "Session <token>" (the Authorization header, else the first "auth" query
// parameter, as the session layer reads it) whose token verifies and names an allowed pid. Costs
// one HMAC; the peer's user is left to the routes, which check it before they serve.
tdlib::http::ProofCheck session_proof(DaemonApiState state,
                                      std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>());

}  // namespace td_webserver::api
