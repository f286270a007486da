/*
 * Answers the clipboard history routes. Each handler fetches the history facade, awaits one call
 * on it and turns the outcome into a JSON envelope, an empty answer or an API error; without a
 * facade the answer is the unavailable error. Results are moved piece by piece into the response
 * DTOs, so a field must be read before it is moved out.
 */
#include "td_webserver/api/clipboard.hpp"

#include "td_webserver/api/body.hpp"
#include "td_webserver/api/response.hpp"
#include "tdlib/text/encoding.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_webserver::api::clipboard {
namespace {

using tdlib::http::Request;
using tdlib::http::Response;
using HistoryFacade = td_application::facade::clipboard_history::ClipboardHistoryFacade;

// Null both when the state has no app and when the app has no history facade; the handlers test
// for it before each use.
std::shared_ptr<HistoryFacade> facade_of(const DaemonApiState& state) {
    return state.app ? state.app->clipboard_history() : nullptr;
}

Response facade_unavailable() {
    return ApiError::runtime_unavailable("clipboard history facade unavailable").response();
}

// A view without ownership, valid only as long as the bytes it was made from.
std::string_view as_text(const td_core::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

namespace {
// The query string is read before the handler runs; a refusal is the HTTP layer's plain 400.
boost::asio::awaitable<Response> list_entries_from_query(DaemonApiState state, const Request& req) {
    auto params = tdlib::http::read_query<query::PaginationParams>(req.query());
    if (!params) co_return tdlib::http::query_error_response(params.error());
    auto op = list_entries(std::move(state), *params);
    co_return co_await std::move(op);
}
}  // namespace

// The loop relies on the call advancing `it` past the URL it took a host from, and ends once no
// further host is found. A URL without one adds nothing, so the result can be shorter than the
// input and positions in the two lists need not match. Hosts are not deduplicated: two links to
// one site list it twice.
std::vector<std::string> link_domains_of(const std::vector<std::string>& link_urls) {
    std::vector<std::string> hosts;
    auto it = link_urls.cbegin();
    while (auto host = td_application::usecases::list_entries::first_parsable_url(it, link_urls.cend()))
        hosts.push_back(std::move(*host));
    return hosts;
}

EntryProjectionResponseDto EntryProjectionResponseDto::from_projection(
    td_application::facade::clipboard_history::EntryProjection p) {
    EntryProjectionResponseDto d;
    d.id = std::move(p.id);
    d.preview = std::move(p.preview);
    d.has_detail = p.has_detail;
    d.size_bytes = p.size_bytes;
    d.captured_at = p.captured_at;
    d.content_type = std::move(p.content_type);
    d.thumbnail_url = std::move(p.thumbnail_url);
    d.is_encrypted = p.is_encrypted;
    d.is_favorited = p.is_favorited;
    d.updated_at = p.updated_at;
    d.active_time = p.active_time;
    d.file_transfer_status = std::move(p.file_transfer_status);
    d.file_transfer_reason = std::move(p.file_transfer_reason);
    // Has to come before the next line, which moves the URLs away. Without URLs the domains keep
    // their default.
    if (p.link_urls) d.link_domains = link_domains_of(*p.link_urls);
    d.link_urls = std::move(p.link_urls);
    d.file_sizes = std::move(p.file_sizes);
    // Stored as the image header's unsigned dimensions; the API writes them as signed 32-bit.
    if (p.image_width) d.image_width = static_cast<std::int32_t>(*p.image_width);
    if (p.image_height) d.image_height = static_cast<std::int32_t>(*p.image_height);
    return d;
}

boost::asio::awaitable<Response> list_entries(DaemonApiState state, query::PaginationParams params) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    // A limit that is too large is lowered to the maximum, not refused, so a client may get fewer
    // rows than it asked for and should go on from nextOffset.
    auto op = facade->list_entries_page(std::min(params.limit, kMaxPageSize), params.offset);
    auto page = co_await std::move(op);
    if (!page) co_return ApiError::internal_error(page.error().to_string()).response();
    std::vector<EntryProjectionResponseDto> out;
    out.reserve(page->rows.size());
    for (auto& p : page->rows) out.push_back(EntryProjectionResponseDto::from_projection(std::move(p)));
    // Past entries that do not open, the next page starts further on than offset plus limit.
    tdlib::json::Json envelope = tdlib::json::Json::object();
    // Built by hand, since nextOffset stands beside data at the top level of the envelope.
    envelope["data"] = tdlib::json::encode(out);
    envelope["nextOffset"] = page->next_offset;
    co_return detail::finish_envelope(std::move(envelope), 200);
}

boost::asio::awaitable<Response> get_entry(DaemonApiState state, std::string id) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = facade->get_entry_detail(std::move(id));
    auto detail = co_await std::move(op);
    // The facade's error is classified to choose the answer, here and in the resource and delete
    // handlers; a failed list, stats or clear is always an internal error.
    if (!detail) co_return classify_entry_error_message(std::move(detail.error())).into_api_error().response();
    // The content may be arbitrary bytes, but JSON needs valid text, so invalid sequences are
    // replaced. A stray byte 0xFF becomes U+FFFD, three bytes in UTF-8, so the text's length can
    // differ from size_bytes, which is passed on as the facade gave it.
    EntryDetailDto dto{std::move(detail->id), tdlib::text::decode_utf8_lossy(as_text(*detail->content)),
                       detail->size_bytes,    detail->created_at_ms,
                       detail->active_time_ms, std::move(detail->mime_type)};
    co_return envelope_response(dto);
}

boost::asio::awaitable<Response> get_entry_resource(DaemonApiState state, std::string id) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = facade->get_entry_resource(std::move(id));
    auto resource = co_await std::move(op);
    if (!resource) co_return classify_entry_error_message(std::move(resource.error())).into_api_error().response();
    EntryResourceDto dto;
    dto.mime_type = std::move(resource->mime_type);
    dto.size_bytes = resource->size_bytes;
    // A blob is named, not sent: id "a1" gives the url "/clipboard/blobs/a1", to be fetched in a
    // second request. The type and size above are filled in either way.
    if (resource->blob_id) {
        dto.blob_id = resource->blob_id->str();
        dto.url = "/clipboard/blobs/" + resource->blob_id->str();
    } else {
        // Base64 makes the data a third larger, 300 bytes becoming 400 characters, while
        // size_bytes still comes from the resource itself.
        dto.inline_data = tdlib::text::base64_encode(resource->inline_data ? as_text(*resource->inline_data) : "");
    }
    co_return envelope_response(dto);
}

boost::asio::awaitable<Response> get_stats(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = facade->get_stats();
    auto stats = co_await std::move(op);
    if (!stats) co_return ApiError::internal_error(stats.error().to_string()).response();
    co_return envelope_response(ClipboardStatsDto{stats->total_items, stats->total_size});
}

// The request is taken by reference and read across a suspension, so it has to outlive this
// coroutine; the id is an owned copy.
boost::asio::awaitable<Response> toggle_favorite(DaemonApiState state, std::string id, Request& req) {
    auto read = read_json_body<ToggleFavoriteRequest>(req);
    auto body = co_await std::move(read);
    // The body is checked before the facade, so a bad one is reported even when the facade is
    // missing. Any failure to read it gets this same message, whatever the cause.
    if (!body) co_return ApiError::bad_request("missing isFavorited field").response();
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = facade->toggle_favorite(std::move(id), body->is_favorited);
    auto done = co_await std::move(op);
    if (!done) {
        using Kind = td_application::facade::clipboard_history::ToggleFavoriteError::Kind;
        if (done.error().kind == Kind::NotFound) co_return ApiError::not_found("entry not found").response();
        co_return ApiError::internal_error(done.error().to_string()).response();
    }
    // Reports that the change was made, not the new state: it is true for clearing a favorite as
    // well as for setting one.
    co_return envelope_response(ToggleFavoriteResultDto{true});
}

boost::asio::awaitable<Response> delete_entry(DaemonApiState state, std::string id) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = facade->delete_entry(std::move(id));
    auto done = co_await std::move(op);
    if (!done) co_return classify_entry_error_message(std::move(done.error())).into_api_error().response();
    co_return no_content_response();
}

boost::asio::awaitable<Response> clear_history(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = facade->clear_history();
    auto cleared = co_await std::move(op);
    // Only a clear that fails as a whole ends here. If single entries fail, the answer is still a
    // success, and the client has to look at the failed entries listed beside the count.
    if (!cleared) co_return ApiError::internal_error(cleared.error().to_string()).response();
    ClearHistoryResultDto dto;
    dto.deleted_count = cleared->deleted_count;
    dto.failed_entries.reserve(cleared->failed_entries.size());
    for (auto& f : cleared->failed_entries) dto.failed_entries.push_back({std::move(f.entry_id), std::move(f.error)});
    co_return envelope_response(dto);
}

tdlib::http::Router router(DaemonApiState state) {
    // Returns an owned string, so the id handed to a handler does not depend on the request's
    // storage.
    auto id_of = [](const Request& req) { return std::string(req.param("id").value_or("")); };
    tdlib::http::Router r;
    // The query or body is read inside the coroutine for listing and for favorites, which is why
    // these two pass the request on; the others need at most the id.
    r.route("GET", "/clipboard/entries", [state](Request& req) { return list_entries_from_query(state, req); })
        .route("POST", "/clipboard/entries/clear", [state](Request&) { return clear_history(state); })
        .route("GET", "/clipboard/entries/:id", [state, id_of](Request& req) { return get_entry(state, id_of(req)); })
        .route("DELETE", "/clipboard/entries/:id",
               [state, id_of](Request& req) { return delete_entry(state, id_of(req)); })
        .route("POST", "/clipboard/entries/:id/favorite",
               [state, id_of](Request& req) { return toggle_favorite(state, id_of(req), req); })
        .route("GET", "/clipboard/stats", [state](Request&) { return get_stats(state); })
        .route("GET", "/clipboard/entries/:id/resource",
               [state, id_of](Request& req) { return get_entry_resource(state, id_of(req)); });
    return r;
}

}  // namespace td_webserver::api::clipboard
