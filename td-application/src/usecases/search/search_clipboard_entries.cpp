/*
 * Runs a clipboard search by handing the query to the index, and returns the page or the error
 * unchanged. Around that call it opens a span and logs the counts of a successful page; a failure
 * is not logged here.
 */
#include "td_application/usecases/search/search_clipboard_entries.hpp"

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::search::search_clipboard_entries {
namespace {
constexpr const char* kTarget = "td_application::usecases::search::search_clipboard_entries";
}  // namespace

boost::asio::awaitable<std::expected<td_core::SearchPage, td_core::SearchIndexError>> SearchClipboardEntriesUseCase::execute(
    td_core::SearchQuery query) {
    // Records the length of the query text, not the text itself, and reads the fields before the
    // query is moved away.
    auto span = TD_INFO_SPAN(kTarget, "usecase.search_clipboard_entries.execute",
                             {"query_len", static_cast<std::uint64_t>(query.text.size())},
                             {"operator", tdlib::log::Debug{std::string(td_core::debug_name(query.operator_))}},
                             {"limit", query.limit}, {"offset", query.offset});
    auto in_span = span.enter();
    auto search = index_->search(std::move(query));
    auto page = co_await std::move(search);
    if (page) {
        TD_DEBUG(kTarget, "search completed", {"total", page->total},
                 {"returned", static_cast<std::uint64_t>(page->results.size())}, {"has_more", page->has_more});
    }
    co_return page;
}

}  // namespace td_application::usecases::search::search_clipboard_entries
