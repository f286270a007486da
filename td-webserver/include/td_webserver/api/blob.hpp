#pragma once
// The byte routes: a stored blob by its id and a representation's thumbnail, answered as the
// bytes themselves with their MIME type; failures are short plain texts.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::api::blob {

// The blocks that answers being written still hold, by what they answer: a request for the same
// bytes while another is being sent shares that copy instead of reading its own.
class HeldBlocks;

boost::asio::awaitable<tdlib::http::Response> get_clipboard_blob(DaemonApiState state, std::string blob_id,
                                                                 std::shared_ptr<HeldBlocks> held = nullptr);
boost::asio::awaitable<tdlib::http::Response> get_clipboard_thumbnail(DaemonApiState state, std::string rep_id,
                                                                      std::shared_ptr<HeldBlocks> held = nullptr);

// The two routes (without the API's layers), sharing one set of held blocks.
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::blob
