#pragma once
// The search routes: a query of the encrypted index, its status and a manual rebuild. Every route
// refuses work while the encryption session is locked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_application/errors.hpp"
#include "td_core/search/search_index_port.hpp"
#include "td_webserver/api/query.hpp"
#include "td_webserver/api/response.hpp"
#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::search {

struct SearchResultDto {
    std::string entry_id;
    std::string content_type;
    std::int64_t active_time_ms = 0;
    std::optional<std::string> text_preview;  // written as null when absent
    std::string mime_type;
    std::vector<std::string> file_extensions;
};
inline auto json_record(tdlib::json::Tag<SearchResultDto>) {
    using tdlib::json::field;
    using R = SearchResultDto;
    return tdlib::json::record<R>("SearchResultDto", field("entryId", &R::entry_id),
                                  field("contentType", &R::content_type), field("activeTimeMs", &R::active_time_ms),
                                  field("textPreview", &R::text_preview), field("mimeType", &R::mime_type),
                                  field("fileExtensions", &R::file_extensions));
}
SearchResultDto to_search_result_dto(const td_core::SearchResult& result);

struct SearchStatusData {
    std::string state;
    std::optional<std::string> reason;
    std::optional<std::int64_t> last_rebuild_started_at_ms;
    std::optional<std::int64_t> last_rebuild_completed_at_ms;
};
inline auto json_record(tdlib::json::Tag<SearchStatusData>) {
    using tdlib::json::field;
    using R = SearchStatusData;
    return tdlib::json::record<R>("SearchStatusData", field("state", &R::state), field("reason", &R::reason),
                                  field("lastRebuildStartedAtMs", &R::last_rebuild_started_at_ms),
                                  field("lastRebuildCompletedAtMs", &R::last_rebuild_completed_at_ms));
}

struct SearchRebuildAcceptedData {
    bool accepted = true;
};
inline auto json_record(tdlib::json::Tag<SearchRebuildAcceptedData>) {
    using tdlib::json::field;
    return tdlib::json::record<SearchRebuildAcceptedData>("SearchRebuildAcceptedData",
                                                          field("accepted", &SearchRebuildAcceptedData::accepted));
}

// Passes only while the session holds its key: 423 when locked, 500 when the state cannot be read.
boost::asio::awaitable<std::expected<void, ApiError>> require_search_session(const DaemonApiState& state);

ApiError search_error_to_api_error(const td_application::SearchFacadeError& error);

// The request's parameters as the index's query: inline AND/OR tokens, the explicit operator,
// bounds or a preset, the two filter lists and the capped page size.
std::expected<td_core::SearchQuery, td_application::SearchFacadeError> parse_search_query(const query::SearchQueryParams& params);

boost::asio::awaitable<tdlib::http::Response> search_query_handler(DaemonApiState state, query::SearchQueryParams params);
boost::asio::awaitable<tdlib::http::Response> get_search_status_handler(DaemonApiState state);
// A request body is never read.
boost::asio::awaitable<tdlib::http::Response> rebuild_search_handler(DaemonApiState state);

// The three routes (without the API's layers); the query string is read before the handler runs.
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::search
