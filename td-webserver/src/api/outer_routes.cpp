// The outer router's slots that no part of the API fills yet: their paths answer 404.
#include "td_webserver/api/server.hpp"

namespace td_webserver::api {

void add_ws_route(tdlib::http::Router&, const DaemonApiState&) {}

}  // namespace td_webserver::api
