#pragma once
// The application's search facade: the shared index and, when the daemon runs it, the coordinator
// that owns the index's availability.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "td_application/errors.hpp"
#include "td_application/facade/search/coordinator.hpp"
#include "td_application/usecases/search/search_clipboard_entries.hpp"
#include "td_core/search/search_index_port.hpp"

namespace td_application::facade::search {

// The facade error an index error becomes; its text is carried without the index's prefix.
SearchFacadeError from_index_error(const td_core::SearchIndexError& error);

class SearchFacade {
public:
    explicit SearchFacade(std::shared_ptr<td_core::SearchIndexPort> index,
                          std::shared_ptr<coordinator::SearchCoordinator> coordinator = nullptr)
        : index_(index), coordinator_(std::move(coordinator)), search_(std::move(index)) {}

    const std::shared_ptr<td_core::SearchIndexPort>& index() const { return index_; }
    // Absent when the application was assembled without one.
    const std::shared_ptr<coordinator::SearchCoordinator>& coordinator() const { return coordinator_; }

    // The coordinator's status with the meta's rebuild times; without a coordinator, the meta alone.
    boost::asio::awaitable<std::expected<coordinator::SearchStatusSnapshot, SearchFacadeError>> status();
    // One page of matches; index errors mapped by `from_index_error`.
    boost::asio::awaitable<std::expected<td_core::SearchPage, SearchFacadeError>> search(td_core::SearchQuery query);
    // Starts a manual rebuild in the background: RuntimeUnavailable without a coordinator,
    // RebuildAlreadyRunning while one runs.
    boost::asio::awaitable<std::expected<void, SearchFacadeError>> request_rebuild();

private:
    std::shared_ptr<td_core::SearchIndexPort> index_;
    std::shared_ptr<coordinator::SearchCoordinator> coordinator_;
    usecases::search::search_clipboard_entries::SearchClipboardEntriesUseCase search_;
};

}  // namespace td_application::facade::search
