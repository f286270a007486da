// The resource routes of the local API, one router per module in the order of assembly, all behind
// the rate limiter and the session layer.
#include <fmt/format.h>

#include "api/device.hpp"
#include "api/encryption.hpp"
#include "api/lifecycle.hpp"
#include "api/member.hpp"
#include "api/settings.hpp"
#include "api/upgrade.hpp"
#include "security/connect.hpp"
#include "security/middleware.hpp"
#include "td_webserver/api/blob.hpp"
#include "td_webserver/api/clipboard.hpp"
#include "td_webserver/api/pairing.hpp"
#include "td_webserver/api/routes.hpp"
#include "td_webserver/api/search.hpp"
#include "td_webserver/api/server.hpp"
#include "td_webserver/api/storage.hpp"
#include "td_webserver/api/v2/setup.hpp"

namespace td_webserver::api {
namespace {
using tdlib::http::Request;
using tdlib::http::Router;
}  // namespace

namespace routes {

// Each handler captures its own copy of the state, while the clock goes to the session layer
// alone.
Router api_router(DaemonApiState state, std::shared_ptr<tdlib::async::ClockPort> clock) {
    Router r;
    r.merge(clipboard::router(state))
        .merge(search::router(state))
        .merge(device::router(state))
        .merge(member::router(state))
        .merge(settings::router(state))
        .merge(v2::setup::router(state))
        .merge(encryption::router(state))
        .merge(storage::router(state))
        .merge(pairing::router(state))
        .merge(blob::router(state))
        .merge(upgrade::router(state));
    r.route("GET", "/status", [state](Request&) { return status(state); })
        .route("GET", "/peers", [state](Request&) { return peers(state); })
        .route("GET", "/paired-devices", [state](Request&) { return paired_devices(state); })
        .route("POST", "/presence/refresh", [state](Request&) { return refresh_presence(state); });
    r.merge(lifecycle::router(state));
    // The parameter is dereferenced without a fallback, which holds only while the pattern itself
    // names entry_id; rename both together.
    r.route("POST", fmt::format("{}/:entry_id", CLIPBOARD_RESTORE_PATH),
            [state](Request& req) { return restore_clipboard_entry(state, std::string(*req.param("entry_id"))); });
    // The limiter counts by the client id that authentication attaches and puts requests without
    // one under the shared key "unknown". The session layer therefore has to stay outside it, and
    // both are added once the routes are in place.
    r.layer(security::middleware::rate_limit_middleware(state));
    r.layer(security::middleware::session_auth_middleware(state, std::move(clock)));
    return r;
}

}  // namespace routes

// No clock is passed, so the session layer gets the default one from the declaration of
// api_router.
void add_api_routes(Router& outer, const DaemonApiState& state) { outer.merge(routes::api_router(state)); }

// Merged beside the resource routes and not through api_router, so the two layers added there do
// not cover connecting.
void add_connect_route(Router& outer, const DaemonApiState& state) { outer.merge(security::connect::connect_router(state)); }

}  // namespace td_webserver::api
