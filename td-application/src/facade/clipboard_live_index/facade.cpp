#include "td_application/facade/clipboard_live_index/facade.hpp"

#include <vector>

#include "td_application/facade/search/projection.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/unicode.hpp"

namespace td_application::facade::clipboard_live_index {
namespace {

constexpr const char* kTarget = "td_application::facade::clipboard_live_index";
using td_core::clipboard::LiveIndexOutcome;
using Outcome = std::expected<LiveIndexOutcome, tdlib::error::Error>;

LiveIndexOutcome skipped(std::string reason) { return LiveIndexOutcome{LiveIndexOutcome::Kind::Skipped, std::move(reason)}; }

// Only text-like types are ever read as content; the others (images above all) are read as empty.
bool may_hold_content(const std::optional<std::string>& mime_type) {
    if (!mime_type) return false;
    const std::string m = tdlib::text::to_lower_full(*mime_type);
    return m.starts_with("text/") || m == "file/uri-list";
}

// The snapshot's representations as if stored inline, which is how the projection reads them:
// views of the captured bytes, never copies (a copy may be hundreds of megabytes).
std::vector<search::projection::RepresentationContent> as_inline(const td_core::clipboard::ClipboardSnapshot& snapshot) {
    std::vector<search::projection::RepresentationContent> out;
    out.reserve(snapshot.representations.size());
    for (const auto& rep : snapshot.representations) {
        std::span<const std::uint8_t> bytes;
        if (may_hold_content(rep.mime_type())) bytes = rep.bytes();
        out.push_back({rep.id(), rep.mime_type(), bytes});
    }
    return out;
}

}  // namespace

boost::asio::awaitable<Outcome> ClipboardLiveIndexFacade::index_entry(std::string entry_id,
                                                                     td_core::clipboard::ClipboardSnapshot snapshot) {
    td_core::EntryId id(entry_id);
    auto entry = co_await s_.entries->get_entry(std::move(id));
    if (!entry) co_return std::unexpected(tdlib::error::Error::msg(entry.error().to_string()));
    if (!*entry) co_return skipped("entry_not_found");

    auto selection = s_.selection_policy->select(snapshot);
    if (!selection) co_return std::unexpected(tdlib::error::Error::msg(selection.error().to_string()));

    // The title is no searchable content of its own.
    (*entry)->title.reset();
    const auto reps = as_inline(snapshot);
    auto content = search::projection::build_searchable_content(**entry, selection->preview_rep_id, reps);
    if (!content) co_return skipped("no_searchable_content");

    auto key = co_await s_.search_key->derive_search_key();
    if (!key) {
        TD_DEBUG(kTarget, "search: key derivation failed, skipping live index", {"error", key.error().to_string()},
                 {"entry_id", entry_id});
        co_return skipped("search_key_unavailable");
    }
    auto built = s_.pipeline->build_entry(*content, td_core::SearchKeyView(*key));
    if (!built) co_return std::unexpected(tdlib::error::Error::msg(built.error().to_string()));
    if (built->postings.empty()) co_return skipped("no_postings");

    auto indexed = co_await s_.index->index_entry(built->document, built->postings);
    if (!indexed) co_return std::unexpected(tdlib::error::Error::msg(indexed.error().to_string()));
    co_return LiveIndexOutcome{LiveIndexOutcome::Kind::Indexed, {}};
}

}  // namespace td_application::facade::clipboard_live_index
