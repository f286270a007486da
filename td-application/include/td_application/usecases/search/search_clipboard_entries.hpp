#pragma once
// One search of the clipboard history through the search index.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "td_core/search/search_index_port.hpp"

namespace td_application::usecases::search::search_clipboard_entries {

class SearchClipboardEntriesUseCase {
public:
    explicit SearchClipboardEntriesUseCase(std::shared_ptr<td_core::SearchIndexPort> index) : index_(std::move(index)) {}

    // The index's page, or its error unchanged.
    boost::asio::awaitable<std::expected<td_core::SearchPage, td_core::SearchIndexError>> execute(td_core::SearchQuery query);

private:
    std::shared_ptr<td_core::SearchIndexPort> index_;
};

}  // namespace td_application::usecases::search::search_clipboard_entries
