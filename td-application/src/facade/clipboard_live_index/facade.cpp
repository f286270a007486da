/*
 * Adds one captured clipboard entry to the search index. The coroutine looks the entry up, derives
 * the search key, loads the searchable content, builds the postings and writes them last, so an
 * early exit leaves the index as it was. Failed lookups, loads, builds and writes come back as
 * errors, while an unknown entry, an unavailable key or an entry with nothing to index gives a
 * Skipped outcome with its reason.
 */
#include "td_application/facade/clipboard_live_index/facade.hpp"

#include "tdlib/log/log.hpp"

namespace td_application::facade::clipboard_live_index {
namespace {

constexpr const char* kTarget = "td_application::facade::clipboard_live_index";
using td_core::clipboard::LiveIndexOutcome;
using Outcome = std::expected<LiveIndexOutcome, tdlib::error::Error>;

LiveIndexOutcome skipped(std::string reason) { return LiveIndexOutcome{LiveIndexOutcome::Kind::Skipped, std::move(reason)}; }

}  // namespace

// Both arguments are taken by value and so live in the coroutine frame. The content loader below
// is given the snapshot's address across a co_await, and a reference to a caller's temporary could
// dangle there.
boost::asio::awaitable<Outcome> ClipboardLiveIndexFacade::index_entry(std::string entry_id,
                                                                     td_core::clipboard::ClipboardSnapshot snapshot) {
    td_core::EntryId id(entry_id);
    auto entry = co_await s_.entries->get_entry(std::move(id));
    if (!entry) co_return std::unexpected(tdlib::error::Error::msg(entry.error().to_string()));
    if (!*entry) co_return skipped("entry_not_found");

    auto key = co_await s_.search_key->derive_search_key();
    if (!key) {
        TD_DEBUG(kTarget, "search: key derivation failed, skipping live index", {"error", key.error().to_string()},
                 {"entry_id", entry_id});
        co_return skipped("search_key_unavailable");
    }
    // Read only once the key is at hand: a locked session opens no stored row either.
    auto loaded = co_await search::stored_content::load_searchable_content(s_.stored, std::move(**entry), &snapshot);
    if (loaded.load_error) co_return std::unexpected(tdlib::error::Error::msg(*loaded.load_error));
    auto& content = loaded.content;
    if (!content) co_return skipped("no_searchable_content");
    auto built = s_.pipeline->build_entry(*content, td_core::SearchKeyView(*key));
    if (!built) co_return std::unexpected(tdlib::error::Error::msg(built.error().to_string()));
    if (built->postings.empty()) co_return skipped("no_postings");

    auto indexed = co_await s_.index->index_entry(built->document, built->postings);
    if (!indexed) co_return std::unexpected(tdlib::error::Error::msg(indexed.error().to_string()));
    co_return LiveIndexOutcome{LiveIndexOutcome::Kind::Indexed, {}};
}

}  // namespace td_application::facade::clipboard_live_index
