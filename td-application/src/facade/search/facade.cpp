#include "td_application/facade/search/facade.hpp"

namespace td_application::facade::search {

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
        snapshot = co_await coordinator::status_from_index_meta(index_);
    }
    if (!snapshot) co_return std::unexpected(from_index_error(snapshot.error()));
    co_return std::move(*snapshot);
}

}  // namespace td_application::facade::search
