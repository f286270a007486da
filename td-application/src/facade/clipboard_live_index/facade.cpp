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

// Only text-like types are ever read as content; the bytes of the others (images above all) are
// not copied.
bool may_hold_content(const std::optional<std::string>& mime_type) {
    if (!mime_type) return false;
    const std::string m = tdlib::text::to_lower_full(*mime_type);
    return m.starts_with("text/") || m == "file/uri-list";
}

// The snapshot's representations as stored inline, which is how the projection reads them.
std::vector<td_core::clipboard::SnapshotRepresentation> as_inline(const td_core::clipboard::ClipboardSnapshot& snapshot) {
    using td_core::clipboard::PayloadState;
    std::vector<td_core::clipboard::SnapshotRepresentation> out;
    out.reserve(snapshot.representations.size());
    for (const auto& rep : snapshot.representations) {
        td_core::Bytes bytes = may_hold_content(rep.mime_type()) ? rep.bytes() : td_core::Bytes{};
        const auto size = static_cast<std::int64_t>(bytes.size());
        auto stored = td_core::clipboard::SnapshotRepresentation::create(rep.id(), rep.format_id(), rep.mime_type(), size,
                                                                         std::move(bytes), std::nullopt,
                                                                         PayloadState::Kind::Inline, std::nullopt);
        if (stored) out.push_back(std::move(*stored));
    }
    return out;
}

}  // namespace

boost::asio::awaitable<Outcome> ClipboardLiveIndexFacade::index_entry(std::string entry_id,
                                                                     td_core::clipboard::ClipboardSnapshot snapshot) {
    auto entry = co_await s_.entries->get_entry(td_core::EntryId(entry_id));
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
