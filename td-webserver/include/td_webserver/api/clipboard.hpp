/*
 * Defines the JSON shapes of the history routes and declares the coroutines that answer them. Each
 * shape is a plain struct with a json_record overload beside it that maps its snake_case members
 * to the camelCase names on the wire, so a new member has to be added in both places. List entries
 * come from the application layer's projection by way of from_projection, while the other shapes
 * are filled directly. The handlers share nothing here but the state passed to each, and only the
 * favorite route takes the request, since it alone reads a body.
 */
#pragma once
// The clipboard history routes: the list page, one entry's text and resource, statistics, the
// favorite acknowledgement, deleting one entry and clearing the history.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_application/facade/clipboard_history/facade.hpp"
#include "td_webserver/api/query.hpp"
#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::clipboard {

// Pages larger than this are cut down to it.
inline constexpr std::uint64_t kMaxPageSize = 1000;

// One listed entry; absent optional members are left out of the written object.
struct EntryProjectionResponseDto {
    std::string id;
    std::string preview;
    bool has_detail = false;
    std::int64_t size_bytes = 0;
    std::int64_t captured_at = 0;
    std::string content_type;
    std::optional<std::string> thumbnail_url;
    bool is_encrypted = false;
    bool is_favorited = false;
    std::int64_t updated_at = 0;
    std::int64_t active_time = 0;
    std::optional<std::string> file_transfer_status;
    std::optional<std::string> file_transfer_reason;
    std::optional<std::vector<std::string>> link_urls;
    // Not parallel to link_urls: a URL without a host adds nothing here. Three URLs of which the
    // second has no host give two domains, and the domain at index 1 then belongs to the URL at
    // index 2.
    std::optional<std::vector<std::string>> link_domains;
    std::optional<std::vector<std::int64_t>> file_sizes;
    std::optional<std::int32_t> image_width;
    std::optional<std::int32_t> image_height;

    // The projection's members with the link domains derived from its link URLs.
    static EntryProjectionResponseDto from_projection(td_application::facade::clipboard_history::EntryProjection p);
};
// The Tag argument carries no data and only selects the overload. Argument-dependent lookup finds
// it through the DTO's namespace, so it has to stay in the same namespace as the struct.
inline auto json_record(tdlib::json::Tag<EntryProjectionResponseDto>) {
    using tdlib::json::field;
    using D = EntryProjectionResponseDto;
    // The quoted names are the wire format: a C++ member can be renamed freely, a literal cannot
    // without breaking clients. Every optional member here carries omit_if_none; a new one added
    // without it would not be left out when absent.
    return tdlib::json::record<D>(
        "EntryProjectionResponseDto", field("id", &D::id), field("preview", &D::preview),
        field("hasDetail", &D::has_detail), field("sizeBytes", &D::size_bytes), field("capturedAt", &D::captured_at),
        field("contentType", &D::content_type), field("thumbnailUrl", &D::thumbnail_url).omit_if_none(),
        field("isEncrypted", &D::is_encrypted), field("isFavorited", &D::is_favorited),
        field("updatedAt", &D::updated_at), field("activeTime", &D::active_time),
        field("fileTransferStatus", &D::file_transfer_status).omit_if_none(),
        field("fileTransferReason", &D::file_transfer_reason).omit_if_none(),
        field("linkUrls", &D::link_urls).omit_if_none(), field("linkDomains", &D::link_domains).omit_if_none(),
        field("fileSizes", &D::file_sizes).omit_if_none(), field("imageWidth", &D::image_width).omit_if_none(),
        field("imageHeight", &D::image_height).omit_if_none());
}

// The hosts of the URLs that parse as absolute URLs with a host, in order, duplicates kept.
std::vector<std::string> link_domains_of(const std::vector<std::string>& link_urls);

struct EntryDetailDto {
    std::string id;
    std::string content;
    std::int64_t size_bytes = 0;
    std::int64_t created_at_ms = 0;
    std::int64_t active_time_ms = 0;
    std::optional<std::string> mime_type;
};
inline auto json_record(tdlib::json::Tag<EntryDetailDto>) {
    using tdlib::json::field;
    using D = EntryDetailDto;
    // mimeType lacks omit_if_none, so unlike the list entry's optional members its key is not
    // dropped when there is no value.
    return tdlib::json::record<D>("EntryDetailDto", field("id", &D::id), field("content", &D::content),
                                  field("sizeBytes", &D::size_bytes), field("createdAtMs", &D::created_at_ms),
                                  field("activeTimeMs", &D::active_time_ms), field("mimeType", &D::mime_type));
}

struct EntryResourceDto {
    std::optional<std::string> blob_id;
    std::string mime_type;
    std::int64_t size_bytes = 0;
    std::optional<std::string> url;
    std::optional<std::string> inline_data;
};
inline auto json_record(tdlib::json::Tag<EntryResourceDto>) {
    using tdlib::json::field;
    using D = EntryResourceDto;
    // None of the three optional members is marked omit_if_none, so the object keeps the same five
    // keys whichever of them hold a value.
    return tdlib::json::record<D>("EntryResourceDto", field("blobId", &D::blob_id), field("mimeType", &D::mime_type),
                                  field("sizeBytes", &D::size_bytes), field("url", &D::url),
                                  field("inlineData", &D::inline_data));
}

struct ClipboardStatsDto {
    std::int64_t total_items = 0;
    std::int64_t total_size = 0;
};
inline auto json_record(tdlib::json::Tag<ClipboardStatsDto>) {
    using tdlib::json::field;
    return tdlib::json::record<ClipboardStatsDto>("ClipboardStatsDto",
                                                  field("totalItems", &ClipboardStatsDto::total_items),
                                                  field("totalSize", &ClipboardStatsDto::total_size));
}

struct ToggleFavoriteRequest {
    // The state asked for, not a request to flip the current one. The false is only the starting
    // value: a body without the member is refused rather than read as false.
    bool is_favorited = false;
};
inline auto json_record(tdlib::json::Tag<ToggleFavoriteRequest>) {
    return tdlib::json::record<ToggleFavoriteRequest>(
        "ToggleFavoriteRequest", tdlib::json::field("isFavorited", &ToggleFavoriteRequest::is_favorited));
}

struct ToggleFavoriteResultDto {
    // A default-built value already writes {"success":true}.
    bool success = true;
};
inline auto json_record(tdlib::json::Tag<ToggleFavoriteResultDto>) {
    return tdlib::json::record<ToggleFavoriteResultDto>("ToggleFavoriteResultDto",
                                                        tdlib::json::field("success", &ToggleFavoriteResultDto::success));
}

struct ClearHistoryResultDto {
    std::uint64_t deleted_count = 0;
    // The type does not fix the inner length, so whoever fills it must push exactly two strings,
    // in this order.
    std::vector<std::vector<std::string>> failed_entries;  // [entry id, error text]
};
inline auto json_record(tdlib::json::Tag<ClearHistoryResultDto>) {
    using tdlib::json::field;
    // Both members are always written, so a partial result fits in one answer: two entries deleted
    // and one failed gives a deletedCount of 2 and one pair in failedEntries. With no failures the
    // list is written empty, not left out.
    return tdlib::json::record<ClearHistoryResultDto>("ClearHistoryResultDto",
                                                      field("deletedCount", &ClearHistoryResultDto::deleted_count),
                                                      field("failedEntries", &ClearHistoryResultDto::failed_entries));
}

// Parameters are taken by value because an asio awaitable starts running only once awaited: the
// coroutine frame then owns its copies, and a caller's temporaries may be gone by that time. The
// request reference of toggle_favorite is the exception, so that request must outlive the awaited
// call.
boost::asio::awaitable<tdlib::http::Response> list_entries(DaemonApiState state, query::PaginationParams params);
boost::asio::awaitable<tdlib::http::Response> get_entry(DaemonApiState state, std::string id);
boost::asio::awaitable<tdlib::http::Response> get_entry_resource(DaemonApiState state, std::string id);
boost::asio::awaitable<tdlib::http::Response> get_stats(DaemonApiState state);
// Reads the body itself: every refusal of it is 400 "missing isFavorited field".
boost::asio::awaitable<tdlib::http::Response> toggle_favorite(DaemonApiState state, std::string id,
                                                              tdlib::http::Request& req);
boost::asio::awaitable<tdlib::http::Response> delete_entry(DaemonApiState state, std::string id);
boost::asio::awaitable<tdlib::http::Response> clear_history(DaemonApiState state);

// The seven routes (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::clipboard
