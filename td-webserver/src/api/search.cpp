/*
 * Serves search queries, index status and manual rebuilds over HTTP. Each handler first goes
 * through `checked_search_facade`, which demands a ready encryption session and then a search
 * facade, and hands back a finished error reply if either is missing. A query passes from URL
 * parameters through `parse_search_query` into a `SearchQuery`, then to the facade, and its page
 * of results returns as DTOs in a paged envelope. Facade and parse errors share one type, so
 * `search_error_to_api_error` alone decides their HTTP status.
 */
#include "td_webserver/api/search.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "td_application/usecases/search/search_query.hpp"
#include "td_core/clipboard/log_tag.hpp"
#include "td_core/search/search_records.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/unicode.hpp"

namespace td_webserver::api::search {
namespace {

constexpr const char* kTarget = "td_webserver::api::search";
// Upper bound on results per page. A larger request is lowered to it without an error: 500 becomes
// 200, while 50 stays 50.
constexpr std::uint32_t kMaxLimit = 200;

using td_application::SearchFacadeError;
using Kind = SearchFacadeError::Kind;
using td_application::usecases::search::search_query::ListSplitter;
using td_application::usecases::search::search_query::next_list_item;

// Builds the same error type the facade returns, so a parameter refused here takes the same path
// to an HTTP reply as a failure inside the search.
SearchFacadeError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }

// Matches exactly, including case: "last_7d" is found, "Last_7d" is not. The empty result lets the
// caller name the refused text in its error.
std::optional<td_core::SearchTimeRange::Kind> preset_of(std::string_view text) {
    using P = td_core::SearchTimeRange::Kind;
    static constexpr std::array<std::pair<std::string_view, P>, 7> presets{{{"today", P::Today},
                                                                            {"yesterday", P::Yesterday},
                                                                            {"last_24h", P::Last24h},
                                                                            {"last_7d", P::Last7d},
                                                                            {"last_30d", P::Last30d},
                                                                            {"this_week", P::ThisWeek},
                                                                            {"this_month", P::ThisMonth}}};
    for (const auto& [name, kind] : presets)
        if (name == text) return kind;
    return std::nullopt;
}

std::shared_ptr<td_application::facade::search::SearchFacade> search_facade_of(const DaemonApiState& state) {
    return state.app ? state.app->search() : nullptr;
}

// The session check, then the facade; a failure is the answer to give.
boost::asio::awaitable<std::expected<std::shared_ptr<td_application::facade::search::SearchFacade>, tdlib::http::Response>>
checked_search_facade(const DaemonApiState& state) {
    // The session is checked before the facade is looked up, so a locked session is answered with
    // 423 even when search is also unavailable. With no app at all, the reply is the one about the
    // encryption facade.
    auto check = require_search_session(state);
    if (auto session = co_await std::move(check); !session) co_return std::unexpected(session.error().response());
    auto facade = search_facade_of(state);
    if (!facade) co_return std::unexpected(ApiError::runtime_unavailable("search facade unavailable").response());
    co_return facade;
}

// The query string is read before the handler runs; a refusal is the HTTP layer's plain 400.
boost::asio::awaitable<tdlib::http::Response> search_query_from_request(DaemonApiState state, const tdlib::http::Request& req) {
    // Parameters that cannot be read are refused here, before the session check. A readable but
    // invalid value, such as an unknown operator, is found only later in `parse_search_query`, so
    // a locked session hides it behind a 423.
    auto params = tdlib::http::read_query<query::SearchQueryParams>(req.query());
    if (!params) co_return tdlib::http::query_error_response(params.error());
    // The parameters are moved into the handler's own frame, so the search does not depend on the
    // request's query string once it has started.
    auto op = search_query_handler(std::move(state), std::move(*params));
    co_return co_await std::move(op);
}

}  // namespace

// Copies the fields out, since the result is const and stays owned by the page. The content type
// is sent under its stored name.
SearchResultDto to_search_result_dto(const td_core::SearchResult& result) {
    return {result.entry_id.str(),        std::string(td_core::stored_name(result.content_type)),
            result.active_time_ms,        result.text_preview,
            result.mime_type,             result.file_extensions};
}

// Succeeds only if the encryption state can be read and reports a ready session. The three
// failures stay distinct for clients: no facade is a runtime-unavailable error, an unreadable
// state is an internal error, and a locked session is 423.
boost::asio::awaitable<std::expected<void, ApiError>> require_search_session(const DaemonApiState& state) {
    auto encryption = state.app ? state.app->encryption() : nullptr;
    if (!encryption) co_return std::unexpected(ApiError::runtime_unavailable("encryption facade unavailable"));
    auto read = encryption->state();
    auto current = co_await std::move(read);
    if (!current) co_return std::unexpected(ApiError::internal_error("encryption state unavailable: " + current.error().to_string()));
    if (!current->session_ready)
        co_return std::unexpected(ApiError::with_code(423, "session_locked", "encryption session is locked"));
    co_return std::expected<void, ApiError>{};
}

// Some kinds pass the facade's detail on to the client, while the locked, index and rebuild kinds
// use fixed text.
ApiError search_error_to_api_error(const SearchFacadeError& error) {
    switch (error.kind) {
        case Kind::InvalidQuery: return ApiError::with_code(400, "invalid_query", error.detail);
        case Kind::BadRequest: return ApiError::bad_request(error.detail);
        // Repeats the code and text of `require_search_session`, because the session can lock
        // between that check and the search; clients then see one kind of answer for both.
        case Kind::SessionLocked: return ApiError::with_code(423, "session_locked", "encryption session is locked");
        case Kind::IndexNotReady: return ApiError::with_code(503, "index_not_ready", "search index not ready");
        case Kind::IndexUnavailable: return ApiError::with_code(503, "index_unavailable", "search index unavailable");
        case Kind::RuntimeUnavailable: return ApiError::runtime_unavailable(error.detail);
        case Kind::RebuildAlreadyRunning:
            TD_DEBUG(kTarget, "manual rebuild rejected — already in progress");
            return ApiError::with_code(409, "rebuild_already_running", "a rebuild is already in progress");
        // Leaves the switch for the shared return below, which also catches a value outside the
        // listed kinds. Without a `default`, compilers can warn when a new kind is added but not
        // mapped.
        case Kind::Internal: break;
    }
    return ApiError::internal_error(error.detail);
}

// Checks run in order and the first failure ends the parse, so a request with several bad values
// reports just one. An empty query is not refused here: it gives empty text with the And operator.
std::expected<td_core::SearchQuery, SearchFacadeError> parse_search_query(const query::SearchQueryParams& params) {
    td_core::SearchQuery out;

    bool and_token = false;
    bool or_token = false;
    std::string text;
    // First pass: takes operator words out in any case and joins the rest with single spaces. "cat
    // or dog" gives the text "cat dog" and sets `or_token`.
    for (const auto token : tdlib::text::split_whitespace(params.query)) {
        const std::string upper = tdlib::text::to_upper_full(token);
        if (upper == "AND") {
            and_token = true;
        } else if (upper == "OR") {
            or_token = true;
        } else {
            if (!text.empty()) text += ' ';
            text += token;
        }
    }
    // "and" or "or" with no other word is the word searched for, not an operator over nothing;
    // and so are both in one query (a pasted sentence), where neither can be meant as operator.
    if ((text.empty() && (and_token || or_token)) || (and_token && or_token)) {
        // Second pass: rebuilds the text with its operator words kept and clears both flags. "or"
        // alone searches for "or", and "salt and pepper or sugar" is kept whole, both with the
        // default And.
        text.clear();
        for (const auto token : tdlib::text::split_whitespace(params.query)) {
            if (!text.empty()) text += ' ';
            text += token;
        }
        and_token = or_token = false;
    }
    out.text = std::move(text);
    out.operator_ = or_token ? td_core::SearchOperator::Or : td_core::SearchOperator::And;
    // An explicit operator wins over one found in the text, but the word has already been removed:
    // "cat or dog" with operator "and" searches "cat dog" with And.
    if (params.operator_) {
        const std::string lower = tdlib::text::to_lower_full(*params.operator_);
        if (lower == "and") out.operator_ = td_core::SearchOperator::And;
        else if (lower == "or") out.operator_ = td_core::SearchOperator::Or;
        else return std::unexpected(bad_request("invalid operator: " + *params.operator_));
    }

    // This must come before the range is built, since the code below reads `to_ms` after testing
    // only `from_ms`.
    if (params.from_ms.has_value() != params.to_ms.has_value())
        return std::unexpected(bad_request("fromMs and toMs must both be present or both absent"));
    // A custom range takes precedence over a preset, which is then not even validated: fromMs=0,
    // toMs=1000 with an unknown timePreset is accepted as the custom range.
    if (params.from_ms) {
        if (*params.from_ms < 0 || *params.to_ms < 0) return std::unexpected(bad_request("fromMs and toMs must be non-negative"));
        out.time_range = td_core::SearchTimeRange{td_core::SearchTimeRange::Kind::Custom, *params.from_ms, *params.to_ms};
    } else if (params.time_preset) {
        const auto preset = preset_of(*params.time_preset);
        if (!preset) return std::unexpected(bad_request("invalid timePreset: " + *params.time_preset));
        out.time_range = td_core::SearchTimeRange{*preset};
    }

    // One unknown type refuses the whole request rather than being dropped, which would silently
    // change what is searched. If the parameter is absent the list stays empty.
    if (params.content_types) {
        ListSplitter items(*params.content_types);
        while (auto item = next_list_item(items)) {
            const auto type = td_core::search_file_type_from_stored_name(*item);
            if (!type) return std::unexpected(bad_request("invalid fileType: " + *item));
            out.content_types.push_back(*type);
        }
    }
    // Extensions are open-ended, so unlike content types they are passed on without being checked
    // against known names.
    if (params.extensions) {
        ListSplitter items(*params.extensions);
        while (auto item = next_list_item(items)) out.extensions.push_back(std::move(*item));
    }
    out.limit = std::min(params.limit, kMaxLimit);
    out.offset = params.offset;
    return out;
}

boost::asio::awaitable<tdlib::http::Response> search_query_handler(DaemonApiState state, query::SearchQueryParams params) {
    // The query is clipboard content: logs and telemetry get a keyed tag and its length only.
    const std::string query_tag = td_core::clipboard::content_log_tag(params.query);
    auto span = TD_INFO_SPAN(kTarget, "api.search_query", {"query", query_tag},
                             {"query_len", static_cast<std::uint64_t>(params.query.size())}, {"limit", params.limit},
                             {"offset", params.offset});
    auto in_span = span.enter();
    auto checked = checked_search_facade(state);
    auto facade = co_await std::move(checked);
    if (!facade) co_return std::move(facade.error());
    TD_DEBUG(kTarget, "dispatching search query through app facade", {"query", query_tag});
    auto query = parse_search_query(params);
    if (!query) co_return search_error_to_api_error(query.error()).response();
    // `facade` holds a shared pointer in this coroutine's frame, which keeps the search facade
    // alive while the search is suspended.
    auto run = (*facade)->search(std::move(*query));
    auto page = co_await std::move(run);
    if (!page) co_return search_error_to_api_error(page.error()).response();
    std::vector<SearchResultDto> data;
    data.reserve(page->results.size());
    for (const auto& r : page->results) data.push_back(to_search_result_dto(r));
    TD_INFO(kTarget, "search query completed", {"total", page->total},
            {"returned", static_cast<std::uint64_t>(data.size())}, {"has_more", page->has_more});
    // `total` and `has_more` come from the facade's page unchanged. `total` is not the size of
    // `data`, which the log above reports separately as "returned".
    co_return paged_envelope_response(data, page->total, page->has_more);
}

boost::asio::awaitable<tdlib::http::Response> get_search_status_handler(DaemonApiState state) {
    auto span = TD_INFO_SPAN(kTarget, "api.search_status");
    auto in_span = span.enter();
    auto checked = checked_search_facade(state);
    auto facade = co_await std::move(checked);
    if (!facade) co_return std::move(facade.error());
    auto read = (*facade)->status();
    auto status = co_await std::move(read);
    if (!status) co_return search_error_to_api_error(status.error()).response();
    TD_DEBUG(kTarget, "search status queried", {"state", status->status},
             {"reason", tdlib::log::Debug{status->reason ? "Some(\"" + *status->reason + "\")" : std::string("None")}});
    // An index that is not usable is still a successful answer here, described by `status` and the
    // optional `reason`; only a failed status read becomes an error reply.
    co_return envelope_response(SearchStatusData{status->status, status->reason, status->last_rebuild_started_at_ms,
                                                 status->last_rebuild_completed_at_ms});
}

boost::asio::awaitable<tdlib::http::Response> rebuild_search_handler(DaemonApiState state) {
    auto span = TD_INFO_SPAN(kTarget, "api.search_rebuild");
    auto in_span = span.enter();
    auto checked = checked_search_facade(state);
    auto facade = co_await std::move(checked);
    if (!facade) co_return std::move(facade.error());
    // The await ends when the request is accepted or refused, not when the index is rebuilt; hence
    // the 202 below. Progress can be followed through the status route's rebuild timestamps.
    auto request = (*facade)->request_rebuild();
    auto accepted = co_await std::move(request);
    if (!accepted) co_return search_error_to_api_error(accepted.error()).response();
    TD_INFO(kTarget, "manual search index rebuild accepted");
    co_return envelope_response(SearchRebuildAcceptedData{true}, 202);
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    r.route("GET", "/search/query", [state](tdlib::http::Request& req) { return search_query_from_request(state, req); })
        .route("GET", "/search/status", [state](tdlib::http::Request&) { return get_search_status_handler(state); })
        .route("POST", "/search/rebuild", [state](tdlib::http::Request&) { return rebuild_search_handler(state); });
    return r;
}

}  // namespace td_webserver::api::search
