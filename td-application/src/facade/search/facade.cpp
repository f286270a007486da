/*
 * Gives callers a single entry point for search, index status and manual rebuilds, translating
 * index errors into facade errors on the way out. The coordinator is optional: status falls back
 * to the index metadata without it, while a rebuild request is refused.
 */
#include "td_application/facade/search/facade.hpp"

#include "tdlib/log/span.hpp"

namespace td_application::facade::search {

// The detail survives only for InvalidQuery and Internal; the other kinds are told apart by kind
// alone.
SearchFacadeError from_index_error(const td_core::SearchIndexError& error) {
    using In = td_core::SearchIndexError::Kind;
    using Out = SearchFacadeError::Kind;
    switch (error.kind) {
        case In::InvalidQuery: return {Out::InvalidQuery, error.detail};
        case In::Locked: return {Out::SessionLocked, {}};
        case In::NotReady: return {Out::IndexNotReady, {}};
        case In::Unavailable: return {Out::IndexUnavailable, {}};
        case In::Internal: break;
    }
    return {Out::Internal, error.detail};
}

boost::asio::awaitable<std::expected<coordinator::SearchStatusSnapshot, SearchFacadeError>> SearchFacade::status() {
    std::expected<coordinator::SearchStatusSnapshot, td_core::SearchIndexError> snapshot;
    if (coordinator_) {
        snapshot = co_await coordinator_->status_snapshot();
    } else {
        // With no coordinator there is no live state such as "rebuilding", so the answer is just
        // "ready" or "unavailable", taken from the index's blocked flag.
        snapshot = co_await coordinator::status_from_index_meta(index_);
    }
    if (!snapshot) co_return std::unexpected(from_index_error(snapshot.error()));
    co_return std::move(*snapshot);
}

boost::asio::awaitable<std::expected<td_core::SearchPage, SearchFacadeError>> SearchFacade::search(
    td_core::SearchQuery query) {
    auto run = search_.execute(std::move(query));
    auto page = co_await std::move(run);
    if (!page) co_return std::unexpected(from_index_error(page.error()));
    co_return std::move(*page);
}

boost::asio::awaitable<std::expected<void, SearchFacadeError>> SearchFacade::request_rebuild() {
    if (!coordinator_) {
        co_return std::unexpected(SearchFacadeError{SearchFacadeError::Kind::RuntimeUnavailable, "search coordinator unavailable"});
    }
    auto span = TD_INFO_SPAN("td_application::facade::search::coordinator", "search.request_manual_rebuild");
    auto in_span = span.enter();
    auto request = coordinator_->request_rebuild();
    // Success means the rebuild was started, not finished; one already running gives
    // RebuildAlreadyRunning.
    co_return co_await std::move(request);
}

}  // namespace td_application::facade::search
