#pragma once
// The storage routes: the profile's disk use and the clean-up of its cache directory. Answers are
// generic JSON values (keys in alphabetical order) and never carry an error text.

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::storage {

struct ClearCacheRequest {
    bool confirmed = false;
};
inline auto json_record(tdlib::json::Tag<ClearCacheRequest>) {
    using tdlib::json::field;
    return tdlib::json::record<ClearCacheRequest>("ClearCacheRequest", field("confirmed", &ClearCacheRequest::confirmed))
        .accept_array();
}

boost::asio::awaitable<tdlib::http::Response> get_storage_stats_handler(DaemonApiState state);
// Reads the body first; without "confirmed": true the facade is not called.
boost::asio::awaitable<tdlib::http::Response> clear_cache_handler(DaemonApiState state, tdlib::http::Request& req);

// The two routes (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::storage
