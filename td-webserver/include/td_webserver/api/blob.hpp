#pragma once
// The byte routes: a stored blob by its id and a representation's thumbnail, answered as the
// bytes themselves with their MIME type; failures are short plain texts.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::api::blob {

boost::asio::awaitable<tdlib::http::Response> get_clipboard_blob(DaemonApiState state, std::string blob_id);
boost::asio::awaitable<tdlib::http::Response> get_clipboard_thumbnail(DaemonApiState state, std::string rep_id);

// The two routes (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::blob
