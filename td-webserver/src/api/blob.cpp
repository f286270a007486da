#include "td_webserver/api/blob.hpp"

#include "td_webserver/api/response.hpp"
#include "tdlib/fs/large_buffer.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::blob {
namespace {

constexpr const char* kTarget = "td_webserver::api::blob";

using td_application::facade::resource::ResolvedResource;
using td_application::facade::resource::ResourceError;
using td_application::facade::resource::ResourceFacade;
using tdlib::http::Request;
using tdlib::http::Response;

std::shared_ptr<ResourceFacade> facade_of(const DaemonApiState& state) {
    return state.app ? state.app->resource() : nullptr;
}

Response facade_unavailable() { return ApiError::runtime_unavailable("resource facade unavailable").response(); }

// The bytes as they are, sent from the block the store read them into; the MIME type comes from
// stored data (possibly a peer's), so the HTTP layer refuses one that may not be sent as a header
// value.
Response bytes_answer(ResolvedResource resource) {
    auto block = std::make_shared<const tdlib::fs::ByteBlock>(std::move(resource.bytes));
    const auto bytes = block->bytes();
    tdlib::http::HeldBody body{block, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}};
    return tdlib::http::bytes_response(200, resource.mime_type.value_or("application/octet-stream"), std::move(body));
}

Response internal_error() { return tdlib::http::text_response(500, "internal error"); }

}  // namespace

boost::asio::awaitable<Response> get_clipboard_blob(DaemonApiState state, std::string blob_id) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = facade->blob(blob_id);
    auto resource = co_await std::move(op);
    if (resource) co_return bytes_answer(std::move(*resource));
    if (resource.error().kind == ResourceError::Kind::NotFound) co_return tdlib::http::text_response(404, "blob not found");
    TD_ERROR(kTarget, "Failed to resolve blob resource", {"error", resource.error().to_string()}, {"blob_id", blob_id});
    co_return internal_error();
}

boost::asio::awaitable<Response> get_clipboard_thumbnail(DaemonApiState state, std::string rep_id) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = facade->thumbnail(rep_id);
    auto resource = co_await std::move(op);
    if (resource) co_return bytes_answer(std::move(*resource));
    if (resource.error().kind == ResourceError::Kind::NotFound) {
        co_return tdlib::http::text_response(404, "thumbnail not found");
    }
    TD_ERROR(kTarget, "Failed to resolve thumbnail resource", {"error", resource.error().to_string()},
             {"rep_id", rep_id});
    co_return internal_error();
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    r.route("GET", "/clipboard/blobs/:blob_id",
            [state](Request& req) { return get_clipboard_blob(state, std::string(req.param("blob_id").value_or(""))); })
        .route("GET", "/clipboard/thumbnails/:rep_id", [state](Request& req) {
            return get_clipboard_thumbnail(state, std::string(req.param("rep_id").value_or("")));
        });
    return r;
}

}  // namespace td_webserver::api::blob
