#pragma once
// Which requests prove their client to the HTTP server's admission: a valid session token of an
// allowed process, the credential the resource routes and the WebSocket accept.

#include <memory>

#include "td_webserver/api/state.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::api {

// A request carrying a session token, read as the door it goes to reads it (the WebSocket upgrade
// or the session layer), that verifies and names an allowed pid, from a process of the daemon's
// own user; the proof lasts while the token is accepted. Costs one HMAC and, once per connection,
// one lookup of the peer's user that the kernel answers at once.
tdlib::http::ProofCheck session_proof(DaemonApiState state,
                                      std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>());

}  // namespace td_webserver::api
